// Bucket property probes: versioning, default encryption and object lock, read one after the
// other through the bucket's client. A setting that cannot be read becomes a probe state; only the
// name checks fail the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/client.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/s3/client.hpp"

namespace ostrel::aws {

using core::Result;
using core::Status;

struct BucketProbe {
  enum class Status { value, not_configured, denied, unsupported, error };
  Status status = Status::not_configured;
  std::string value;  // the setting (value) or the failure's message (error)

  static BucketProbe of(std::string v) { return {Status::value, std::move(v)}; }
  static BucketProbe none() { return {Status::not_configured, {}}; }
  bool operator==(const BucketProbe&) const = default;
};

struct BucketInfo {
  std::string name;
  std::string region;
  BucketProbe versioning;
  BucketProbe encryption;
  BucketProbe objectLock;
};

Result<BucketInfo> probe_bucket(const S3Handle& handle, const std::string& bucket);

// One entry per rule with a default encryption: the algorithm, plus " (key id)" when named.
std::vector<std::string> encryption_algorithms(const s3::BucketEncryptionResponse& config);
// Writes key: {"status": ..., "value": ...} (value only for the value and error states).
void write_bucket_probe(Json& object, std::string_view key, const BucketProbe& probe);
Json bucket_probe_json(const BucketProbe& probe);
Json bucket_probe_shape();

}  // namespace ostrel::aws
