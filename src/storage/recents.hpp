// The recently visited buckets (table recents). One row per (profile, bucket, prefix); the
// browsing commands write only rows with the empty prefix. Every function runs while its caller
// holds the Database lock; every failing statement is database_error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"
#include "storage/db.hpp"

namespace ostrel::storage {

using core::Result;
using core::Status;

struct RecentVisit {
  Uuid profileId;
  std::string bucket;
  std::string prefix;
  SysTime visitedAt;
  bool operator==(const RecentVisit&) const = default;
};

// The newest `limit` rows, newest first by the stored text of visited_at. A row whose profile id
// is not a UUID is skipped; an unreadable visited_at is the Unix epoch.
Result<std::vector<RecentVisit>> list_recents(Connection& conn, std::uint32_t limit);
// Inserts the visit or refreshes the visited_at of its row. The time is stored as RFC 3339 UTC
// with "+00:00".
Status upsert_recent(Connection& conn, const Uuid& profile_id, const std::string& bucket,
                     const std::string& prefix, SysTime visited_at);
// Keeps the newest `limit` rows over all profiles and deletes the rest.
Status trim_recents(Connection& conn, std::uint32_t limit);
// Deletes every row.
Status clear_recents(Connection& conn);

}  // namespace ostrel::storage
