#include "aws/connection.hpp"

#include <chrono>

#include <fmt/format.h>

#include "aws/client.hpp"
#include "aws/errors.hpp"
#include "core/redact.hpp"
#include "core/unicode.hpp"
#include "credentials/provider.hpp"
#include "platform/awsconfig/shared_config.hpp"

namespace ostrel::aws {

using model::AssumeRoleSource;
using model::AuthConfig;
using model::Profile;
using model::SecretMaterial;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::redact_secrets;
using core::Result;
using core::trim_unicode_whitespace;

using credentials::load_profile_aws_config;
using credentials::CredentialStore;

namespace {

constexpr std::string_view kSsoHint = " If this is an SSO profile, run `aws sso login --profile <name>` first.";

bool wants_sso_hint(const AuthConfig& auth) {
  if (std::holds_alternative<AuthConfig::AwsCliProfile>(auth.kind) || std::holds_alternative<AuthConfig::Sso>(auth.kind))
    return true;
  if (const auto* role = std::get_if<AuthConfig::AssumeRole>(&auth.kind))
    return std::holds_alternative<AssumeRoleSource::AwsCliProfile>(role->source.kind);
  return false;
}

// An AWS CLI file over the size bound: signing in cannot help, so the SSO hint is left off.
bool is_file_size_refusal(const s3::CredentialsError& e) {
  const auto refusal = [](std::string_view t) {
    return t == awsconfig::kConfigFileTooLarge || t == awsconfig::kCredentialsFileTooLarge;
  };
  if (refusal(e.text)) return true;
  for (const std::string& c : e.causes)
    if (refusal(c)) return true;
  return false;
}

std::string utc_minutes(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto mins = floor<minutes>(t);
  const auto day = floor<days>(mins);
  const year_month_day ymd{day};
  const hh_mm_ss<minutes> hm{mins - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hm.hours().count(),
                     hm.minutes().count());
}

ConnectionTestResult credentials_failed(std::string message, std::string summary, std::string region) {
  ConnectionTestResult r;
  r.ok = false;
  r.summary = std::move(summary);
  r.region = std::move(region);
  r.steps.push_back({"credentials", "Load credentials", StepStatus::failed, std::move(message)});
  return r;
}

}  // namespace

std::string_view step_status_name(StepStatus s) noexcept {
  switch (s) {
    case StepStatus::ok: return "ok";
    case StepStatus::denied: return "denied";
    case StepStatus::failed: return "failed";
    case StepStatus::skipped: return "skipped";
  }
  return "failed";
}

Result<ConnectionTestResult> run_connection_test(CredentialStore& store, const Profile& profile,
                                                 const SecretMaterial* keys, const std::optional<std::string>& bucket_arg,
                                                 std::optional<awsconfig::Environment> environment) {
  // 1. The bucket to open.
  std::optional<std::string> bucket;
  if (bucket_arg) {
    std::string t(trim_unicode_whitespace(*bucket_arg));
    if (!t.empty()) bucket = std::move(t);
  }
  if (!bucket && profile.default_bucket && !profile.default_bucket->empty()) bucket = profile.default_bucket;

  // 2. Credentials.
  auto loaded = load_profile_aws_config(store, profile, keys, std::move(environment));
  if (!loaded) {
    return credentials_failed(loaded.error().message, loaded.error().message, profile.region.value_or(""));
  }
  const AwsConfig& config = *loaded;
  const std::string region = config_region(config);
  auto client_built = build_s3_client(config, profile, region);
  if (!client_built) {
    return credentials_failed(client_built.error().message, client_built.error().message, profile.region.value_or(""));
  }
  std::shared_ptr<const s3::S3Client> client = *client_built;
  if (!config.credentials) {
    return credentials_failed("No credentials provider is configured.", "Credentials could not be loaded.", region);
  }
  auto creds = config.credentials->provide({});
  if (!creds) {
    std::string message = redact_secrets(error_chain_text(creds.error().text, creds.error().causes));
    if (wants_sso_hint(profile.auth) && !is_file_size_refusal(creds.error())) message += kSsoHint;
    return credentials_failed(std::move(message), "Credentials could not be loaded.", region);
  }

  ConnectionTestResult result;
  result.region = region;
  std::string loaded_message = "Credentials loaded.";
  if (creds->expiration) loaded_message += " Valid until " + utc_minutes(*creds->expiration) + ".";
  result.steps.push_back({"credentials", "Load credentials", StepStatus::ok, std::move(loaded_message)});

  bool rejected = false, listed = false, opened = false;

  // 3. Identity.
  if (profile.endpoint) {
    result.steps.push_back({"identity", "Verify identity (STS)", StepStatus::skipped, "Skipped for custom endpoints."});
  } else {
    auto who = awsconfig::get_caller_identity(config, {});
    if (who) {
      result.identityArn = who->arn;
      result.steps.push_back({"identity", "Verify identity (STS)", StepStatus::ok,
                              fmt::format("Signed in as {}.", who->arn.value_or("unknown"))});
    } else {
      const AppError e = classify_sdk_error(who.error());
      if (is_credential_rejection(e)) rejected = true;
      result.steps.push_back({"identity", "Verify identity (STS)",
                              e.code == ErrorCode::AccessDenied ? StepStatus::denied : StepStatus::failed, e.message});
    }
  }

  // 4. List buckets.
  if (auto listing = client->list_buckets({}, {})) {
    const std::size_t n = listing->buckets.size();
    result.bucketCount = n;
    listed = true;
    result.steps.push_back({"list-buckets", "List buckets", StepStatus::ok,
                            fmt::format("{} bucket{} visible.", n, n == 1 ? "" : "s")});
  } else {
    const AppError e = classify_listing_error(listing.error(), client->config().region);
    if (e.code == ErrorCode::AccessDenied) {
      result.steps.push_back({"list-buckets", "List buckets", StepStatus::denied,
                              "Not permitted. That's fine if this connection is limited to specific buckets."});
    } else {
      result.steps.push_back({"list-buckets", "List buckets", StepStatus::failed, e.message});
    }
  }

  // 5. Open the bucket.
  if (!bucket) {
    result.steps.push_back({"bucket", "Open a bucket", StepStatus::skipped, "No bucket specified."});
  } else {
    const std::string label = fmt::format("Open bucket \"{}\"", *bucket);
    if (!profile.endpoint && !profile.options.fixed_region) {
      if (auto found = probe_bucket_region(*client, *bucket)) {
        result.bucketRegion = *found;
        if (*found != region) {
          auto other = build_s3_client(config, profile, *found);
          if (!other) return fail(std::move(other.error()));
          client = *other;
        }
      }
    }
    s3::ListObjectsV2Request req;
    req.bucket = *bucket;
    req.max_keys = 1;
    if (profile.default_prefix && !profile.default_prefix->empty()) req.prefix = *profile.default_prefix;
    if (auto objects = client->list_objects_v2(req, {})) {
      opened = true;
      result.steps.push_back({"bucket", label, StepStatus::ok, "Objects can be listed."});
    } else {
      const AppError e = classify_sdk_error(objects.error());
      if (e.code == ErrorCode::AccessDenied) {
        if (client->head_bucket(*bucket, {})) {
          opened = true;
          result.steps.push_back(
              {"bucket", label, StepStatus::ok, "The bucket is reachable, but listing objects is not permitted."});
        } else {
          result.steps.push_back({"bucket", label, StepStatus::denied, e.message});
        }
      } else {
        result.steps.push_back({"bucket", label, StepStatus::failed, e.message});
      }
    }
  }

  // 6. Verdict.
  if (rejected) {
    result.summary = "The credentials were rejected.";
  } else if (listed) {
    result.ok = true;
    result.summary = "Connection works.";
  } else if (opened) {
    result.ok = true;
    result.summary = "Connection works for the specified bucket.";
  } else if (bucket) {
    result.summary = "Could not access the bucket.";
  } else {
    result.summary = "Could not list buckets. Enter a bucket you have access to and test again.";
  }
  return result;
}

Json connection_test_result_json(const ConnectionTestResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["summary"] = r.summary;
  j["region"] = r.region;
  j["identityArn"] = json_write(r.identityArn);
  j["bucketCount"] = json_write(r.bucketCount);
  j["bucketRegion"] = json_write(r.bucketRegion);
  Json steps = Json::array();
  for (const auto& s : r.steps) {
    Json step = Json::object();
    step["id"] = s.id;
    step["label"] = s.label;
    step["status"] = std::string(step_status_name(s.status));
    step["message"] = s.message;
    steps.push_back(std::move(step));
  }
  j["steps"] = std::move(steps);
  return j;
}

}  // namespace ostrel::aws
