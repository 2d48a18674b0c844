// Favorite places and recently visited buckets, and the last location.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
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

// Bounds of the texts of a place and a label, far above any real one: a bucket name of at most
// kMaxBucketNameBytes, a prefix that passes as an object key, a label of at most kMaxLabelBytes
// (after trimming) without control or bidirectional formatting characters. Refusals are
// invalid_input with the name and key checks' texts.
inline constexpr std::size_t kMaxBucketNameBytes = 255;
inline constexpr std::size_t kMaxLabelBytes = 1024;
Status check_location_texts(const Location& location);
// The trimmed label, or none for a missing or blank one.
Result<std::optional<std::string>> checked_favorite_label(const std::optional<std::string>& label);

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
