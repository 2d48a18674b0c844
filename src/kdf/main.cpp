// ostrel-kdf: derives one backup key in a process of its own, so that a cancel ends it with its
// working memory. Its standard input: memory in KiB, iterations and lanes (each 4 bytes, little
// endian), the 16-byte salt, then the password up to the end. Its standard output: a status byte
// (0 the key follows, 1 the derivation failed, 2 invalid parameters) and the 32-byte key.
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/base/secret.hpp"
#include "profiles/backup_container.hpp"

namespace {

constexpr std::size_t kHeader = 12 + 16;
constexpr std::size_t kMaxInput = kHeader + 4096;

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

int main() {
  using namespace ostrel;
  SecretBytes in(kMaxInput + 1);
  std::size_t got = 0;
  while (got < in.size()) {
    const ssize_t n = ::read(0, in.data() + got, in.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < kHeader || got > kMaxInput) return 2;
  const profiles::KdfParams params{get_u32(&in[0]), get_u32(&in[4]), get_u32(&in[8])};
  SecretBytes answer(1 + std::tuple_size_v<profiles::BackupKey>);
  auto key = std::span<std::uint8_t>(answer.data() + 1, answer.size() - 1);
  auto r = profiles::argon2id_hash(std::span(in.data() + kHeader, got - kHeader), std::span(in.data() + 12, 16), {}, {},
                                   params, key);
  if (!r) answer[0] = r.error().message == profiles::kKeyDerivationFailed ? 1 : 2;
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = ::write(1, answer.data() + sent, answer.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 3;
    sent += static_cast<std::size_t>(n);
  }
  return 0;
}
