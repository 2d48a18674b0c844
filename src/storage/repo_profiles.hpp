// Repository of the tables `profiles` and `profile_groups`. Every function runs on the connection
// of a held DbLock; none locks, opens a transaction or commits. Statements are prepared per call
// and take their values as bound parameters only.
//
// A profile row holds the compact JSON of the whole Profile in `data`; its group is the groupId
// inside that JSON (no foreign key).
#pragma once

#include <vector>

#include "core/error.hpp"
#include "platform/base/uuid.hpp"
#include "model/profile_records.hpp"

namespace ostrel::storage {

using model::Group;
using model::Profile;

using core::Result;
using core::Status;

class Connection;

// not_found "That connection profile no longer exists." when no row; invalid_format
// "Invalid data: ..." when the stored JSON cannot be read; database otherwise.
Result<Profile> load_profile(Connection& conn, const Uuid& id);
// Every readable profile in list order (sort_profiles). A row whose data cannot be read (not
// text, not UTF-8, not a profile's JSON) is skipped with the warning "skipping unreadable profile
// row" naming its id (its rowid when the id is unreadable too).
Result<std::vector<Profile>> load_profiles(Connection& conn);
// Every group whose id is a UUID, ordered by sort_order, then name (byte order). A row with an
// unreadable name, order or flag is skipped with the warning "skipping unreadable group row".
Result<std::vector<Group>> load_groups(Connection& conn);
// Creates the group or replaces name, sort order and collapsed flag of an existing id.
Status upsert_group(Connection& conn, const Group& group);
// Writes data and updated_at (the profile's own updatedAt); not_found when no row changed.
Status update_profile_row(Connection& conn, const Profile& profile);
// An id already stored violates the primary key: database error.
Status insert_profile_row(Connection& conn, const Profile& profile);
// Deletes the profile's row; succeeds when there is none.
Status delete_profile_row(Connection& conn, const Uuid& id);
// Ungroups the member profiles (one update each, updatedAt kept), then deletes the group row.
// The first failure stops: profiles rewritten before it stay rewritten, the row stays.
Status remove_group(Connection& conn, const Uuid& id);

}  // namespace ostrel::storage
