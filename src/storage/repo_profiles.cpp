/*
 * Reads and writes profiles as JSON documents and groups as plain columns. Profile writes share
 * one helper that serialises, binds and runs; reads parse the JSON back, and the list is put in
 * order in memory. Listing skips rows it cannot read, while loading one profile reports the
 * failure. Group membership lives in the profile's JSON, so removing a group rewrites its members
 * first and needs a transaction of the caller to be all or nothing.
 */
#include "storage/repo_profiles.hpp"

#include "core/logging.hpp"
#include "model/profile_ordering.hpp"
#include "storage/db.hpp"

namespace ostrel::storage {

using model::Group;
using model::parse_profile_json;
using model::Profile;
using model::sort_profiles;
using model::write_profile;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::invalid_data_error;
using core::log_warn;
using core::new_app_error;
using core::Result;
using core::Status;

namespace {

AppError profile_gone() {
  return new_app_error(ErrorCode::NotFound, "That connection profile no longer exists.");
}

// The id of the current row (column 1) for a warning; the rowid (column 0) when the id itself
// cannot be read.
std::string row_name(const Statement& st) {
  if (auto id = st.column_text(1)) return std::move(*id);
  return "rowid " + std::to_string(st.column_int64(0).value_or(-1));
}

std::string stored_time(SysTime t) { return format_rfc3339(t, UtcSuffix::Offset); }

// Binds ?1 id, ?2 data, ?3 updated_at and runs the statement.
Status write_profile_row(Connection& conn, const char* sql, const Profile& p) {
  // Serialising comes first: if it throws, the exception becomes an invalid-data error and no
  // statement is prepared.
  std::string data;
  try {
    data = write_profile(p);
  } catch (const std::exception& e) {
    return fail(invalid_data_error(e.what()));
  }
  auto st = TRY(Statement::prepare(conn, sql));
  TRY_VOID(st.bind_text(1, p.id.to_string()));
  TRY_VOID(st.bind_text(2, data));
  TRY_VOID(st.bind_text(3, stored_time(p.updated_at)));
  return st.run();
}

}  // namespace

Result<Profile> load_profile(Connection& conn, const Uuid& id) {
  auto st = TRY(Statement::prepare(conn, "SELECT data FROM profiles WHERE id = ?1"));
  TRY_VOID(st.bind_text(1, id.to_string()));
  bool row = TRY(st.step());
  if (!row) return fail(profile_gone());
  std::string data = TRY(st.column_text(0));
  auto p = parse_profile_json(data);
  if (!p) return fail(invalid_data_error(p.error()));
  return std::move(*p);
}

Result<std::vector<Profile>> load_profiles(Connection& conn) {
  // No ORDER BY, since sort_profiles orders the result; rowid is fetched only to name a row in a
  // warning.
  auto st = TRY(Statement::prepare(conn, "SELECT rowid, id, data FROM profiles"));
  std::vector<Profile> out;
  for (;;) {
    bool row = TRY(st.step());
    if (!row) break;
    // A column that cannot be read (not text, not UTF-8: written by another tool) spoils its
    // row only.
    const std::string id = row_name(st);
    auto data = st.column_text(2);
    if (!data) {
      log_warn("ostrel_lib::storage::repo", "skipping unreadable profile row",
               {{"id", id}, {"error", data.error().detail.value_or(data.error().message)}});
      continue;
    }
    auto p = parse_profile_json(*data);
    if (!p) {
      log_warn("ostrel_lib::storage::repo", "skipping unreadable profile row", {{"id", id}, {"error", p.error()}});
      continue;
    }
    out.push_back(std::move(*p));
  }
  sort_profiles(out);
  return out;
}

Result<std::vector<Group>> load_groups(Connection& conn) {
  auto st = TRY(Statement::prepare(
      conn, "SELECT id, name, sort_order, collapsed FROM profile_groups ORDER BY sort_order, name"));
  std::vector<Group> out;
  for (;;) {
    bool row = TRY(st.step());
    if (!row) break;
    // A row whose id does not parse is dropped without a warning, unlike the rows below.
    auto uuid = Uuid::parse(st.column_text(0).value_or(std::string()));
    if (!uuid) continue;
    auto name = st.column_text(1);
    auto order = st.column_int64(2);
    auto collapsed = st.column_int64(3);
    if (!name || !order || !collapsed) {
      // Picks the first failed column. The last branch is reached only when name and order are
      // good, so collapsed must hold the error; calling error() on a good value would be
      // undefined.
      const AppError& e = !name ? name.error() : !order ? order.error() : collapsed.error();
      log_warn("ostrel_lib::storage::repo", "skipping unreadable group row",
               {{"id", uuid->to_string()}, {"error", e.detail.value_or(e.message)}});
      continue;
    }
    // Any non-zero flag counts as collapsed; upsert_group itself writes 1 or 0.
    out.push_back(Group{*uuid, std::move(*name), *order, *collapsed != 0});
  }
  return out;
}

Status upsert_group(Connection& conn, const Group& group) {
  auto st = TRY(Statement::prepare(
      conn,
      "INSERT INTO profile_groups (id, name, sort_order, collapsed) VALUES (?1, ?2, ?3, ?4)\n"
      "         ON CONFLICT(id) DO UPDATE SET name = excluded.name, sort_order = "
      "excluded.sort_order, collapsed = excluded.collapsed"));
  TRY_VOID(st.bind_text(1, group.id.to_string()));
  TRY_VOID(st.bind_text(2, group.name));
  TRY_VOID(st.bind_int64(3, group.sort_order));
  TRY_VOID(st.bind_int64(4, group.collapsed ? 1 : 0));
  return st.run();
}

Status update_profile_row(Connection& conn, const Profile& profile) {
  // Numbered parameters let this statement share the binder with the INSERT although the id comes
  // last here.
  TRY_VOID(write_profile_row(conn, "UPDATE profiles SET data = ?2, updated_at = ?3 WHERE id = ?1",
                             profile));
  // An UPDATE that matches no row succeeds in SQLite, so the count is the only sign of a missing
  // profile. It must be read before another statement changes rows on this connection.
  if (conn.changes() == 0) return fail(profile_gone());
  return {};
}

Status insert_profile_row(Connection& conn, const Profile& profile) {
  return write_profile_row(conn, "INSERT INTO profiles (id, data, updated_at) VALUES (?1, ?2, ?3)",
                           profile);
}

Status delete_profile_row(Connection& conn, const Uuid& id) {
  auto st = TRY(Statement::prepare(conn, "DELETE FROM profiles WHERE id = ?1"));
  TRY_VOID(st.bind_text(1, id.to_string()));
  return st.run();
}

Status remove_group(Connection& conn, const Uuid& id) {
  // All profiles are loaded because the group id is inside the JSON. Rows that load_profiles skips
  // are not rewritten and keep their old groupId.
  auto profiles = TRY(load_profiles(conn));
  for (auto& p : profiles) {
    // An ungrouped profile has no value here and so differs from every id.
    if (p.group_id != id) continue;
    p.group_id.reset();
    TRY_VOID(update_profile_row(conn, p));
  }
  auto st = TRY(Statement::prepare(conn, "DELETE FROM profile_groups WHERE id = ?1"));
  TRY_VOID(st.bind_text(1, id.to_string()));
  return st.run();
}

}  // namespace ostrel::storage
