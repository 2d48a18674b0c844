/*
 * Checks how the SQLite database file is opened, migrated and protected, and how connections,
 * statements and transactions behave on it. The file tests start from a bare path, often prepare
 * it with a raw sqlite3 connection, open it through open_database and then judge the result on
 * disk with raw queries. The later tests work on a ready store instead, taking the lock first and
 * reaching the connection through it. They cover rollback on early return and on exceptions, and
 * statements that are kept and reused for the same SQL text.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/store_fixture.hpp"
#include "storage/db.hpp"

namespace ostrel::storage {

using core::ErrorCode;
using core::Result;
using core::Status;

namespace {

using testing::count_lines_containing;
using testing::log_output;
using testing::make_temp_dir;

// Reads one integer with a separate raw connection, so the file is seen as another reader sees it.
std::int64_t raw_int(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  // Read-only, so looking at a missing file doesn't create it.
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  // Returned when no row comes back, for instance because the prepare failed and left st null. No
  // test expects this value, so such a failure shows up as a wrong number.
  std::int64_t v = -1000;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// Creates the file if it is missing, which lets a test prepare a database before the program first
// opens it. A failed ASSERT leaves only this helper, and the calling test goes on.
void raw_exec(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

std::int64_t table_count(const std::filesystem::path& file) {
  return raw_int(file, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
}

// Only the folder is made here. Whether the file is new, prepared or of another version is up to
// each test.
class DbFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); file_ = dir_ / "ostrel.db"; }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_, file_;
};

TEST_F(DbFileTest, NewFileIsCreatedAndMigratedOnce) {
  // The result is dropped at once, so the database is closed again before the log is compared.
  auto open_file = [&] { (void)open_database(file_); };
  // The record has its target: turned off, it is not written even at a lower bare level.
  const std::string silenced = log_output("ostrel_lib::storage::db=off,info", open_file);
  EXPECT_EQ(silenced, "");
  // Without this the second open would find version 1, skip the migration and log nothing.
  std::filesystem::remove(file_);
  const std::string logs = log_output("off,ostrel_lib::storage::db=info", open_file);
  EXPECT_EQ(count_lines_containing(logs, " INFO applied database migration version=1"), 1) << logs;
  {
    auto db = open_database(file_);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto lock = (*db)->lock();
    auto st = Statement::prepare(lock.conn(), "PRAGMA journal_mode");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->column_text(0), "wal");
    // SQLite keeps this setting per connection, not in the file, so it must be asked on the
    // program's own connection; raw_int would report the state of its own.
    auto fk = Statement::prepare(lock.conn(), "PRAGMA foreign_keys");
    ASSERT_TRUE(*fk->step());
    EXPECT_EQ(*fk->column_int64(0), 1);
  }
  EXPECT_EQ(raw_int(file_, "PRAGMA user_version"), 1);
  EXPECT_EQ(table_count(file_), 5);

  // A file at version 1 opens without running the script again.
  EXPECT_EQ(log_output("trace", open_file), "");
}

// SQLite stores the text of a CREATE TABLE statement with its inner spacing, so even a change of
// indentation in the script makes new files differ from this layout.
TEST_F(DbFileTest, StoredTableDefinitionsKeepTheScriptLayout) {
  ASSERT_TRUE(open_database(file_).has_value());
  sqlite3* db = nullptr;
  sqlite3_open(file_.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'favorites'", -1, &st,
                     nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Copied into a string before the finalize, which frees the text SQLite returned.
  std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(sql,
            "CREATE TABLE favorites (\n"
            "        id          TEXT PRIMARY KEY,\n"
            "        profile_id  TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
            "        bucket      TEXT NOT NULL,\n"
            "        prefix      TEXT NOT NULL DEFAULT '',\n"
            "        label       TEXT,\n"
            "        created_at  TEXT NOT NULL,\n"
            "        UNIQUE (profile_id, bucket, prefix)\n"
            "    )");
  EXPECT_EQ(schema_v1_script().substr(0, 35), std::string_view("\n    CREATE TABLE profile_groups (\n"));
}

TEST_F(DbFileTest, NewerVersionIsRefusedAndLeftUnchanged) {
  // One above the version this program writes, on a file without tables. The count of 0 at the end
  // shows that the refusal comes before any part of the script runs.
  raw_exec(file_, "PRAGMA user_version = 2");
  auto db = open_database(file_);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code, ErrorCode::UnsupportedVersion);
  EXPECT_EQ(db.error().message,
            "The local database was created by a newer version of Ostrel. Update Ostrel to open "
            "it.");
  EXPECT_FALSE(db.error().detail.has_value());
  EXPECT_FALSE(db.error().retryable);
  EXPECT_EQ(raw_int(file_, "PRAGMA user_version"), 2);
  EXPECT_EQ(table_count(file_), 0);
}

TEST_F(DbFileTest, FailedMigrationRollsBackToVersionZero) {
  // The script creates a settings table too, so this one makes it fail part way. Version 0 and a
  // count of 1 afterwards show that the whole script runs in one transaction with the version
  // change.
  raw_exec(file_, "CREATE TABLE settings (x TEXT)");
  // The migration record is written only after success, so a failed run logs nothing even at trace
  // level.
  EXPECT_EQ(log_output("trace", [&] { (void)open_database(file_); }), "");
  auto db = open_database(file_);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code, ErrorCode::Database);
  EXPECT_EQ(db.error().message, "Local database error.");
  EXPECT_NE(db.error().detail.value_or("").find("settings"), std::string::npos);
  EXPECT_EQ(raw_int(file_, "PRAGMA user_version"), 0);
  EXPECT_EQ(table_count(file_), 1);  // only the table that was there before
}

// The version is a signed number in the file. Anything below 1 has to run the script; a check for
// exactly 0 would leave a file at -3 without tables.
TEST_F(DbFileTest, NegativeVersionIsMigratedLikeZero) {
  raw_exec(file_, "PRAGMA user_version = -3");
  ASSERT_TRUE(open_database(file_).has_value());
  EXPECT_EQ(raw_int(file_, "PRAGMA user_version"), 1);
  EXPECT_EQ(table_count(file_), 5);
}

// The database, its -wal and its -shm file are readable by their owner only, whether the program
// creates them or finds them left readable by everyone.
TEST_F(DbFileTest, TheDatabaseAndItsWalAndShmFilesAreTheOwnersAlone) {
  // With this mask a file created with SQLite's usual mode would be 0644, so 0600 can only come
  // from the program. The mask belongs to the whole process and is put back at the end.
  const mode_t old_mask = ::umask(022);
  // Gives 0 for a file that can't be examined, which matches neither 0644 nor 0600.
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  std::shared_ptr<Database> first;  // kept open, so that its -wal and -shm files stay
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "found 0644" : "new");
    if (existing) {
      // The empty suffix is the database file itself. The first round's connection is still open,
      // so all three files exist and are loosened under a live database.
      for (const char* s : {"", "-wal", "-shm"}) ::chmod((file_.string() + s).c_str(), 0644);
      ASSERT_EQ(mode_of(file_), 0644u);
    }
    auto db = open_database(file_);
    ASSERT_TRUE(db) << db.error().message;
    (*db)->lock().conn().exec("CREATE TABLE IF NOT EXISTS t (x)");  // writes through the -wal file
    for (const char* s : {"", "-wal", "-shm"}) {
      const std::filesystem::path p = file_.string() + s;
      ASSERT_TRUE(std::filesystem::exists(p)) << p;
      EXPECT_EQ(mode_of(p), 0600u) << p;
    }
    // Only the first round's database is kept. SQLite deletes the -wal and -shm files when the
    // last connection closes, and the second round needs to find them.
    if (!first) first = *db;
  }
  ::umask(old_mask);
}

TEST_F(DbFileTest, UnwritableFolderFailsToOpenForAnUnprivilegedUser) {
  std::filesystem::path locked = dir_ / "locked";
  std::filesystem::create_directory(locked);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  // The other user must be able to pass through this folder, or the open would fail here and not
  // at the unwritable one.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // Dropping to another user can't be undone, so it happens in a child process. The group is
  // changed first, because after giving up root the process may no longer change it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // nobody: the folder is not writable for this user even when the suite runs as root.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto db = open_database(locked / "ostrel.db");
    // A failed expectation in the child wouldn't reach the parent's test result, so each check has
    // its own exit code: 5 means a wrong error code, 7 a missing detail. _exit also skips the exit
    // handlers and buffered output copied from the parent.
    if (db.has_value()) _exit(4);
    if (db.error().code != ErrorCode::Database) _exit(5);
    if (db.error().message != "Could not open the Ostrel database.") _exit(6);
    if (!db.error().detail || db.error().detail->empty()) _exit(7);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class DbTest : public testing::StoreTest {};

TEST_F(DbTest, DeletingAProfileCascadesToFavoritesAndRecents) {
  sql("INSERT INTO profiles VALUES ('p1', '{}', 'x');"
      "INSERT INTO favorites VALUES ('f1', 'p1', 'b', '', NULL, 't');"
      "INSERT INTO recents VALUES ('p1', 'b', '', 't');"
      "DELETE FROM profiles WHERE id = 'p1';");
  auto lock = db_->lock();
  // The two counts are added, so a row left in either table makes the sum differ from 0.
  auto st = Statement::prepare(lock.conn(),
                               "SELECT (SELECT count(*) FROM favorites) + (SELECT count(*) FROM "
                               "recents)");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_int64(0), 0);
}

// The second insert fails, so TRY_VOID returns before commit is reached. The transaction is then
// destroyed uncommitted, and that is what must undo the first insert.
Status write_then_fail(Connection& conn) {
  auto tx = TRY(Transaction::begin(conn));
  TRY_VOID(conn.exec("INSERT INTO settings VALUES ('a', '1')"));
  TRY_VOID(conn.exec("INSERT INTO settings VALUES ('a', '2')"));  // primary key violation
  return tx.commit();
}

TEST_F(DbTest, EarlyReturnInsideATransactionRollsBack) {
  {
    auto lock = db_->lock();
    auto r = write_then_fail(lock.conn());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::Database);
    // The count below would also see an insert that is still pending on this connection, so the
    // end of the transaction is checked separately.
    EXPECT_FALSE(lock.conn().in_transaction());
  }
  auto lock = db_->lock();
  auto st = Statement::prepare(lock.conn(), "SELECT count(*) FROM settings");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_int64(0), 0);
}

// While the exception unwinds, locals go in reverse order: the transaction rolls back first, with
// the lock still held, and then the lock is released. Declared the other way round, the rollback
// would touch the connection without the lock.
TEST_F(DbTest, ExceptionWhileHoldingTheLockLeavesTheConnectionUsable) {
  EXPECT_THROW(
      {
        auto lock = db_->lock();
        auto tx = Transaction::begin(lock.conn());
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(lock.conn().exec("INSERT INTO settings VALUES ('a', '1')").has_value());
        throw std::runtime_error("task failed");
      },
      std::runtime_error);
  auto lock = db_->lock();
  EXPECT_FALSE(lock.conn().in_transaction());
  auto again = Transaction::begin(lock.conn());
  ASSERT_TRUE(again.has_value());
  // The same key as before: it would violate the primary key if the first insert had survived.
  ASSERT_TRUE(lock.conn().exec("INSERT INTO settings VALUES ('a', '1')").has_value());
  EXPECT_TRUE(again->commit().has_value());
}

TEST_F(DbTest, ColumnOfTheWrongTypeIsADatabaseError) {
  // A blob stays a blob even in a text column, since SQLite's column affinity doesn't convert it.
  // column_text must report it as an error, although SQLite itself would hand out the bytes as
  // text.
  sql("INSERT INTO settings VALUES ('k', x'0102')");
  auto lock = db_->lock();
  auto st = Statement::prepare(lock.conn(), "SELECT value FROM settings");
  ASSERT_TRUE(*st->step());
  auto text = st->column_text(0);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().code, ErrorCode::Database);
}

// Statements are kept between uses of the same SQL: a reuse must start afresh.
Result<std::vector<std::string>> keys_after(Connection& conn, std::optional<std::string> after, int stop_after = -1) {
  // An unbound parameter is null in SQLite, so without after the coalesce compares with the empty
  // string and every non-empty key matches.
  auto st = TRY(Statement::prepare(conn, "SELECT key FROM settings WHERE key > coalesce(?1, '') ORDER BY key"));
  if (after) TRY_VOID(st.bind_text(1, *after));
  std::vector<std::string> out;
  while (TRY(st.step())) {
    out.push_back(TRY(st.column_text(0)));
    // Leaves the statement in the middle of its rows on purpose, the state in which a careless
    // reuse would continue. The default of -1 never equals a size, so all rows are read.
    if (static_cast<int>(out.size()) == stop_after) break;
  }
  return out;
}

TEST_F(DbTest, AReusedStatementStartsFromTheFirstRowWithoutTheEarlierBindings) {
  sql("INSERT INTO settings VALUES ('a', '1'); INSERT INTO settings VALUES ('b', '2'); INSERT INTO settings VALUES ('c', '3');");
  auto lock = db_->lock();
  using V = std::vector<std::string>;
  // Binds 'a' to the parameter. If the binding outlived this call, the next one would give b and c
  // again instead of all three keys.
  EXPECT_EQ(*keys_after(lock.conn(), "a"), (V{"b", "c"}));
  EXPECT_EQ(*keys_after(lock.conn(), std::nullopt), (V{"a", "b", "c"}));  // ?1 is null again
  // Stops after the first row. Without a reset, the next call would go on at b.
  EXPECT_EQ(*keys_after(lock.conn(), std::nullopt, 1), (V{"a"}));         // left mid-way
  EXPECT_EQ(*keys_after(lock.conn(), std::nullopt), (V{"a", "b", "c"}));
}

TEST_F(DbTest, OneSqlTextCanBeRunTwiceAtOnce) {
  sql("INSERT INTO settings VALUES ('a', '1'); INSERT INTO settings VALUES ('b', '2');");
  auto lock = db_->lock();
  const char* q = "SELECT key FROM settings ORDER BY key";
  // Still in the middle of its rows when the inner statement is prepared from the same text. The
  // inner one must be a separate statement: sharing would move the outer one's position and lose
  // pairs.
  auto outer = *Statement::prepare(lock.conn(), q);
  std::vector<std::string> pairs;
  while (*outer.step()) {
    auto inner = *Statement::prepare(lock.conn(), q);
    while (*inner.step()) pairs.push_back(*outer.column_text(0) + *inner.column_text(0));
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"aa", "ab", "ba", "bb"}));
}

TEST_F(DbTest, KeptStatementsDoNotHoldATransactionOpenOrFollowAnOldSchema) {
  sql("INSERT INTO settings VALUES ('a', '1');");
  auto lock = db_->lock();
  {
    // Never committed: the block's end rolls it back while the statement from the next line is
    // kept after one of its rows.
    auto tx = *Transaction::begin(lock.conn());
    ASSERT_EQ(keys_after(lock.conn(), std::nullopt, 1)->size(), 1u);  // kept un-finished
    ASSERT_TRUE(lock.conn().exec("INSERT INTO settings VALUES ('b', '2')").has_value());
  }  // rolled back with the statement kept
  EXPECT_FALSE(lock.conn().in_transaction());
  // Only a is left, so the insert of b was undone and the kept statement doesn't show rows from
  // the old transaction.
  EXPECT_EQ(*keys_after(lock.conn(), std::nullopt), (std::vector<std::string>{"a"}));
  // SQLite refuses to drop a table while a statement is still reading, so success here shows that
  // kept statements were reset. The new table has another column, and the kept statement must
  // follow the new schema to return z.
  ASSERT_TRUE(lock.conn().exec("DROP TABLE settings; CREATE TABLE settings (key TEXT, value TEXT, extra TEXT);"
                               "INSERT INTO settings VALUES ('z', '1', NULL);").has_value());
  EXPECT_EQ(*keys_after(lock.conn(), std::nullopt), (std::vector<std::string>{"z"}));
  ASSERT_TRUE(lock.conn().exec("DROP TABLE settings").has_value());
  // With the table gone the same SQL must give an error, not rows remembered from before.
  auto gone = keys_after(lock.conn(), std::nullopt);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, ErrorCode::Database);
}

}  // namespace
}  // namespace ostrel::storage
