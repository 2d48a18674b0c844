// The local SQLite store: one connection for the whole process behind one mutex.
//
// Database owns the connection; lock() hands out a DbLock through which the connection is used.
// SQLite's own per-connection mutex is off, so nothing may touch the connection without a DbLock.
// Repository functions take the Connection of a held lock and never lock themselves.
//
// A task that fails while it holds the lock (an error value or an exception) releases it on the
// way out, and any transaction it had begun through a Transaction is rolled back, so the next
// taker finds the connection usable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::storage {

using core::AppError;
using core::Result;
using core::Status;

inline constexpr std::int64_t kSchemaVersion = 1;

// Prepared statements kept by the database between uses, keyed by their SQL text. Used only
// through a held DbLock.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // A kept statement for `sql`, taken out of the cache; null when none is kept.
  sqlite3_stmt* take(std::string_view sql) noexcept;
  // Keeps a statement (reset, bindings cleared); one per SQL text, a second is finalised.
  void give(sqlite3_stmt* stmt) noexcept;
  void clear() noexcept;

 private:
  std::map<std::string, sqlite3_stmt*, std::less<>> kept_;
};

// A borrowed view of the open connection; valid while the DbLock it came from is held.
class Connection {
 public:
  explicit Connection(sqlite3* db, StatementCache* cache = nullptr) noexcept : db_(db), cache_(cache) {}

  // Runs one or more statements without parameters (PRAGMAs, the schema script, BEGIN/COMMIT).
  Status exec(const char* sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const noexcept;
  // True while a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const noexcept;

  sqlite3* raw() const noexcept { return db_; }
  StatementCache* statement_cache() const noexcept { return cache_; }

 private:
  sqlite3* db_;
  StatementCache* cache_;
};

// A prepared statement, finalised when it goes out of scope (or, on a connection with a statement
// cache, reset and kept for the next prepare of the same SQL). Parameters are bound by position
// (1-based); a failure of any call is database_error with the library's text.
class Statement {
 public:
  static Result<Statement> prepare(Connection& conn, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind_text(int index, std::string_view value);
  Status bind_int64(int index, std::int64_t value);
  Status bind_null(int index);
  Status bind_optional_text(int index, const std::optional<std::string>& value);

  // true: a row is available; false: the statement is done.
  Result<bool> step();
  // Steps a statement that yields no row to its end.
  Status run();

  // Column readers of the current row. A value of the wrong storage class is a database error.
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::int64_t> column_int64(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache) noexcept
      : db_(db), stmt_(stmt), cache_(cache) {}
  AppError error() const;
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;
};

// A deferred transaction that is rolled back unless commit() succeeded. Every early return and
// every exception between begin() and commit() ends it with ROLLBACK (whose failure is ignored).
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Connection& conn) noexcept : conn_(&conn) {}
  void rollback_if_open() noexcept;

  Connection* conn_;
  bool done_ = false;
};

class Database;

// The held database lock. Movable, not copyable; releases the lock when destroyed.
class DbLock {
 public:
  Connection& conn() noexcept { return conn_; }
  Connection* operator->() noexcept { return &conn_; }

 private:
  friend class Database;
  DbLock(std::unique_lock<std::mutex> lock, sqlite3* db, StatementCache* cache) noexcept
      : lock_(std::move(lock)), conn_(db, cache) {}

  std::unique_lock<std::mutex> lock_;
  Connection conn_;
};

// The one connection to ostrel.db. Shared by reference count (std::shared_ptr<Database>).
class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Blocks until the connection is free.
  DbLock lock();

 private:
  friend Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path);
  explicit Database(sqlite3* db) noexcept : db_(db) {}

  std::mutex mutex_;
  sqlite3* db_;
  StatementCache statements_;  // finalised before the connection closes
};

// Opens (creating when missing), configures (WAL, foreign keys, synchronous NORMAL, 5000 ms busy
// timeout) and migrates the database file. On failure the connection is closed.
//   database "Could not open the Ostrel database." (library text as detail) when the file
//   cannot be opened; database_error for a failed PRAGMA; the migration's errors unchanged.
Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path);

// Takes the lock and brings the schema to version 1 (one transaction; logs
// "applied database migration" at INFO). A newer file is refused with unsupported_version and
// left unchanged; a failed migration is rolled back and leaves version 0.
Status migrate_database(Database& db);

// The version-1 schema script, exactly as run.
std::string_view schema_v1_script() noexcept;

}  // namespace ostrel::storage
