// Payload checksums as S3 names them (values are base64 of the big-endian digest).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::s3 {

enum class ChecksumAlgorithm { crc32, crc32c, sha1, sha256, crc64nvme };

// The five, in the order S3's documents list their values: CRC32, CRC32C, CRC64NVME, SHA1, SHA256.
inline constexpr std::array<ChecksumAlgorithm, 5> kChecksumAlgorithms = {
    ChecksumAlgorithm::crc32, ChecksumAlgorithm::crc32c, ChecksumAlgorithm::crc64nvme, ChecksumAlgorithm::sha1,
    ChecksumAlgorithm::sha256};

// "CRC32", "CRC32C", "SHA1", "SHA256", "CRC64NVME" (case-insensitive); none otherwise.
std::optional<ChecksumAlgorithm> checksum_algorithm_from_name(std::string_view name);
const char* checksum_algorithm_name(ChecksumAlgorithm a) noexcept;
// "x-amz-checksum-crc32" etc.
std::string_view checksum_header_name(ChecksumAlgorithm a) noexcept;

// Incremental checksum.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void update(std::string_view data) = 0;
  virtual std::string finish_base64() = 0;
};
std::unique_ptr<Hasher> make_hasher(ChecksumAlgorithm a);

std::string base64_encode(std::string_view bytes);
std::string md5_base64(std::string_view data);
std::uint32_t crc32c_update(std::uint32_t crc, std::string_view data);
// Raw CRC-64/NVME register update (start from ~0, complement the end value).
std::uint64_t crc64nvme_update(std::uint64_t crc, std::string_view data);

}  // namespace ostrel::s3
