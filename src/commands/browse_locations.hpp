// Favorite places and recently visited buckets, and the last location.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "model/favorite_place.hpp"
#include "storage/db.hpp"
#include "storage/recents.hpp"
#include "storage/repo_favorites.hpp"
#include "storage/settings.hpp"

namespace ostrel::commands {

using storage::Connection;
using storage::Favorite;
using storage::Location;
using storage::RecentVisit;

using core::Result;
using core::Status;

class CommandTable;

using model::checked_favorite_label;
using model::kMaxBucketNameBytes;
using model::kMaxLabelBytes;

// The place's texts by the favorite checks (model/favorite_place.hpp).
Status check_location_texts(const Location& location);

// {favorites, recents}; each runs under the held lock of `conn`.
Result<Json> saved_locations(Connection& conn);
// Stores the favorite and answers the stored row (for a place that already was a favorite: its
// own id and createdAt with the new label).
Result<Favorite> add_favorite_place(Connection& conn, const Location& location, const std::optional<std::string>& label);
// Refreshes the bucket's recents row (when recording is on) and stores the last location.
Status record_location_visit(Connection& conn, const Location& location);

Json recent_visit_json(const RecentVisit& v);

void register_location_commands(CommandTable& table);

}  // namespace ostrel::commands
