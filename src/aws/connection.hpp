// The connection test: load credentials, verify the identity through STS, list the buckets, open
// one bucket. Problems met by a step are reported in the result; only a client that cannot be
// built for the bucket's probed region fails the test. Nothing is cached or stored; the requests
// run one after another on the calling thread.
// The whole test has a time limit: when it passes, the request in flight is abandoned, its step
// fails saying what it waited for, the steps after it are skipped, and the summary says the test
// gave up (unless a step already showed that the connection works or the keys were rejected).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "model/secret_material.hpp"
#include "credentials/store.hpp"
#include "platform/awsconfig/environment.hpp"
#include "model/profile_records.hpp"

namespace ostrel::aws {

using model::Profile;
using model::SecretMaterial;

using core::Result;

enum class StepStatus { ok, denied, failed, skipped };

struct TestStep {
  std::string id;
  std::string label;
  StepStatus status = StepStatus::ok;
  std::string message;
};

struct ConnectionTestResult {
  bool ok = false;
  std::string summary;
  std::string region;
  std::optional<std::string> identityArn;
  std::optional<std::uint64_t> bucketCount;
  std::optional<std::string> bucketRegion;
  std::vector<TestStep> steps;
};

inline constexpr std::chrono::milliseconds CONNECTION_TEST_TIME_LIMIT{std::chrono::seconds(20)};

// `keys`: keys to use instead of the stored ones (borrowed). `environment`: what the AWS resolver
// reads (none: the process environment). `time_limit`: the whole test's (tests shorten it).
Result<ConnectionTestResult> run_connection_test(credentials::CredentialStore& store, const Profile& profile,
                                                 const SecretMaterial* keys, const std::optional<std::string>& bucket,
                                                 std::optional<awsconfig::Environment> environment = std::nullopt,
                                                 std::chrono::milliseconds time_limit = CONNECTION_TEST_TIME_LIMIT);

std::string_view step_status_name(StepStatus s) noexcept;
Json connection_test_result_json(const ConnectionTestResult& r);
Json connection_test_result_shape();

}  // namespace ostrel::aws
