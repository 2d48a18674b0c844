/*
 * Reads and writes favorites, recent visits and the last location in the local database, and
 * registers the four commands that reach them. Each command body fetches the database, takes its
 * lock and keeps it until the outcome is built. The functions that take a Connection do no locking
 * themselves, so a new caller must hold the lock too. Both storing functions check the location's
 * texts before they touch a table.
 */
#include "commands/browse_locations.hpp"

#include <fmt/format.h>

#include "model/keys.hpp"
#include "commands/common_args.hpp"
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


using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::Status;

Json recent_visit_json(const RecentVisit& v) {
  Json out = Json::object();
  out["profileId"] = v.profileId.to_string();
  out["bucket"] = v.bucket;
  out["prefix"] = v.prefix;
  out["visitedAt"] = format_rfc3339(v.visitedAt);
  return out;
}

// The settings are read first because their recent_limit bounds the recents query. A failure in
// one of the three reads fails the whole answer, so no half-filled object goes out.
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

Status check_location_texts(const Location& location) {
  return model::check_place_texts(location.bucket, location.prefix);
}

Result<Favorite> add_favorite_place(Connection& conn, const Location& location,
                                    const std::optional<std::string>& label) {
  // The three checks come before the write, so a bad text, a bad label or a profile that cannot be
  // loaded leaves the favorites unchanged. The loaded profile itself is not used.
  TRY_VOID(check_location_texts(location));
  const std::optional<std::string> trimmed = TRY(checked_favorite_label(label));
  TRY(load_profile(conn, location.profile_id));
  Favorite built = TRY(upsert_favorite(conn, location, trimmed));
  // The place may have been a favorite already: answer the row as stored.
  const auto all = TRY(list_favorites(conn));
  // A place is identified by profile, bucket and prefix together; the same bucket with another
  // prefix is a different favorite.
  for (const auto& f : all) {
    if (f.profile_id == location.profile_id && f.bucket == location.bucket && f.prefix == location.prefix) return f;
  }
  return built;
}

Status record_location_visit(Connection& conn, const Location& location) {
  TRY_VOID(check_location_texts(location));
  AppSettings settings = TRY(load_settings(conn));
  // A limit of 0 turns the recents off, yet the last location below is still stored.
  if (settings.recent_limit > 0) {
    // The prefix is passed as an empty text, so visits to two folders of one bucket are recorded
    // alike; only last_location keeps the folder.
    TRY_VOID(upsert_recent(conn, location.profile_id, location.bucket, "", now_utc()));
    // Trimming comes after the upsert so that the new visit is counted against the limit.
    TRY_VOID(trim_recents(conn, settings.recent_limit));
  }
  // The whole settings record loaded above is written back with this one field changed. Loading
  // and saving must stay under the same lock, or a setting saved in between would be overwritten
  // with its old value.
  settings.last_location = location;
  return save_settings(conn, settings);
}

namespace {

Result<Database*> database(AppState& state) {
  if (!state.db) return fail(new_app_error(ErrorCode::Internal, "The local database is not available."));
  return state.db.get();
}

}  // namespace

namespace {

struct AddFavoriteArgs {
  Location location;
  std::optional<std::string> label;
  template <class F>
  void fields(F& f) {
    f("location", location);
    f("label", label);
  }
};

struct RecordVisitArgs {
  Location location;
  template <class F>
  void fields(F& f) {
    f("location", location);
  }
};

// Written by hand, so its four recents fields must be kept in step with recent_visit_json.
Json saved_locations_shape() {
  const Json recent = shape::record(
      "RecentVisit", {{"profileId", "uuid"}, {"bucket", "string"}, {"prefix", "string"}, {"visitedAt", "time"}});
  return shape::record("SavedLocations",
                       {{"favorites", shape::array(json_shape<Favorite>())}, {"recents", shape::array(recent)}});
}

}  // namespace

void register_location_commands(CommandTable& table) {
  table.add("list_locations", saved_locations_shape(), [](AppState& state) -> CommandOutcome {
    Database* db = TRY(database(state));
    // The lock must outlive the use of its connection. The outcome is built before the local goes
    // out of scope, so the reads are finished by then.
    auto lock = db->lock();
    return outcome_of(saved_locations(lock.conn()));
  });

  table.add<AddFavoriteArgs>("add_favorite", json_shape<Favorite>(),
                             [](AppState& state, const AddFavoriteArgs& a) -> CommandOutcome {
    Database* db = TRY(database(state));
    auto lock = db->lock();
    Favorite f = TRY(add_favorite_place(lock.conn(), a.location, a.label));
    return json_answer(JsonCodec<Favorite>::write(f));
  });

  table.add<IdArgs>("remove_favorite", "null",
                                [](AppState& state, const IdArgs& a) -> CommandOutcome {
    Database* db = TRY(database(state));
    auto lock = db->lock();
    return outcome_of(delete_favorite_row(lock.conn(), a.id));
  });

  table.add<RecordVisitArgs>("record_visit", "null", [](AppState& state, const RecordVisitArgs& a) -> CommandOutcome {
    Database* db = TRY(database(state));
    auto lock = db->lock();
    return outcome_of(record_location_visit(lock.conn(), a.location));
  });
}

}  // namespace ostrel::commands
