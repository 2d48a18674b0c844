/*
 * Computes payload checksums and encodes them as the base64 text that S3 headers carry. A caller
 * gets a hasher from make_hasher(), feeds it the payload in order through update(), in pieces of
 * whatever size, and calls finish_base64() once at the end. The CRC hashers carry a running value
 * between pieces, while the SHA ones keep an OpenSSL context. CRC values are laid out big-endian
 * before encoding. The lookup tables are built on first use and only read after that.
 */
#include "platform/s3/checksum.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>

#include "platform/base/ascii.hpp"
#include "platform/s3/headers.hpp"

namespace ostrel::s3 {

namespace {

// Writes the highest byte first whatever the machine's byte order: 0x01020304 becomes the bytes 01
// 02 03 04.
std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  s[0] = char(v >> 24);
  s[1] = char(v >> 16);
  s[2] = char(v >> 8);
  s[3] = char(v);
  return s;
}

class Crc32 final : public Hasher {
 public:
  void update(std::string_view d) override {
    while (!d.empty()) {
      // zlib takes the length as a uInt, narrower than size_t on 64-bit systems, so large input
      // goes in steps of at most 1 GiB; 2.5 GiB takes three.
      uInt n = static_cast<uInt>(std::min<std::size_t>(d.size(), 1u << 30));
      crc_ = ::crc32(crc_, reinterpret_cast<const Bytef*>(d.data()), n);
      d.remove_prefix(n);
    }
  }
  std::string finish_base64() override {
    return base64_encode(be32(static_cast<std::uint32_t>(crc_)));
  }

 private:
  uLong crc_ = ::crc32(0L, Z_NULL, 0);
};

class Crc32c final : public Hasher {
 public:
  void update(std::string_view d) override { crc_ = crc32c_update(crc_, d); }
  std::string finish_base64() override { return base64_encode(be32(crc_)); }

 private:
  // Holds the finished CRC of the data so far, zero for no data. crc32c_update() undoes the final
  // inversion on entry, which lets calls be chained.
  std::uint32_t crc_ = 0;
};

// CRC-64/NVME (reflected polynomial 0x9a6c9329ac4bc9b5, initial and final value all ones),
// eight bytes at a time.
struct Crc64Tables {
  // t[k][b] is the effect of byte b followed by k zero bytes, which lets eight bytes be folded in
  // with one lookup each.
  std::array<std::array<std::uint64_t, 256>, 8> t{};
  Crc64Tables() {
    constexpr std::uint64_t poly = 0x9a6c9329ac4bc9b5ULL;
    for (std::uint64_t i = 0; i < 256; ++i) {
      std::uint64_t c = i;
      // One step per bit, lowest first. For i = 128 seven shifts bring the bit down to 1 and the
      // eighth step gives poly, so t[0][128] is poly itself.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
      t[0][i] = c;
    }
    // Needs t[0] complete, because each further table is derived by pushing one more zero byte
    // through it.
    for (std::size_t i = 0; i < 256; ++i)
      for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
};

const Crc64Tables& crc64_tables() {
  static const Crc64Tables tables;
  return tables;
}

class Crc64Nvme final : public Hasher {
 public:
  void update(std::string_view d) override { crc_ = crc64nvme_update(crc_, d); }
  std::string finish_base64() override {
    // crc_ is the raw register, unlike in Crc32c, so the closing inversion happens here. With no
    // data the register is all ones and the result is eight zero bytes.
    std::uint64_t v = ~crc_;
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = char(v >> (56 - 8 * i));
    return base64_encode(s);
  }

 private:
  std::uint64_t crc_ = ~std::uint64_t{0};
};

class Evp final : public Hasher {
 public:
  explicit Evp(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~Evp() override { EVP_MD_CTX_free(ctx_); }
  void update(std::string_view d) override { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  // Ends the digest: OpenSSL accepts no more data on this context afterwards without a new init. n
  // receives the true length, 20 bytes for SHA-1 and 32 for SHA-256.
  std::string finish_base64() override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return base64_encode(std::string_view(reinterpret_cast<char*>(md), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

const std::array<std::uint32_t, 256>& crc32c_table() {
  static const auto t = [] {
    std::array<std::uint32_t, 256> tab{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      tab[i] = c;
    }
    return tab;
  }();
  return t;
}

}  // namespace

std::uint32_t crc32c_update(std::uint32_t crc, std::string_view data) {
  const auto& t = crc32c_table();
  // Inverting on entry and on return makes the argument and the result finished CRC values, so a
  // new computation starts from 0.
  crc = ~crc;
  for (unsigned char c : data) crc = t[(crc ^ c) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::optional<ChecksumAlgorithm> checksum_algorithm_from_name(std::string_view n) {
  if (ascii_iequals(n, "CRC32")) return ChecksumAlgorithm::crc32;
  if (ascii_iequals(n, "CRC32C")) return ChecksumAlgorithm::crc32c;
  if (ascii_iequals(n, "SHA1")) return ChecksumAlgorithm::sha1;
  if (ascii_iequals(n, "SHA256")) return ChecksumAlgorithm::sha256;
  if (ascii_iequals(n, "CRC64NVME")) return ChecksumAlgorithm::crc64nvme;
  return std::nullopt;
}

const char* checksum_algorithm_name(ChecksumAlgorithm a) noexcept {
  switch (a) {
    case ChecksumAlgorithm::crc32:
      return "CRC32";
    case ChecksumAlgorithm::crc32c:
      return "CRC32C";
    case ChecksumAlgorithm::sha1:
      return "SHA1";
    case ChecksumAlgorithm::sha256:
      return "SHA256";
    case ChecksumAlgorithm::crc64nvme:
      return "CRC64NVME";
  }
  // Reached only for a value outside the enumerators, for instance from a cast.
  return "";
}

std::string_view checksum_header_name(ChecksumAlgorithm a) noexcept {
  switch (a) {
    case ChecksumAlgorithm::crc32:
      return "x-amz-checksum-crc32";
    case ChecksumAlgorithm::crc32c:
      return "x-amz-checksum-crc32c";
    case ChecksumAlgorithm::sha1:
      return "x-amz-checksum-sha1";
    case ChecksumAlgorithm::sha256:
      return "x-amz-checksum-sha256";
    case ChecksumAlgorithm::crc64nvme:
      return "x-amz-checksum-crc64nvme";
  }
  return "";
}

std::unique_ptr<Hasher> make_hasher(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::crc32:
      return std::make_unique<Crc32>();
    case ChecksumAlgorithm::crc32c:
      return std::make_unique<Crc32c>();
    case ChecksumAlgorithm::sha1:
      return std::make_unique<Evp>(EVP_sha1());
    case ChecksumAlgorithm::sha256:
      return std::make_unique<Evp>(EVP_sha256());
    case ChecksumAlgorithm::crc64nvme:
      return std::make_unique<Crc64Nvme>();
  }
  return nullptr;
}

std::uint64_t crc64nvme_update(std::uint64_t crc, std::string_view data) {
  const auto& t = crc64_tables().t;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  while (n >= 8) {
    std::uint64_t v = crc;
    // The bytes are assembled one by one, first byte lowest, so neither alignment nor the
    // machine's byte order matters.
    for (int i = 0; i < 8; ++i) v ^= std::uint64_t{p[i]} << (8 * i);
    // The first byte has seven more behind it in the block and so uses t[7]; the last uses t[0].
    // An input of 20 bytes takes two such rounds and leaves four for the bytewise loop.
    crc = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^
          t[4][(v >> 24) & 0xff] ^ t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^
          t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for every started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. For 20 bytes that is 29, cut to 28 by the resize.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Hashes the whole input in one call; the 16 digest bytes become 24 characters.
std::string md5_base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return base64_encode(std::string_view(reinterpret_cast<char*>(md), n));
}

}  // namespace ostrel::s3
