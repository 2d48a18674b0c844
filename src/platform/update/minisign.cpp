/*
 * Checks minisign signatures, which are Ed25519, and picks the version out of the signed comment.
 * Keys and signatures arrive as base64 of a whole text file, so decoding happens twice: first the
 * file, then its data lines. parse_public_key yields the key that verify_signature needs, and
 * verify_file_signature maps an open file and hands its bytes to the same check. Failures come
 * back as messages, and the trusted comment is returned only after both signatures have passed.
 */
#include "platform/update/minisign.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/base/utf8.hpp"

namespace ostrel::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool init_sodium() {
  // sodium_init gives 1 when the library was already set up, which counts as success too. The
  // static runs it once, and a failure is remembered as well.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::expected<std::vector<std::uint8_t>, std::string> from_base64(std::string_view text, std::string_view what) {
  // Three bytes for each four characters, plus room for a partial group: 56 characters get 45
  // bytes, of which a public key fills 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop at a character outside the alphabet and still report
  // success, so the end has to be compared as well. No characters are ignored, so even a trailing
  // line feed is refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string(what) + " is not valid base64");
  }
  out.resize(len);
  return out;
}

// Splits text into lines (LF or CRLF); a final line feed ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

// The id is stored with its lowest byte first and printed from the last byte down: bytes 01 02 03
// 04 05 06 07 08 give "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) {
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 15]);
  }
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_of_file) {
  auto file = from_base64(base64_of_file, "the public key");
  if (!file) return std::unexpected(file.error());
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  if (!utf8_valid(text)) return std::unexpected("the public key file is not text");
  auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected("the public key file does not have two lines starting with an untrusted comment");
  }
  auto raw = from_base64(lines[1], "the public key's data line");
  if (!raw) return std::unexpected(raw.error());
  // Two bytes of algorithm, eight of key id and 32 of Ed25519 key make 42; the copies below use
  // the offsets 2 and 10.
  if (raw->size() != 42) return std::unexpected("the public key has the wrong length");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected("the public key's algorithm is not Ed25519");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<VerifiedSignature, std::string> verify_signature(std::string_view base64_of_file,
                                                               std::span<const std::uint8_t> data,
                                                               const PublicKey& key) {
  if (!init_sodium()) return std::unexpected("the cryptographic library could not be initialised");
  auto file = from_base64(base64_of_file, "the release's signing data");
  if (!file) return std::unexpected(file.error());
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  if (!utf8_valid(text)) return std::unexpected("the signature is not text");

  auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("the signing data does not have the four lines of a signed release");
  }
  auto sig = from_base64(lines[1], "the signing data's second line");
  if (!sig) return std::unexpected(sig.error());
  // Laid out like the key line, but with a 64-byte signature after the first ten bytes: 2 + 8 + 64
  // = 74. The fixed offsets below depend on this check.
  if (sig->size() != 74) return std::unexpected("the signing data's second line has the wrong length");
  auto global = from_base64(lines[3], "the signing data's last line");
  if (!global) return std::unexpected(global.error());
  if (global->size() != crypto_sign_BYTES) return std::unexpected("the signing data's last line has the wrong length");

  // "ED" signs a BLAKE2b digest of the data, "Ed" the data itself. The letter's case alone decides
  // which bytes are verified.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected("the signature uses an unsupported algorithm");
  // Compared before any verification so that a different key is reported by its id. The id only
  // selects the message; the signature check below is what proves the key.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    std::array<std::uint8_t, 8> id{};
    std::memcpy(id.data(), sig->data() + 2, 8);
    return std::unexpected("the signature was made with another key (key id " + key_id_text(id) + ", expected " +
                           key_id_text(key.key_id) + ")");
  }
  const std::uint8_t* signature = sig->data() + 10;
  int rc;
  if (prehashed) {
    // The digest is the unkeyed 64-byte form, the longest libsodium offers; another length would
    // give a different digest and fail the check.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature, data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return std::unexpected("the signature does not verify against the public key");

  std::string_view trusted = lines[2].substr(kTrusted.size());
  // The last line signs the 64 signature bytes followed by the comment's text without its prefix,
  // which ties the comment to this very signature. A comment moved over from another release
  // therefore fails. The untrusted comment is covered by neither signature and is not returned.
  std::vector<std::uint8_t> signed_part(signature, signature + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0) {
    return std::unexpected("the signature's trusted comment does not verify against the public key");
  }
  // `trusted` points into the local decoded file, so its text is copied out before that buffer
  // goes.
  return VerifiedSignature{std::string(trusted)};
}

std::expected<VerifiedSignature, std::string> verify_file_signature(std::string_view base64_of_file, int fd,
                                                                    const PublicKey& key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("the package file cannot be read");
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is checked as an empty span.
  if (size == 0) return verify_signature(base64_of_file, {}, key);
  // Mapping lets the whole file be passed as one span without reading it into a buffer. It starts
  // at offset 0 whatever the descriptor's position, and the descriptor stays open for the caller.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return std::unexpected("the package file cannot be read");
  auto out = verify_signature(base64_of_file, std::span(static_cast<const std::uint8_t*>(map), size), key);
  ::munmap(map, size);
  return out;
}

// Returns the rest of the first token, split at spaces and tabs, that starts with "version:". For
// "timestamp:5 version:1.2.3" that is "1.2.3", while "xversion:2" does not match. The result is
// empty when there is no such token or nothing follows the colon. No signature is checked here, so
// the comment should be one that verify_signature returned.
std::string signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kToken = "version:";
  std::size_t i = 0;
  while (i < trusted_comment.size()) {
    while (i < trusted_comment.size() && (trusted_comment[i] == ' ' || trusted_comment[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < trusted_comment.size() && trusted_comment[j] != ' ' && trusted_comment[j] != '\t') ++j;
    std::string_view token = trusted_comment.substr(i, j - i);
    if (token.starts_with(kToken)) return std::string(token.substr(kToken.size()));
    i = j;
  }
  return {};
}

}  // namespace ostrel::update
