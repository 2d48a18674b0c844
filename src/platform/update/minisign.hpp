// Minisign public keys and signatures, verified with libsodium (Ed25519, BLAKE2b-512).
//
// Public-key file (its text, base64-encoded once more, is the updater's `pubkey` setting):
//   untrusted comment: <text>
//   base64("Ed" || key id (8 bytes) || Ed25519 public key (32 bytes))
// Signature file (its text, base64-encoded once more, is a release's `signature`):
//   untrusted comment: <text>
//   base64(algorithm (2 bytes) || key id (8 bytes) || Ed25519 signature (64 bytes))
//   trusted comment: <text>
//   base64(Ed25519 signature over the signature bytes above followed by the trusted comment)
// Algorithm "ED" signs the BLAKE2b-512 digest of the file, legacy "Ed" the file's bytes.
//
// A release is signed for one version: its trusted comment carries the token `version:X.Y.Z`
// among blank-separated tokens, for example
//   trusted comment: timestamp:1709283900	file:ostrel	version:1.2.3
//
// Failure texts: a failure of the signature itself (it does not verify, it was made with another
// key, its algorithm is unknown, its base64 decodes to something other than text, it names no
// version) contains the word "signature"; text that is not base64 and a malformed layout do not.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct VerifiedSignature {
  std::string trusted_comment;  // the text after "trusted comment: "
};

// Reads the base64 of a whole minisign public-key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_of_file);

// Verifies `data` against the base64 of a whole minisign signature file.
std::expected<VerifiedSignature, std::string> verify_signature(std::string_view base64_of_file,
                                                               std::span<const std::uint8_t> data,
                                                               const PublicKey& key);

// The same for the whole content of an open regular file (mapped, not read into memory).
std::expected<VerifiedSignature, std::string> verify_file_signature(std::string_view base64_of_file, int fd,
                                                                    const PublicKey& key);

// The value of the first `version:` token of a trusted comment; empty when there is none.
std::string signed_version(std::string_view trusted_comment);

// The key id as minisign prints it (upper-case hexadecimal, most significant byte first).
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace ostrel::update
