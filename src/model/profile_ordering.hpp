// The fixed orders of connection profiles.
#pragma once

#include <vector>

#include "platform/base/uuid.hpp"
#include "model/profile_records.hpp"

namespace ostrel::model {

// List order: sortOrder ascending; ties by the name after full Unicode lower-casing, compared by
// code point (a prefix first); remaining ties keep their order (stable).
void sort_profiles(std::vector<Profile>& profiles);

// Order of a reorder request: by the index of the first occurrence of each profile's id in ids;
// profiles not listed follow in their previous order. Unknown and repeated ids have no effect.
void sort_profiles_by_ids(std::vector<Profile>& profiles, const std::vector<Uuid>& ids);

}  // namespace ostrel::model
