// Repository of the table `favorites`: saved places (profile, bucket, prefix) with an optional
// label, one per place. Functions run on the connection of a held DbLock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"
#include "storage/settings.hpp"

namespace ostrel::storage {

using core::Result;
using core::Status;

class Connection;

struct Favorite {
  Uuid id;
  Uuid profile_id;
  std::string bucket;
  std::string prefix;
  std::optional<std::string> label;
  SysTime created_at{};
  bool operator==(const Favorite&) const = default;
};

}  // namespace ostrel::storage

namespace ostrel {

template <>
struct JsonCodec<storage::Favorite> {
  // {id, profileId, bucket, prefix, label (null when none), createdAt (UTC, "Z")}.
  static std::expected<storage::Favorite, std::string> read(const Json& v);
  static Json write(const storage::Favorite& v);
};
template <>
struct JsonShape<storage::Favorite> {
  static Json shape() {
    return shape::record("Favorite", {{"id", "uuid"},
                                      {"profileId", "uuid"},
                                      {"bucket", "string"},
                                      {"prefix", "string"},
                                      {"label", shape::nullable("string")},
                                      {"createdAt", "time"}});
  }
};

}  // namespace ostrel

namespace ostrel::storage {

// Every favorite whose ids parse, in ascending text order of created_at; a created_at that is
// not RFC 3339 is answered as the Unix epoch.
Result<std::vector<Favorite>> list_favorites(Connection& conn);
// Adds the place with a new id and the current time, or relabels the existing row for the place
// (its id and created_at stay). Answers the record built by this call, not the stored row.
// A profile id with no stored profile fails the foreign key: database error.
Result<Favorite> upsert_favorite(Connection& conn, const Location& location,
                                 const std::optional<std::string>& label);
// An id without a row is no error.
Status delete_favorite_row(Connection& conn, const Uuid& id);

}  // namespace ostrel::storage
