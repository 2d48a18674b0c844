/*
 * Opens, configures and migrates the SQLite database, and wraps its C API in types that clean up
 * after themselves. Callers take a DbLock from Database, prepare a Statement on its Connection,
 * bind, step and read columns; on release the compiled statement goes back to the shared cache or
 * is finalised. Transaction brackets several statements and rolls back unless commit() succeeds.
 * Failures travel as Result or Status values carrying SQLite's message.
 */
#include "storage/db.hpp"
#include "storage/fsutil.hpp"
#include "platform/base/utf8.hpp"

#include <sqlite3.h>

#include <utility>

#include "core/logging.hpp"

namespace ostrel::storage {

using core::AppError;
using core::database_error;
using core::ErrorCode;
using core::fail;
using core::log_info;
using core::new_app_error;
using core::Result;
using core::Status;

namespace {

// How long SQLite keeps retrying when another connection, such as one in a second process, holds a
// conflicting file lock. The mutex in Database covers this connection only.
constexpr int kBusyTimeoutMs = 5000;

// There is no IF NOT EXISTS, so the script works on an empty database only; migrate_database
// guards that with the version. prefix is NOT NULL because SQLite treats NULLs as distinct in a
// UNIQUE constraint, which would let duplicate favorites in.
constexpr std::string_view kSchemaV1 = R"(
    CREATE TABLE profile_groups (
        id          TEXT PRIMARY KEY,
        name        TEXT NOT NULL,
        sort_order  INTEGER NOT NULL DEFAULT 0,
        collapsed   INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE profiles (
        id          TEXT PRIMARY KEY,
        data        TEXT NOT NULL,
        updated_at  TEXT NOT NULL
    );
    CREATE TABLE favorites (
        id          TEXT PRIMARY KEY,
        profile_id  TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
        bucket      TEXT NOT NULL,
        prefix      TEXT NOT NULL DEFAULT '',
        label       TEXT,
        created_at  TEXT NOT NULL,
        UNIQUE (profile_id, bucket, prefix)
    );
    CREATE TABLE recents (
        profile_id  TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
        bucket      TEXT NOT NULL,
        prefix      TEXT NOT NULL DEFAULT '',
        visited_at  TEXT NOT NULL,
        PRIMARY KEY (profile_id, bucket, prefix)
    );
    CREATE TABLE settings (
        key         TEXT PRIMARY KEY,
        value       TEXT NOT NULL
    );
)";

// The text is copied because SQLite may overwrite its buffer on the next call. A null handle is
// reported as out of memory, the case in which SQLite cannot allocate a connection.
std::string errmsg(sqlite3* db) {
  const char* m = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return m != nullptr ? std::string(m) : std::string("out of memory");
}

AppError db_error(sqlite3* db) { return database_error(errmsg(db)); }


// A new database reports 0. The statement is released on return, before the caller begins its
// transaction.
Result<std::int64_t> read_user_version(Connection& conn) {
  auto st = TRY(Statement::prepare(conn, "PRAGMA user_version"));
  bool row = TRY(st.step());
  if (!row) return fail(database_error("PRAGMA user_version returned no row"));
  return st.column_int64(0);
}

}  // namespace

// ---- Connection ----

Status Connection::exec(const char* sql) {
  char* msg = nullptr;
  // SQLite stops at the first failing statement; the effects of earlier ones in the same text
  // remain unless a surrounding transaction is rolled back.
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg != nullptr ? std::string(msg) : errmsg(db_);
    // The message is allocated by SQLite and must be released with its own function, after the
    // copy above; null is accepted.
    sqlite3_free(msg);
    return fail(database_error(text));
  }
  return {};
}

// Rows removed by a foreign key cascade are not counted: deleting one profile with three favorites
// gives 1.
std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

// ---- Statement ----

// ---- StatementCache ----

StatementCache::~StatementCache() { clear(); }

void StatementCache::clear() noexcept {
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  // Emptying the map makes a second call harmless: ~Database clears the cache, then the cache's
  // own destructor clears it again.
  kept_.clear();
}

sqlite3_stmt* StatementCache::take(std::string_view sql) noexcept {
  auto it = kept_.find(sql);
  if (it == kept_.end()) return nullptr;
  sqlite3_stmt* stmt = it->second;
  // Removing the entry gives the caller sole ownership. A second prepare of the same SQL, while
  // the first Statement lives, finds nothing here and compiles its own.
  kept_.erase(it);
  return stmt;
}

void StatementCache::give(sqlite3_stmt* stmt) noexcept {
  // The reset ends any unfinished read. Its return code only repeats the last step's error, so it
  // is ignored. Bindings survive a reset, so they are cleared separately to keep old values out of
  // the next use.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  constexpr std::size_t kMaxKept = 64;
  try {
    // Returns only once the map owns the statement. A full cache, a statement already kept for the
    // same text, or a failed allocation of the key all fall through to finalising, so the handle
    // is not leaked.
    if (kept_.size() < kMaxKept && kept_.try_emplace(sqlite3_sql(stmt), stmt).second) return;
  } catch (...) {
  }
  sqlite3_finalize(stmt);
}

// ---- Statement ----

Result<Statement> Statement::prepare(Connection& conn, std::string_view sql) {
  StatementCache* cache = conn.statement_cache();
  if (cache != nullptr) {
    if (sqlite3_stmt* kept = cache->take(sql)) return Statement(conn.raw(), kept, cache);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The length is passed explicitly, so sql need not be null-terminated. The persistent flag tells
  // SQLite that the statement is likely to be kept for a long time.
  int rc = sqlite3_prepare_v3(conn.raw(), sql.data(), static_cast<int>(sql.size()),
                              cache != nullptr ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(db_error(conn.raw()));
  }
  // Only a statement whose text is the whole of `sql` can be found again by that text.
  const bool whole = stmt != nullptr && tail == sql.data() + sql.size();
  // For "SELECT 1; SELECT 2" the tail stops after the first semicolon, so the statement gets no
  // cache and is finalised on release.
  return Statement(conn.raw(), stmt, whole ? cache : nullptr);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test, self-assignment would release the very statement it is meant to keep.
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) cache_->give(stmt_);
  else sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

AppError Statement::error() const { return db_error(db_); }

Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so value may be destroyed before the statement is
  // stepped.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    return fail(error());
  return {};
}

Status Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(error());
  return {};
}

Status Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(error());
  return {};
}

Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error());
}

Status Statement::run() {
  // Rows that do turn up are discarded: a statement yielding three rows is stepped four times.
  for (;;) {
    bool row = TRY(step());
    if (!row) return {};
  }
}

Result<std::string> Statement::column_text(int index) const {
  // The type is checked first because sqlite3_column_text would silently convert a number to text.
  // Column indexes start at 0, unlike parameter indexes.
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT)
    return fail(database_error("column " + std::to_string(index) + " is not text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (p == nullptr) return fail(error());
  // Using the byte count rather than a terminator keeps embedded NUL characters.
  std::string s(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  // Text that is not valid UTF-8 cannot be handed on as a JSON or display string.
  if (!utf8_valid(s))
    return fail(database_error("column " + std::to_string(index) + " is not valid UTF-8"));
  return s;
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string>{};
  auto s = TRY(column_text(index));
  return std::optional<std::string>(std::move(s));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER)
    return fail(database_error("column " + std::to_string(index) + " is not an integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  // A deferred transaction takes no file lock until its first read or write, so a busy error can
  // surface at a later statement. SQLite refuses BEGIN inside an open transaction.
  TRY_VOID(conn.exec("BEGIN DEFERRED"));
  return Transaction(conn);
}

// The source is marked done, so only the new object ends the transaction.
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), done_(std::exchange(other.done_, true)) {}

Transaction::~Transaction() { rollback_if_open(); }

void Transaction::rollback_if_open() noexcept {
  if (done_) return;
  done_ = true;
  // A failed COMMIT or statement may already have ended the transaction.
  if (conn_->in_transaction()) sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
  auto r = conn_->exec("COMMIT");
  if (!r) {
    // A COMMIT that fails, for example because the database is busy, can leave the transaction
    // open; it is ended here so the connection can be used again.
    rollback_if_open();
    return r;
  }
  done_ = true;
  return {};
}

// ---- Database ----

Database::~Database() {
  // Statements must be finalised first, since sqlite3_close_v2 postpones the real close while any
  // remain.
  statements_.clear();
  sqlite3_close_v2(db_);
}

// The mutex is not recursive: a thread that already holds a DbLock must not call this again.
DbLock Database::lock() { return DbLock(std::unique_lock<std::mutex>(mutex_), db_, &statements_); }

std::string_view schema_v1_script() noexcept { return kSchemaV1; }

// Version 0 runs the script and becomes 1, version 1 returns at once, and version 2 is refused.
Status migrate_database(Database& db) {
  DbLock lock = db.lock();
  Connection& conn = lock.conn();
  std::int64_t version = TRY(read_user_version(conn));
  if (version > kSchemaVersion)
    return fail(new_app_error(
        ErrorCode::UnsupportedVersion,
        "The local database was created by a newer version of Ostrel. Update Ostrel to open it."));
  if (version == kSchemaVersion) return {};

  // Tables and version number commit together; otherwise a partial schema still marked 0 would
  // make the next CREATE TABLE fail. Declared after lock, tx is destroyed first, so a rollback
  // still happens under the lock.
  auto tx = TRY(Transaction::begin(conn));
  TRY_VOID(conn.exec(std::string(kSchemaV1).c_str()));
  TRY_VOID(conn.exec("PRAGMA user_version = 1"));
  TRY_VOID(tx.commit());
  log_info("ostrel_lib::storage::db", "applied database migration", {{"version", "1"}});
  return {};
}

Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path) {
  // The database holds the user's connections: it is created 0600 (SQLite gives its -wal and -shm
  // files the database's mode) and files left wider by an earlier version are narrowed.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // Only the main file is created here. The two companions are narrowed if present, and their
    // absence is no error.
    if (auto made = make_private_file(path.string() + suffix, *suffix == '\0'); !made) {
      AppError e = new_app_error(ErrorCode::Database, "Could not open the Ostrel database.");
      e.with_detail(made.error().message);
      return fail(std::move(e));
    }
  }
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own connection mutex, leaving Database's mutex to serialise use.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    AppError e = new_app_error(ErrorCode::Database, "Could not open the Ostrel database.");
    // The message is read before the handle closes, because a failed open can still return a
    // handle that owns the text and needs closing.
    e.with_detail(raw != nullptr ? errmsg(raw) : std::string(sqlite3_errstr(rc)));
    sqlite3_close_v2(raw);
    return fail(std::move(e));
  }
  // From here the handle closes the connection on every failure.
  std::shared_ptr<Database> db(new Database(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);

  Connection conn(raw);
  TRY_VOID(conn.exec("PRAGMA journal_mode=WAL"));
  // SQLite keeps this setting per connection and ignores the change inside a transaction, so it is
  // made on each open and before migrating. The schema's ON DELETE CASCADE depends on it.
  TRY_VOID(conn.exec("PRAGMA foreign_keys=ON"));
  TRY_VOID(conn.exec("PRAGMA synchronous=NORMAL"));
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return fail(db_error(raw));

  // This takes the lock itself, so it must not be held here.
  TRY_VOID(migrate_database(*db));
  return db;
}

}  // namespace ostrel::storage
