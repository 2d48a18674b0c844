// Applying a read import file: the user's decision for each incoming profile, keys written first,
// then one database transaction (groups, profiles, favourites, preferences); a failure of either
// puts the previous keys back and stores nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "credentials/store.hpp"
#include "profiles/portable.hpp"

namespace ostrel::storage {
class Database;
}  // namespace ostrel::storage

namespace ostrel::profiles {

using core::Result;

enum class ImportAction { Import, Skip, Rename, Replace, Merge };

struct ImportDecision {
  Uuid incoming_id;
  ImportAction action = ImportAction::Skip;
  std::string new_name;  // Rename
  Uuid target_id;        // Replace and Merge
};

struct ImportOptions {
  bool import_preferences = false;
  bool import_favorites = false;
};

struct ImportSummary {
  std::uint64_t imported = 0, replaced = 0, merged = 0, skipped = 0;
  std::uint64_t credentials_stored = 0;
  std::uint64_t favorites_imported = 0;
  bool preferences_imported = false;
  std::vector<Uuid> touched;  // the profiles written, in file order
};

// A profile without a decision is skipped. Import and Rename make a new profile (the incoming id
// unless taken, the file's createdAt); Replace takes the incoming settings into the target;
// Merge fills only the target's empty texts and group. Groups match stored ones by name (ASCII
// case folded). Keys of the file are written for the profiles that take stored keys.
Result<ImportSummary> apply_import_document(storage::Database& db, credentials::CredentialStore& store,
                                            const PortableDocument& doc, const std::vector<ImportDecision>& decisions,
                                            const ImportOptions& options);

}  // namespace ostrel::profiles
