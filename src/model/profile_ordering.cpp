/*
 * Puts profiles in list order or in the order of a list of ids. Both build one key per profile, in
 * the same positions as the profiles, and pass them to a shared stable sort. The keys are computed
 * once up front, so names are not lower-cased again at each comparison.
 */
#include "model/profile_ordering.hpp"

#include "core/unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace ostrel::model {

using core::unicode_lower;

namespace {

template <class Key>
void stable_sort_by_keys(std::vector<Profile>& profiles, const std::vector<Key>& keys) {
  // Sorts positions instead of profiles, since keys[i] belongs to the profile at i only while the
  // profiles stay put.
  std::vector<std::size_t> idx(profiles.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<Profile> sorted;
  sorted.reserve(profiles.size());
  for (std::size_t i : idx) sorted.push_back(std::move(profiles[i]));
  profiles = std::move(sorted);
}

}  // namespace

void sort_profiles(std::vector<Profile>& profiles) {
  // std::string compares bytes as unsigned, so UTF-8 text orders by code point.
  using Key = std::pair<std::int64_t, std::string>;
  std::vector<Key> keys;
  keys.reserve(profiles.size());
  for (const auto& p : profiles) keys.emplace_back(p.sort_order, unicode_lower(p.name));
  stable_sort_by_keys(profiles, keys);
}

void sort_profiles_by_ids(std::vector<Profile>& profiles, const std::vector<Uuid>& ids) {
  std::unordered_map<Uuid, std::size_t> position;
  // try_emplace keeps the first index: ids B, A, B give B 0 and A 1.
  for (std::size_t i = 0; i < ids.size(); ++i) position.try_emplace(ids[i], i);
  std::vector<std::size_t> keys;
  keys.reserve(profiles.size());
  for (const auto& p : profiles) {
    auto it = position.find(p.id);
    // Unlisted profiles share the largest key, so they land last and stability keeps their order.
    keys.push_back(it != position.end() ? it->second : std::numeric_limits<std::size_t>::max());
  }
  stable_sort_by_keys(profiles, keys);
}

}  // namespace ostrel::model
