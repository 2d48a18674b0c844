/*
 * Moves favorites between their JSON form, the Favorite struct and rows of the table. The codec
 * demands four of the six keys, while the SQL functions store ids and times as text and parse them
 * on the way out. The place (profile, bucket, prefix), not the id, decides whether a save adds a
 * row or relabels one; deletion goes by id.
 */
#include "storage/repo_favorites.hpp"

#include "storage/db.hpp"
#include "core/record_json.hpp"

namespace ostrel::storage {

using core::Result;
using core::Status;

}  // namespace ostrel::storage

namespace ostrel {

using storage::Favorite;

// Walks the keys that are present, in any order, and ignores unknown ones. The first value that
// fails to convert ends the read; prefix and label may be absent and then keep their initial
// state.
std::expected<Favorite, std::string> JsonCodec<Favorite>::read(const Json& v) {
  using namespace core::record_json;
  TRY_VOID(expect_object(v, "Favorite"));
  Favorite f;
  // Slots in order: id, profileId, bucket, createdAt. A flag is set only after its value was read,
  // so a default-built field cannot pass for a given one.
  bool have[4] = {false, false, false, false};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& x = it.value();
    if (k == "id") {
      TRY_VOID(read_into(k, x, f.id));
      have[0] = true;
    } else if (k == "profileId") {
      TRY_VOID(read_into(k, x, f.profile_id));
      have[1] = true;
    } else if (k == "bucket") {
      TRY_VOID(read_into(k, x, f.bucket));
      have[2] = true;
    } else if (k == "prefix") {
      TRY_VOID(read_into(k, x, f.prefix));
    } else if (k == "label") {
      TRY_VOID(read_into(k, x, f.label));
    } else if (k == "createdAt") {
      TRY_VOID(read_into(k, x, f.created_at));
      have[3] = true;
    }
  }
  if (!have[0]) return std::unexpected(missing_field("id"));
  if (!have[1]) return std::unexpected(missing_field("profileId"));
  if (!have[2]) return std::unexpected(missing_field("bucket"));
  if (!have[3]) return std::unexpected(missing_field("createdAt"));
  return f;
}

Json JsonCodec<Favorite>::write(const Favorite& v) {
  Json o = Json::object();
  o["id"] = json_write(v.id);
  o["profileId"] = json_write(v.profile_id);
  o["bucket"] = v.bucket;
  o["prefix"] = v.prefix;
  o["label"] = json_write(v.label);
  o["createdAt"] = json_write(v.created_at);
  return o;
}

}  // namespace ostrel

namespace ostrel::storage {

Result<std::vector<Favorite>> list_favorites(Connection& conn) {
  auto st = TRY(Statement::prepare(
      conn,
      "SELECT id, profile_id, bucket, prefix, label, created_at FROM favorites ORDER BY "
      "created_at"));
  std::vector<Favorite> out;
  for (;;) {
    bool row = TRY(st.step());
    if (!row) break;
    std::string id = TRY(st.column_text(0));
    std::string profile_id = TRY(st.column_text(1));
    std::string bucket = TRY(st.column_text(2));
    std::string prefix = TRY(st.column_text(3));
    std::optional<std::string> label = TRY(st.column_optional_text(4));
    std::string created = TRY(st.column_text(5));
    auto fid = Uuid::parse(id);
    auto pid = Uuid::parse(profile_id);
    // Only an id that does not parse drops its row; a column that cannot be read has already ended
    // the call through TRY.
    if (!fid || !pid) continue;
    SysTime at = parse_rfc3339(created).value_or(SysTime{});
    out.push_back(Favorite{*fid, *pid, std::move(bucket), std::move(prefix), std::move(label), at});
  }
  return out;
}

Result<Favorite> upsert_favorite(Connection& conn, const Location& location,
                                 const std::optional<std::string>& label) {
  // On a conflict the new id and time are bound but not stored, since the update sets label alone;
  // a label of none clears the old one.
  Favorite f{Uuid::new_v4(), location.profile_id, location.bucket, location.prefix, label,
             now_utc()};
  auto st = TRY(Statement::prepare(
      conn,
      "INSERT INTO favorites (id, profile_id, bucket, prefix, label, created_at) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6)\n"
      "         ON CONFLICT(profile_id, bucket, prefix) DO UPDATE SET label = excluded.label"));
  TRY_VOID(st.bind_text(1, f.id.to_string()));
  TRY_VOID(st.bind_text(2, f.profile_id.to_string()));
  TRY_VOID(st.bind_text(3, f.bucket));
  TRY_VOID(st.bind_text(4, f.prefix));
  TRY_VOID(st.bind_optional_text(5, f.label));
  TRY_VOID(st.bind_text(6, format_rfc3339(f.created_at, UtcSuffix::Offset)));
  TRY_VOID(st.run());
  return f;
}

Status delete_favorite_row(Connection& conn, const Uuid& id) {
  auto st = TRY(Statement::prepare(conn, "DELETE FROM favorites WHERE id = ?1"));
  TRY_VOID(st.bind_text(1, id.to_string()));
  return st.run();
}

}  // namespace ostrel::storage
