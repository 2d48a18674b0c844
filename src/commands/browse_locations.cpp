#include "commands/browse_locations.hpp"

#include <fmt/format.h>

#include "model/keys.hpp"
#include "commands/browse_common.hpp"
#include "core/unicode.hpp"
#include "platform/base/time.hpp"
#include "platform/base/utf8.hpp"
#include "storage/repo_profiles.hpp"

namespace ostrel::commands {

using storage::AppSettings;
using storage::Connection;
using storage::Database;
using storage::delete_favorite_row;
using storage::Favorite;
using storage::list_favorites;
using storage::list_recents;
using storage::load_profile;
using storage::load_settings;
using storage::Location;
using storage::RecentVisit;
using storage::save_settings;
using storage::trim_recents;
using storage::upsert_favorite;
using storage::upsert_recent;

using model::validate_key;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::Status;
using core::trim_unicode_whitespace;

Json recent_visit_json(const RecentVisit& v) {
  Json out = Json::object();
  out["profileId"] = v.profileId.to_string();
  out["bucket"] = v.bucket;
  out["prefix"] = v.prefix;
  out["visitedAt"] = format_rfc3339(v.visitedAt);
  return out;
}

Result<Json> saved_locations(Connection& conn) {
  const AppSettings settings = TRY(load_settings(conn));
  const auto favorites = TRY(list_favorites(conn));
  const auto recents = TRY(list_recents(conn, settings.recent_limit));
  Json fav = Json::array();
  for (const auto& f : favorites) fav.push_back(JsonCodec<Favorite>::write(f));
  Json rec = Json::array();
  for (const auto& r : recents) rec.push_back(recent_visit_json(r));
  Json out = Json::object();
  out["favorites"] = std::move(fav);
  out["recents"] = std::move(rec);
  return out;
}

namespace {

std::unexpected<AppError> refuse(std::string_view text) {
  return fail(new_app_error(ErrorCode::InvalidInput, text));
}

// A control character (C0, DEL, C1) or a bidirectional formatting character, which would make a
// label show other text than it holds. The text is valid UTF-8 (it came through the JSON reader).
bool has_hidden_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = utf8_next_or_byte(s, i);
    if (is_control_code_point(cp)) return true;
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
      return true;
  }
  return false;
}

}  // namespace

Status check_location_texts(const Location& location) {
  // Longer than any bucket name or key a service takes.
  if (location.bucket.size() > kMaxBucketNameBytes) return refuse("The name is too long.");
  if (!location.prefix.empty()) TRY_VOID(validate_key(location.prefix));
  return {};
}

Result<std::optional<std::string>> checked_favorite_label(const std::optional<std::string>& label) {
  if (!label) return std::optional<std::string>{};
  std::string_view t = trim_unicode_whitespace(*label);
  if (t.empty()) return std::optional<std::string>{};
  if (t.size() > kMaxLabelBytes) return refuse("The name is too long.");
  if (has_hidden_character(t)) return refuse("Names cannot contain control characters.");
  return std::optional<std::string>(std::string(t));
}

Result<Favorite> add_favorite_place(Connection& conn, const Location& location,
                                    const std::optional<std::string>& label) {
  TRY_VOID(check_location_texts(location));
  const std::optional<std::string> trimmed = TRY(checked_favorite_label(label));
  TRY(load_profile(conn, location.profile_id));
  Favorite built = TRY(upsert_favorite(conn, location, trimmed));
  // The place may have been a favorite already: answer the row as stored.
  const auto all = TRY(list_favorites(conn));
  for (const auto& f : all) {
    if (f.profile_id == location.profile_id && f.bucket == location.bucket && f.prefix == location.prefix) return f;
  }
  return built;
}

Status record_location_visit(Connection& conn, const Location& location) {
  TRY_VOID(check_location_texts(location));
  AppSettings settings = TRY(load_settings(conn));
  if (settings.recent_limit > 0) {
    TRY_VOID(upsert_recent(conn, location.profile_id, location.bucket, "", now_utc()));
    TRY_VOID(trim_recents(conn, settings.recent_limit));
  }
  settings.last_location = location;
  return save_settings(conn, settings);
}

namespace {

Result<Database*> database(AppState& state) {
  if (!state.db) return fail(new_app_error(ErrorCode::Internal, "The local database is not available."));
  return state.db.get();
}

}  // namespace

void register_location_commands(CommandTable& table) {
  table.add("list_locations", [](AppState& state, const Args&) -> CommandOutcome {
    Database* db = TRY(database(state));
    auto lock = db->lock();
    return outcome_of(saved_locations(lock.conn()));
  });

  table.add("add_favorite", [](AppState& state, const Args& args) -> CommandOutcome {
    const Location location = ARG(args.required<Location>("location"));
    const std::optional<std::string> label = ARG(args.optional<std::string>("label"));
    Database* db = TRY(database(state));
    auto lock = db->lock();
    Favorite f = TRY(add_favorite_place(lock.conn(), location, label));
    return json_answer(JsonCodec<Favorite>::write(f));
  });

  table.add("remove_favorite", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid id = ARG(args.required<Uuid>("id"));
    Database* db = TRY(database(state));
    auto lock = db->lock();
    return outcome_of(delete_favorite_row(lock.conn(), id));
  });

  table.add("record_visit", [](AppState& state, const Args& args) -> CommandOutcome {
    const Location location = ARG(args.required<Location>("location"));
    Database* db = TRY(database(state));
    auto lock = db->lock();
    return outcome_of(record_location_visit(lock.conn(), location));
  });
}

}  // namespace ostrel::commands
