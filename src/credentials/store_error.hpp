// Keyring failures and their one mapping to credential_store errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ostrel::credentials {

using core::AppError;

enum class KeyringErrorKind : std::uint8_t {
  PlatformFailure,  // the platform's secret storage failed at run time
  NoStorageAccess,  // the storage could not be accessed (typically locked)
  NoEntry,          // no entry for the service and account
  BadEncoding,      // the secret is not valid UTF-8
  BadDataFormat,    // the secret is not in the expected format
  BadStoreFormat,   // the store's own data for the entry is not understood
  TooLong,          // an attribute exceeds a platform limit
  Invalid,          // an attribute is not valid
  Ambiguous,        // several entries match
  NoDefaultStore,   // no credential store was set up in this process
  NotSupported,     // the store does not support the operation
};

struct KeyringFailure {
  KeyringErrorKind kind = KeyringErrorKind::PlatformFailure;
  std::string text;        // platform text, explanation, reason, or list of matches
  std::string attribute;   // TooLong, Invalid
  std::uint64_t number = 0;  // TooLong: the limit in characters; Ambiguous: the count
};

inline constexpr std::string_view kCredentialStoreAdvice =
    " On Linux, make sure a Secret Service provider (GNOME Keyring or KWallet) is installed and "
    "unlocked.";

// The two fixed texts of a stored entry that exists but cannot be used; the user is told to enter
// the keys again, so neither may stand in the way of replacing or clearing them.
inline constexpr std::string_view kUnreadableCredentialText =
    "The stored credential could not be read. Re-enter the keys for this profile.";
inline constexpr std::string_view kMissingCredentialPartText =
    "Part of the stored credential is missing. Re-enter the keys for this profile.";
AppError unreadable_credential_error();
AppError missing_credential_part_error();
// True for the two errors above (and no other: a locked or refused store is not one of them).
bool asks_to_reenter_keys(const AppError& e);

// credential_store "Could not {context}: {short text}.{advice}" with the failure's description as
// detail; not retryable.
AppError credential_store_error(const KeyringFailure& failure, std::string_view context);

}  // namespace ostrel::credentials
