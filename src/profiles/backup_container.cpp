/*
 * Seals a portable document into a password-protected container and opens it again.
 * build_backup_task assembles and serialises the document, then seal_backup writes the header,
 * derives the key from the header's salt and costs, and encrypts behind it; open_backup takes the
 * same steps in reverse from the stored header. Both get their key through derive_backup_key,
 * which runs Argon2id on the calling thread or, when given a cancel check, in a helper process.
 * One process-wide mutex covers both routes, and libsodium must be initialised before salts and
 * nonces are drawn.
 */
#include "profiles/backup_container.hpp"

#include <argon2.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/unicode.hpp"
#include "platform/base/limited_process.hpp"
#include "platform/base/utf8.hpp"

namespace ostrel::profiles {

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::Status;
using core::trim_unicode_whitespace;

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'O', 'S', 'T', 'R', 'B', 'A', 'K', 0};
// 256 GiB less 64 bytes. seal_backup refuses a plaintext of this size or larger.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 38) - 64;

// Writes the low byte first whatever the host's byte order: 65536 becomes 00 00 01 00. get_u32 is
// its inverse, and the header and the helper's input both use this form.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

bool sodium_ready() { return sodium_init() >= 0; }

// The salt generator of the thread: a ChaCha20 key stream under a key drawn once per thread from
// the operating system, with a counter as the nonce.
struct SaltGenerator {
  std::array<std::uint8_t, crypto_stream_chacha20_KEYBYTES> key{};
  // Must not repeat under one key, since the same nonce would give the same salt again.
  std::uint64_t counter = 0;
  SaltGenerator() { randombytes_buf(key.data(), key.size()); }
  ~SaltGenerator() { sodium_memzero(key.data(), key.size()); }
  // The output is the raw key stream for the current counter value. The first call uses nonce 0,
  // the next nonce 1, so successive salts in a thread come from different streams.
  void fill(std::uint8_t* out, std::size_t n) {
    std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
    std::memcpy(nonce.data(), &counter, sizeof counter);
    ++counter;
    crypto_stream_chacha20(out, n, nonce.data(), key.data());
  }
};

// One generator per thread, so the counter needs no lock. Its constructor draws random bytes on
// the thread's first call, which is why seal_backup calls sodium_ready first.
SaltGenerator& salt_generator() {
  thread_local SaltGenerator g;
  return g;
}

// Wipes the key on every return path. Declare it after the key it refers to: destruction runs in
// reverse order, so the key is still alive when it is zeroed.
struct KeyGuard {
  BackupKey& key;
  ~KeyGuard() { sodium_memzero(key.data(), key.size()); }
};

}  // namespace

Status validate_backup_password(std::string_view password) {
  // Counts characters, not bytes: ten two-byte letters pass with 20 bytes, five of them fail with
  // 10. Ten spaces pass here and are caught by the blank check below.
  if (utf8_scalar_count(password) < 10)
    return fail(new_app_error(ErrorCode::InvalidInput, "Use a password of at least 10 characters."));
  if (trim_unicode_whitespace(password).empty())
    return fail(new_app_error(ErrorCode::InvalidInput, "The password must not be blank."));
  return {};
}

namespace {

constexpr std::string_view kDerivationFailed = kKeyDerivationFailed;
constexpr std::string_view kInvalidParameters = "Invalid key-derivation parameters.";

// The helper's answer: a status byte (0 the key follows, 1 kDerivationFailed, 2 kInvalidParameters)
// and the key.
constexpr std::size_t kHelperAnswer = 1 + std::tuple_size_v<BackupKey>;

// One derivation at a time in the whole program: each may hold up to 1 GiB.
std::timed_mutex& derivation_slot() {
  static std::timed_mutex m;
  return m;
}

// Argon2id in the helper program of its own. `cancelled` is asked while it waits for its turn and
// while the helper runs; a cancel kills the helper at once, and its working memory goes with it.
Status derive_in_helper(std::span<const std::uint8_t> password, std::span<const std::uint8_t, 16> salt,
                        const KdfParams& params, BackupKey& out, const CancelCheck& cancelled) {
  const auto cancel = [] { return fail(new_app_error(ErrorCode::Cancelled, "Opening the backup was cancelled.")); };
  std::unique_lock turn(derivation_slot(), std::defer_lock);
  // Waits in slices of 50 ms so that a cancel is noticed while another derivation holds the slot.
  while (!turn.try_lock_for(std::chrono::milliseconds(50)))
    if (cancelled()) return cancel();
  // The password goes through its standard input, never its arguments or environment.
  SecretBytes input(12 + salt.size() + password.size());
  // Layout: three little-endian costs at 0, 4 and 8, the 16-byte salt at 12 and the password from
  // 28 to the end. The password has no length field; a 10-byte one makes 38 bytes in all.
  put_u32(&input[0], params.memory_kib);
  put_u32(&input[4], params.iterations);
  put_u32(&input[8], params.lanes);
  std::memcpy(&input[12], salt.data(), salt.size());
  if (!password.empty()) std::memcpy(&input[12 + salt.size()], password.data(), password.size());
  ProcessSpec spec;
  spec.program = own_executable_dir() / "ostrel-kdf";
  spec.input = input;
  // Its memory is bounded by the accepted costs; the time of a costly derivation by the cancel.
  spec.limits = {.address_space = 0, .cpu = std::chrono::seconds(0), .wall = std::chrono::hours(1),
                 .max_output = kHelperAnswer};
  ProcessRun run = run_limited(spec, cancelled);
  if (run.ending == ProcessEnding::cancelled) return cancel();
  // Output counts as an answer only after a clean exit with exactly 33 bytes, the status and a
  // 32-byte key. A crash, a timeout or a short write therefore ends as a failed derivation, not as
  // a partial key.
  const bool answered = run.ending == ProcessEnding::exited && run.exit_code == 0 && run.output.size() == kHelperAnswer;
  const bool invalid = answered && run.output[0] == 2;
  const bool ok = answered && run.output[0] == 0;
  if (ok) std::memcpy(out.data(), run.output.data() + 1, out.size());
  // The output buffer still holds a copy of the key, so it is wiped before either return.
  sodium_memzero(run.output.data(), run.output.size());
  if (!ok) return fail(new_app_error(ErrorCode::Crypto, std::string(invalid ? kInvalidParameters : kDerivationFailed)));
  return {};
}

}  // namespace

Status derive_backup_key(std::string_view password, std::span<const std::uint8_t, 16> salt, const KdfParams& params,
                         BackupKey& out, const CancelCheck& cancelled) {
  // Zeroed before the range check, so a refused set of costs also leaves no old key in the
  // caller's buffer.
  sodium_memzero(out.data(), out.size());
  // Lanes are bounded first, which keeps 8 x lanes at 128 or less and free of overflow. With 4
  // lanes the memory must be at least 32 KiB.
  if (params.lanes < 1 || params.lanes > 16 || params.memory_kib < 8u * params.lanes ||
      params.memory_kib > 1048576u || params.iterations < 1 || params.iterations > 16)
    return fail(new_app_error(ErrorCode::InvalidFormat, "The backup file uses unsupported key-derivation parameters."));
  auto pwd = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  // An empty std::function tests false, so callers that pass no check take the in-process route
  // below, where waiting for the slot can't be interrupted.
  if (cancelled) return derive_in_helper(pwd, salt, params, out, cancelled);
  std::lock_guard turn(derivation_slot());
  return argon2id_hash(pwd, salt, {}, {}, params, out);
}

Status argon2id_hash(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                     std::span<const std::uint8_t> secret, std::span<const std::uint8_t> associated,
                     const KdfParams& params, std::span<std::uint8_t> out) {
  // Checked before the length is narrowed to 32 bits for the context; a longer password would
  // otherwise be cut to its low bits.
  if (password.size() > ARGON2_MAX_PWD_LENGTH) {
    sodium_memzero(out.data(), out.size());
    return fail(new_app_error(ErrorCode::Crypto, std::string(kDerivationFailed)));
  }
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The Argon2 context takes non-const pointers. With the default flags the library does not clear
  // the password or the secret, so the caller's buffers stay unchanged.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = associated.empty() ? nullptr : const_cast<std::uint8_t*>(associated.data());
  ctx.adlen = static_cast<std::uint32_t>(associated.size());
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  // Threads only affect speed; the lane count is what enters the hash, so it must match the one
  // stored in the header.
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return {};
  sodium_memzero(out.data(), out.size());
  // Failures of resources or password length share one message; any other code is reported as bad
  // parameters.
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_PWD_TOO_LONG || rc == ARGON2_THREAD_FAIL)
    return fail(new_app_error(ErrorCode::Crypto, std::string(kDerivationFailed)));
  return fail(new_app_error(ErrorCode::Crypto, std::string(kInvalidParameters)));
}

bool is_backup_container(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= kMagic.size() && std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) == 0;
}

bool backup_opens_slowly(std::span<const std::uint8_t> bytes) noexcept {
  if (!is_backup_container(bytes) || bytes.size() < kBackupHeaderSize) return false;
  // The costs come straight from the file with no range check, so they are widened to 64 bits
  // before multiplying. The defaults give 65536 x 3 = 196608, which is not slow; 262144 x 5 =
  // 1310720 is.
  const std::uint64_t memory_kib = get_u32(&bytes[11]), iterations = get_u32(&bytes[15]);
  return memory_kib > 262144 || memory_kib * iterations > 1048576;
}

Result<std::vector<std::uint8_t>> seal_backup(std::span<const std::uint8_t> plaintext, std::string_view password,
                                              const KdfParams& params) {
  TRY_VOID(validate_backup_password(password));
  if (!sodium_ready()) return fail(new_app_error(ErrorCode::Crypto, "Encryption failed."));
  std::vector<std::uint8_t> header(kBackupHeaderSize, 0);
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  // Bytes 8 and 9 hold version 1, low byte first. open_backup compares these and the other fixed
  // bytes exactly, so writer and reader must change together.
  header[8] = 1;
  header[9] = 0;
  header[10] = 1;
  put_u32(&header[11], params.memory_kib);
  put_u32(&header[15], params.iterations);
  put_u32(&header[19], params.lanes);
  header[23] = 16;
  // The salt must be in place before the derivation, which reads it from the header. It is stored
  // in clear because opening needs it to rebuild the key.
  salt_generator().fill(&header[24], 16);
  header[40] = 1;
  randombytes_buf(&header[41], 24);

  BackupKey key;
  KeyGuard guard{key};
  TRY_VOID(derive_backup_key(password, std::span<const std::uint8_t, 16>(&header[24], 16), params, key));
  if (plaintext.size() >= kMaxPlaintext) return fail(new_app_error(ErrorCode::Crypto, "Encryption failed."));

  // Encrypted in place in a buffer of plaintext + tag, behind the header.
  std::vector<std::uint8_t> out = std::move(header);
  // A 100-byte plaintext gives 65 + 100 + 16 = 181 bytes. The header stays in front, so the cipher
  // can read its associated data and nonce from the same buffer.
  out.resize(kBackupHeaderSize + plaintext.size() + kBackupTagSize);
  std::uint8_t* body = out.data() + kBackupHeaderSize;
  if (!plaintext.empty()) std::memcpy(body, plaintext.data(), plaintext.size());
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(body, &written, body, plaintext.size(), out.data(),
                                                 kBackupHeaderSize, nullptr, out.data() + 41, key.data()) != 0) {
    // The body may still hold plaintext, and this vector doesn't wipe itself.
    sodium_memzero(body, plaintext.size());
    return fail(new_app_error(ErrorCode::Crypto, "Encryption failed."));
  }
  return out;
}

Result<SecretBytes> open_backup(std::span<const std::uint8_t> bytes, const std::optional<SecretString>& password,
                                const CancelCheck& cancelled) {
  if (!password)
    return fail(new_app_error(ErrorCode::WrongPassword, "This backup is encrypted. Enter its password."));
  // At least 81 bytes are needed. This makes the fixed header reads below stay in bounds and keeps
  // the later subtraction of the tag size from wrapping.
  if (bytes.size() < kBackupHeaderSize + kBackupTagSize)
    return fail(new_app_error(ErrorCode::InvalidFormat, "The backup file is truncated."));
  std::uint16_t version = static_cast<std::uint16_t>(bytes[8] | (bytes[9] << 8));
  // Tested before the scheme bytes, so a container with another version is reported as such and
  // not as an unsupported scheme.
  if (version != 1)
    return fail(new_app_error(ErrorCode::UnsupportedVersion,
                              "This backup uses container version " + std::to_string(version) +
                                  ", which this version of Ostrel cannot read. Update Ostrel and try again."));
  if (bytes[10] != 1 || bytes[23] != 16 || bytes[40] != 1)
    return fail(new_app_error(ErrorCode::InvalidFormat, "The backup file uses an unsupported encryption scheme."));
  KdfParams params{get_u32(&bytes[11]), get_u32(&bytes[15]), get_u32(&bytes[19])};
  BackupKey key;
  KeyGuard guard{key};
  // The costs are still unchecked here; derive_backup_key refuses those out of range before any
  // work starts.
  TRY_VOID(derive_backup_key(password->view(), std::span<const std::uint8_t, 16>(&bytes[24], 16), params, key,
                             cancelled));
  if (!sodium_ready()) return fail(new_app_error(ErrorCode::Crypto, "Decryption failed."));
  const std::size_t sealed = bytes.size() - kBackupHeaderSize;
  SecretBytes plain(sealed - kBackupTagSize);
  unsigned long long n = 0;
  // The tag covers header and ciphertext together. A wrong password gives a different key and
  // fails in the same way as a changed byte, so the two can't be told apart and share one message.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, bytes.data() + kBackupHeaderSize, sealed,
                                                 bytes.data(), kBackupHeaderSize, bytes.data() + 41, key.data()) != 0)
    return fail(new_app_error(ErrorCode::WrongPassword,
                              "The password is incorrect, or the backup file has been modified or corrupted."));
  plain.resize(static_cast<std::size_t>(n));
  return plain;
}

Result<std::vector<std::uint8_t>> build_backup_task(SecretString password, ExportSelection selection,
                                                    std::vector<PortableCredential> entries) {
  // The password, the entries and the JSON buffer are zeroing types: every path wipes them.
  TRY_VOID(validate_backup_password(password.view()));
  PortableDocument doc = build_portable_document(kBackupFormat, selection);
  std::unordered_set<Uuid> ids;
  for (const auto& p : doc.profiles) ids.insert(p.id);
  // Entries whose profile is not in the built document are left out, so no credential is stored
  // without its profile.
  for (auto& e : entries)
    if (ids.contains(e.profile_id)) doc.credentials.push_back(std::move(e));
  entries.clear();
  SecretString json = write_compact_document(doc);
  // The JSON now holds everything needed, so the credentials are released before the slow
  // derivation starts.
  doc.credentials.clear();
  // A view into json, not a copy; json must stay alive until seal_backup returns.
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.view().data()), json.size());
  return seal_backup(bytes, password.view(), KdfParams{65536, 3, 1});
}

}  // namespace ostrel::profiles
