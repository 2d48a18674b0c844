/*
 * Builds the credential_store errors that users see from keyring failures. A failure's kind is
 * worded twice: briefly for the message, and at length, with the platform's own text, for the
 * detail. The two errors that ask for the keys again carry a fixed message and no detail, and that
 * absence is part of how they are recognised later.
 */
#include "credentials/store_error.hpp"

#include <fmt/format.h>

namespace ostrel::credentials {

using core::AppError;
using core::ErrorCode;
using core::new_app_error;

namespace {

// The texts have no final full stop because credential_store_error adds it. Kinds not listed, such
// as NoEntry or Ambiguous, get the general wording.
std::string_view short_text(KeyringErrorKind k) {
  switch (k) {
    case KeyringErrorKind::PlatformFailure: return "the credential store reported an error";
    case KeyringErrorKind::NoStorageAccess: return "access to the credential store was denied";
    case KeyringErrorKind::BadEncoding:
    case KeyringErrorKind::BadDataFormat: return "the stored credential is corrupted";
    case KeyringErrorKind::TooLong: return "the credential is too large for the store";
    case KeyringErrorKind::NoDefaultStore: return "no credential store is available";
    default: return "the credential store returned an error";
  }
}

// Which fields are read depends on the kind: TooLong with attribute "account" and number 255 gives
// "Value of 'account' is longer than the platform limit of 255 chars" and ignores text.
std::string detail_text(const KeyringFailure& f) {
  switch (f.kind) {
    case KeyringErrorKind::PlatformFailure: return "Platform failure: " + f.text;
    case KeyringErrorKind::NoStorageAccess: return "Couldn't access platform storage: " + f.text;
    case KeyringErrorKind::NoEntry: return "No matching credential found";
    case KeyringErrorKind::BadEncoding: return "Password data is not valid UTF-8";
    case KeyringErrorKind::BadDataFormat: return "Secret data is malformed: " + f.text;
    case KeyringErrorKind::BadStoreFormat: return "Store data is malformed: " + f.text;
    case KeyringErrorKind::TooLong:
      return fmt::format("Value of '{}' is longer than the platform limit of {} chars", f.attribute,
                         f.number);
    case KeyringErrorKind::Invalid: return fmt::format("Value of '{}' is invalid: {}", f.attribute, f.text);
    case KeyringErrorKind::Ambiguous:
      return fmt::format("Entry is matched by {} credentials: {}", f.number, f.text);
    case KeyringErrorKind::NoDefaultStore:
      return "No default store has been set, so cannot search or create entries";
    case KeyringErrorKind::NotSupported:
    default: return "Unsupported: " + f.text;
  }
}

}  // namespace

AppError unreadable_credential_error() {
  AppError e = new_app_error(ErrorCode::CredentialStore, std::string(kUnreadableCredentialText));
  e.retryable = false;
  return e;
}

AppError missing_credential_part_error() {
  AppError e = new_app_error(ErrorCode::CredentialStore, std::string(kMissingCredentialPartText));
  e.retryable = false;
  return e;
}

// Compares with the same constants the two builders use, so rewording a text keeps them in step.
// Attaching a detail to either error would stop it from being recognised.
bool asks_to_reenter_keys(const AppError& e) {
  return e.code == ErrorCode::CredentialStore && !e.detail &&
         (e.message == kUnreadableCredentialText || e.message == kMissingCredentialPartText);
}

AppError credential_store_error(const KeyringFailure& failure, std::string_view context) {
  // The advice starts with its own space, so context "read the keys" with NoStorageAccess gives
  // "Could not read the keys: access to the credential store was denied. On Linux, ...".
  AppError e = new_app_error(ErrorCode::CredentialStore,
                             fmt::format("Could not {}: {}.{}", context, short_text(failure.kind),
                                         kCredentialStoreAdvice));
  e.retryable = false;
  e.with_detail(detail_text(failure));
  return e;
}

}  // namespace ostrel::credentials
