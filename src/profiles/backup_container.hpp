// The encrypted backup: a 65-byte header and the XChaCha20-Poly1305 ciphertext and tag of a
// compact portable document, under a key derived from a password with Argon2id.
//
//   0  8  magic "OSTRBAK\0"          23  1  salt length (16)
//   8  2  container version (1)      24 16  salt
//  10  1  key derivation (1 Argon2id) 40  1  cipher (1 XChaCha20-Poly1305)
//  11  4  memory KiB  15 4 iterations  19 4 lanes (little-endian)   41 24 nonce
//
// The 65 header bytes are the associated data, so a change to any of them fails the tag. A
// reader accepts lanes 1..16, memory 8 x lanes ..1 GiB and iterations 1..16, and refuses
// anything else before it allocates the working memory. Keys and plaintexts live in zeroing
// buffers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "platform/base/secret.hpp"
#include "profiles/portable.hpp"

namespace ostrel::profiles {

using core::Result;
using core::Status;

inline constexpr std::size_t kBackupHeaderSize = 65;
inline constexpr std::size_t kBackupTagSize = 16;

struct KdfParams {
  std::uint32_t memory_kib = 65536;
  std::uint32_t iterations = 3;
  std::uint32_t lanes = 1;
};

using BackupKey = std::array<std::uint8_t, 32>;

// Password rule of both exports: at least 10 characters (Unicode scalar values) and not only
// white space; the password itself is used untrimmed.
Status validate_backup_password(std::string_view password);

// The failure text of a derivation that could not run (memory, threads, a password too long).
inline constexpr std::string_view kKeyDerivationFailed = "Key derivation failed.";

// Argon2id of RFC 9106 (version 0x13) with an optional secret and associated data; no range
// check of its own. The output length is out.size().
Status argon2id_hash(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                     std::span<const std::uint8_t> secret, std::span<const std::uint8_t> associated,
                     const KdfParams& params, std::span<std::uint8_t> out);

// Polled while a derivation runs; true ends it.
using CancelCheck = std::function<bool()>;

// The backup key: the accepted cost ranges, then Argon2id (32-byte output, no secret, no
// associated data). The key is written to `out`; on failure `out` is zeroed. With `cancelled`,
// the derivation runs in the helper program ostrel-kdf beside the program's executable, one at a
// time in the whole program, and ends (with its working memory) as soon as the check answers
// true, also while it waits for its turn, failing with code cancelled; without, it runs on the
// calling thread, also in its turn.
Status derive_backup_key(std::string_view password, std::span<const std::uint8_t, 16> salt, const KdfParams& params,
                         BackupKey& out, const CancelCheck& cancelled = {});

bool is_backup_container(std::span<const std::uint8_t> bytes) noexcept;

// True when the backup's key-derivation costs make opening it take a while (more than 256 MiB
// of memory, or memory times iterations above 1 GiB): the password dialog says so.
bool backup_opens_slowly(std::span<const std::uint8_t> bytes) noexcept;

Result<std::vector<std::uint8_t>> seal_backup(std::span<const std::uint8_t> plaintext, std::string_view password,
                                              const KdfParams& params = {});

// The plaintext; the caller owns the zeroing buffer. `cancelled` as for derive_backup_key.
Result<SecretBytes> open_backup(std::span<const std::uint8_t> bytes, const std::optional<SecretString>& password,
                                const CancelCheck& cancelled = {});

// Builds the "ostrel-backup" document from the selection with the entries of its profiles,
// serialises and seals it (memory 64 MiB, 3 iterations, 1 lane). Runs on the blocking pool; owns
// and wipes its inputs.
Result<std::vector<std::uint8_t>> build_backup_task(SecretString password, ExportSelection selection,
                                                    std::vector<PortableCredential> entries);

}  // namespace ostrel::profiles
