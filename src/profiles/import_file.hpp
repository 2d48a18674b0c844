// Reading an import file: a plain profiles file or an encrypted backup, checked and reduced to
// what can be imported, with a warning for each kind of removal.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "profiles/backup_container.hpp"
#include "profiles/portable.hpp"

namespace ostrel::profiles {

using model::AuthConfig;

using core::Result;
using core::Status;

inline constexpr std::size_t kImportFileMaxBytes = 10485760;
inline constexpr std::size_t kImportMaxProfiles = 1000;

struct ParsedImport {
  PortableDocument document;
  std::vector<std::string> warnings;
  bool encrypted = false;
};

// The bytes of a chosen import file, read through read_regular_file: a regular file only (a
// FIFO, socket or device is refused without waiting on it), never more than kImportFileMaxBytes.
// Failures name the path.
Result<std::vector<std::uint8_t>> read_import_path(const std::filesystem::path& path);

// Touches no store and no file; a backup's key derivation makes it slow, so callers run it on
// the blocking pool. `cancelled` as for open_backup.
Result<ParsedImport> read_import_file(std::span<const std::uint8_t> bytes, const std::optional<SecretString>& password,
                                      const CancelCheck& cancelled = {});
Status validate_import_document(PortableDocument& doc, std::vector<std::string>& warnings);
bool accept_import_credential(const std::vector<PortableProfile>& profiles, std::unordered_set<Uuid>& seen,
                              std::size_t& dropped, const PortableCredential& entry);

// "endpoint|region|type|detail|bucket": the storage a profile reaches; equal texts are
// equivalent profiles.
std::string connection_identity(const std::optional<std::string>& endpoint, const std::optional<std::string>& region,
                                const AuthConfig& auth, const std::optional<std::string>& default_bucket);

}  // namespace ostrel::profiles
