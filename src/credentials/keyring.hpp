// KeyringStore: the CredentialStore over the desktop keyring (freedesktop Secret Service).
//
// One entry per profile under (service, "profile:{id}"); its value is the compact JSON of the
// keys. A value longer than 2000 bytes is kept in parts "{account}:part{i}" of 2000 bytes each,
// and the base entry then holds the header {"ostrelChunks":n}. Headers counting more than
// kMaxChunkParts parts are not trusted: reading them fails as an unreadable credential, deleting
// removes the base entry only, and a write removes stale parts only up to that bound.
//
// A rewrite never leaves a header counting parts of two values: parts are written only while no
// header counts them. When the previous value is in parts, the base entry first takes the whole
// new value (one entry of any length, which reading accepts), then the parts are written, then the
// header. A failed write leaves the previous value or the new one readable, never neither.
// Deleting removes the parts before the base entry, so a failed delete can be finished by another.
//
// Every buffer that held key material is zeroed before release. The store keeps no cache and no
// lock; each operation is a sequence of separate keyring calls.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/store.hpp"
#include "credentials/store_error.hpp"
#include "platform/base/secret.hpp"

namespace ostrel::credentials {

using model::SecretMaterial;

using core::AppError;
using core::Result;
using core::Status;

inline constexpr std::string_view kKeyringService = "com.quarvel.ostrel";
inline constexpr std::size_t kChunkBytes = 2000;
inline constexpr std::uint64_t kMaxChunkParts = 10000;

// The keyring client under the store: one entry per (service, account), secrets as bytes.
class KeyringClient {
 public:
  virtual ~KeyringClient() = default;
  // Opens the entry; fails when no store is installed or the attributes are not acceptable.
  virtual std::expected<void, KeyringFailure> open(std::string_view service,
                                                   std::string_view account) = 0;
  // The entry's bytes; none when the entry does not exist.
  virtual std::expected<std::optional<SecretString>, KeyringFailure> get(
      std::string_view service, std::string_view account) = 0;
  virtual std::expected<void, KeyringFailure> set(std::string_view service,
                                                  std::string_view account,
                                                  std::string_view bytes) = 0;
  // True when an entry was deleted, false when none existed.
  virtual std::expected<bool, KeyringFailure> remove(std::string_view service,
                                                     std::string_view account) = 0;
};

// Connects to the Secret Service on the session bus and installs it as this process's keyring,
// once per process (later calls answer the first outcome). On failure every later operation of
// the Secret Service client fails as "no credential store is available".
Status init_credential_store();
// Whether a save can succeed: the store was installed and the keyring has the collection that
// saves go to (its default alias). Nothing is written and nothing is unlocked; a locked collection
// counts, since a save asks to unlock it. Asks the keyring on every call.
bool credential_store_can_save();
// The session algorithm negotiated with the Secret Service ("plain" or an encrypted one); none
// before a successful init.
std::optional<std::string> credential_store_session_algorithm();

// The Secret Service client installed by init_credential_store.
std::shared_ptr<KeyringClient> secret_service_client();

class KeyringStore final : public CredentialStore {
 public:
  explicit KeyringStore(std::string service = std::string(kKeyringService),
                        std::shared_ptr<KeyringClient> client = secret_service_client());

  Result<std::optional<SecretMaterial>> read(std::string_view profile_id) override;
  Status write(std::string_view profile_id, const SecretMaterial& keys) override;
  Status remove(std::string_view profile_id) override;
  std::string display_name() const override;

  // The entry operations under read, write and remove.
  Result<std::optional<SecretString>> read_keyring_value(std::string_view account);
  Status write_keyring_value(std::string_view account, std::string_view bytes);
  Status delete_keyring_value(std::string_view account);
  Status write_chunked_secret(std::string_view account, std::string_view bytes);
  Result<std::optional<SecretString>> read_chunked_secret(std::string_view account);

  const std::string& service() const noexcept { return service_; }

 private:
  std::string service_;
  std::shared_ptr<KeyringClient> client_;
};

// "profile:{id}" and "{account}:part{i}".
std::string profile_account(std::string_view profile_id);
std::string part_account(std::string_view account, std::uint64_t index);

// The part count when the bytes are a chunk header, else none (no JSON is parsed unless the
// bytes mention "ostrelChunks").
std::optional<std::uint64_t> read_chunk_header(std::string_view bytes);

}  // namespace ostrel::credentials
