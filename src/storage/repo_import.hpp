// The one transaction that stores an accepted import: groups, profiles, the file's favorites and
// its preferences, committed together or not at all. The caller holds the database lock for the
// whole call and has decided everything beforehand.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/base/uuid.hpp"
#include "model/profile_records.hpp"
#include "storage/settings.hpp"

namespace ostrel::storage {

using model::Group;
using model::Profile;

using core::Status;

class Connection;

// A favorite as the import file holds it; profile_id is the id of the profile in the file.
struct PortableFavorite {
  Uuid profile_id;
  std::string bucket;
  std::string prefix;
  std::optional<std::string> label;
  bool operator==(const PortableFavorite&) const = default;
};

// The preferences entry of an import file.
struct PortablePreferences {
  std::optional<ThemePreference> theme;
  std::optional<TransferSettings> transfers;
  std::optional<UiSettings> ui;
  bool operator==(const PortablePreferences&) const = default;
};

struct ImportProfileWrite {
  bool update = false;  // true: update the stored row; false: insert a new row
  Profile profile;
};

// Everything borrowed; the two results are written through favorites_imported and
// preferences_imported (only meaningful when the call succeeds).
struct ImportPlan {
  Connection& conn;
  const std::vector<Group>& groups;
  const std::set<Uuid>& group_ids_to_store;
  const std::vector<ImportProfileWrite>& profile_writes;
  bool import_favorites = false;
  bool import_preferences = false;
  const std::vector<PortableFavorite>& favorites;
  const std::optional<PortablePreferences>& preferences;
  const std::unordered_map<Uuid, Uuid>& id_map;  // incoming profile id -> stored profile id
  std::uint64_t& favorites_imported;
  bool& preferences_imported;
};

// BEGIN DEFERRED; groups in the set; profile writes in order; mapped favorites (when asked);
// preferences merged into the stored settings and normalised (when asked); COMMIT. The first
// failure is answered unchanged after a ROLLBACK that undoes every row written in the call.
Status apply_import_transaction(ImportPlan& plan);

}  // namespace ostrel::storage
