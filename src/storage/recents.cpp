/*
 * Stores, trims and lists visits, each call preparing and running one SQL statement on the
 * caller's connection. SQLite orders rows by the text of visited_at, so listing and trimming agree
 * on which visits are newest. An insert does not shorten the table: a caller that wants a bound
 * runs trim_recents after it.
 */
#include "storage/recents.hpp"

namespace ostrel::storage {

using core::Result;
using core::Status;

Result<std::vector<RecentVisit>> list_recents(Connection& conn, std::uint32_t limit) {
  auto stmt = TRY(Statement::prepare(
      conn, "SELECT profile_id, bucket, prefix, visited_at FROM recents ORDER BY visited_at DESC LIMIT ?1"));
  TRY_VOID(stmt.bind_int64(1, static_cast<std::int64_t>(limit)));
  std::vector<RecentVisit> out;
  while (TRY(stmt.step())) {
    auto profile_text = TRY(stmt.column_text(0));
    auto bucket = TRY(stmt.column_text(1));
    auto prefix = TRY(stmt.column_text(2));
    auto visited_text = TRY(stmt.column_text(3));
    auto id = Uuid::parse(profile_text);
    // The LIMIT has already counted this row, so the answer can be short: with limit 5 and one bad
    // id among them, four visits are returned.
    if (!id) continue;
    const SysTime visited = parse_rfc3339(visited_text).value_or(SysTime{});
    out.push_back(RecentVisit{*id, std::move(bucket), std::move(prefix), visited});
  }
  return out;
}

Status upsert_recent(Connection& conn, const Uuid& profile_id, const std::string& bucket,
                     const std::string& prefix, SysTime visited_at) {
  auto stmt = TRY(Statement::prepare(conn,
                                     "INSERT INTO recents (profile_id, bucket, prefix, visited_at) VALUES (?1, ?2, ?3, ?4)\n"
                                     "ON CONFLICT(profile_id, bucket, prefix) DO UPDATE SET visited_at = excluded.visited_at"));
  TRY_VOID(stmt.bind_text(1, profile_id.to_string()));
  TRY_VOID(stmt.bind_text(2, bucket));
  TRY_VOID(stmt.bind_text(3, prefix));
  // One offset form for every row keeps the texts comparable for ORDER BY.
  TRY_VOID(stmt.bind_text(4, format_rfc3339(visited_at, UtcSuffix::Offset)));
  return stmt.run();
}

Status trim_recents(Connection& conn, std::uint32_t limit) {
  // Limit 0 makes the inner SELECT empty; NOT IN then holds for every row and the table is
  // emptied.
  auto stmt = TRY(Statement::prepare(
      conn, "DELETE FROM recents WHERE rowid NOT IN (SELECT rowid FROM recents ORDER BY visited_at DESC LIMIT ?1)"));
  TRY_VOID(stmt.bind_int64(1, static_cast<std::int64_t>(limit)));
  return stmt.run();
}

Status clear_recents(Connection& conn) {
  auto stmt = TRY(Statement::prepare(conn, "DELETE FROM recents"));
  return stmt.run();
}

}  // namespace ostrel::storage
