/*
 * Tests one profile's connection and turns the outcome into JSON. run_connection_test starts a
 * TestDeadline, then drives a TestRun through credentials, identity, bucket listing and opening
 * one bucket. The requests share the deadline's stop token, and the steps leave what they learned
 * in TestRun's flags and result. Credentials must load first, because the later steps use the
 * configuration and client they yield, and a failure there is the whole answer. After that a
 * failed step does not keep the next from running, and verdict reads the flags last to choose the
 * summary.
 */
#include "aws/connection.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>

#include <fmt/format.h>

#include "aws/client.hpp"
#include "aws/errors.hpp"
#include "core/redact.hpp"
#include "core/unicode.hpp"
#include "credentials/provider.hpp"
#include "platform/awsconfig/config.hpp"
#include "platform/runtime/timer.hpp"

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

// Starts with a space because load_credentials appends it straight to the error text.
constexpr std::string_view kSsoHint = " If this is an SSO profile, run `aws sso login --profile <name>` first.";

// True when the sign-in can rest on an SSO session: an AWS CLI profile, SSO itself, or a role
// assumed from a CLI profile. A role with another kind of source gets no hint.
bool wants_sso_hint(const AuthConfig& auth) {
  if (std::holds_alternative<AuthConfig::AwsCliProfile>(auth.kind) || std::holds_alternative<AuthConfig::Sso>(auth.kind))
    return true;
  if (const auto* role = std::get_if<AuthConfig::AssumeRole>(&auth.kind))
    return std::holds_alternative<AssumeRoleSource::AwsCliProfile>(role->source.kind);
  return false;
}

// The test's time limit, counted from its start: once it passes, the stop token abandons the
// request in flight and every request after it.
class TestDeadline {
 public:
  explicit TestDeadline(std::chrono::milliseconds limit) : limit_(limit) {
    // The timer holds its own reference to the stop source instead of `this`, so it may fire after
    // the test has ended and this object is gone. The steady clock keeps a change of the system
    // time from moving the limit.
    run_at(std::chrono::steady_clock::now() + limit, [source = source_] { source->request_stop(); });
  }
  std::stop_token token() const { return source_->get_token(); }
  // Reads the stop source rather than the clock, so the limit counts as passed exactly when
  // requests are being abandoned.
  bool passed() const { return source_->stop_requested(); }
  // "No answer within 20 seconds while waiting for {what}."
  std::string no_answer(std::string_view what) const {
    return fmt::format("No answer within {} while waiting for {}.", limit_text(), what);
  }
  std::string gave_up(std::string_view what) const {
    return fmt::format("The test gave up after {} waiting for {}.", limit_text(), what);
  }

 private:
  // Whole seconds are written as seconds and other limits in milliseconds: 1000 gives "1 second",
  // 20000 gives "20 seconds", 1500 gives "1500 ms".
  std::string limit_text() const {
    const auto ms = limit_.count();
    if (ms % 1000 != 0) return fmt::format("{} ms", ms);
    return fmt::format("{} second{}", ms / 1000, ms == 1000 ? "" : "s");
  }
  std::chrono::milliseconds limit_;
  std::shared_ptr<std::stop_source> source_ = std::make_shared<std::stop_source>();
};

constexpr std::string_view kNotRun = "Not run: the test ran out of time.";
// These phrases end the sentences of no_answer and gave_up. TestRun keeps a view of one in
// waited_for_, so they must stay string constants that outlive the run.
constexpr std::string_view kWaitCredentials = "the credentials to load";
constexpr std::string_view kWaitIdentity = "STS to verify the identity";
constexpr std::string_view kWaitBuckets = "the storage endpoint to list the buckets";
constexpr std::string_view kWaitBucket = "the storage endpoint to open the bucket";

std::string utc_minutes(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down, so the time shown is never later than the real expiry: 07:09:59 is shown as
  // 07:09.
  const auto mins = floor<minutes>(t);
  const auto day = floor<days>(mins);
  const year_month_day ymd{day};
  const hh_mm_ss<minutes> hm{mins - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hm.hours().count(),
                     hm.minutes().count());
}

// Builds a complete result with a single failed step. The message goes to that step and the
// summary to the result as a whole; some callers pass the same text for both.
ConnectionTestResult credentials_failed(std::string message, std::string summary, std::string region) {
  ConnectionTestResult r;
  r.ok = false;
  r.summary = std::move(summary);
  r.region = std::move(region);
  r.steps.push_back({"credentials", "Load credentials", StepStatus::failed, std::move(message)});
  return r;
}

// The bucket to open: the one given (trimmed), else the profile's default bucket.
std::optional<std::string> bucket_to_open(const Profile& profile, const std::optional<std::string>& bucket_arg) {
  // A bucket argument of nothing but whitespace counts as not given and falls through to the
  // default bucket. "  photos " opens "photos"; the profile's default is used as stored, without
  // trimming.
  if (bucket_arg) {
    std::string t(trim_unicode_whitespace(*bucket_arg));
    if (!t.empty()) return t;
  }
  if (profile.default_bucket && !profile.default_bucket->empty()) return profile.default_bucket;
  return std::nullopt;
}

// The configuration, region and client the steps after the credentials use, and the message of
// the credentials step.
struct LoadedCredentials {
  // Kept beside the client because open_bucket may have to build a second client from it for
  // another region.
  AwsConfig config;
  std::string region;
  std::shared_ptr<const s3::S3Client> client;
  std::string message;
};

// The steps after the credentials, in order, sharing the deadline and what they found.
class TestRun {
 public:
  explicit TestRun(const TestDeadline& deadline) : deadline_(deadline) {}

  // Whether the time has passed; the first step that finds it so is the one that waited.
  bool out_of_time(std::string_view what) {
    // Steps ask this only after a request has failed, so an answer that arrived just before the
    // limit still counts as a success. waited_for_ is set once and later calls leave it alone,
    // which keeps the first step that ran out in the summary.
    if (!deadline_.passed()) return false;
    if (!waited_for_) waited_for_ = what;
    return true;
  }

  // 2. Credentials: a failure is the whole result.
  std::expected<LoadedCredentials, ConnectionTestResult> load_credentials(
      CredentialStore& store, const Profile& profile, const SecretMaterial* keys,
      std::optional<awsconfig::Environment> environment) {
    auto loaded = load_profile_aws_config(store, profile, keys, std::move(environment));
    if (!loaded) {
      // There is no configuration to take a region from yet, so the result shows the profile's own
      // region, or an empty one.
      return std::unexpected(
          credentials_failed(loaded.error().message, loaded.error().message, profile.region.value_or("")));
    }
    LoadedCredentials out{std::move(*loaded), {}, {}, {}};
    out.region = config_region(out.config);
    // Building the client sends nothing, so an endpoint that fails validation is reported before
    // any time is spent waiting for credentials.
    auto client_built = build_s3_client(out.config, profile, out.region);
    if (!client_built) {
      return std::unexpected(credentials_failed(client_built.error().message, client_built.error().message,
                                                profile.region.value_or("")));
    }
    out.client = *client_built;
    if (!out.config.credentials) {
      return std::unexpected(
          credentials_failed("No credentials provider is configured.", "Credentials could not be loaded.", out.region));
    }
    // The credentials are fetched here, ahead of the first AWS request, so that a failure is shown
    // under this step and not as a failed identity check or listing.
    auto creds = out.config.credentials->provide(deadline_.token());
    if (!creds) {
      // The deadline is checked before the error is read, because an abandoned request fails with
      // an error that says nothing useful about the credentials.
      if (out_of_time(kWaitCredentials)) {
        return std::unexpected(
            credentials_failed(deadline_.no_answer(kWaitCredentials), "Credentials could not be loaded.", out.region));
      }
      // The whole chain of causes goes into a message the user sees, so secrets are removed from
      // it first. The SSO hint is added only when the profile can use SSO and the error is about
      // single sign-on.
      std::string message = redact_secrets(error_chain_text(creds.error().text, creds.error().causes));
      if (wants_sso_hint(profile.auth) && about_single_sign_on(creds.error().text, creds.error().causes))
        message += kSsoHint;
      return std::unexpected(credentials_failed(std::move(message), "Credentials could not be loaded.", out.region));
    }
    out.message = "Credentials loaded.";
    if (creds->expiration) out.message += " Valid until " + utc_minutes(*creds->expiration) + ".";
    return out;
  }

  // 3. Identity.
  void verify_identity(const AwsConfig& config, const Profile& profile) {
    // A custom endpoint need not belong to AWS, so asking AWS STS about its keys would prove
    // nothing.
    if (profile.endpoint) {
      result.steps.push_back({"identity", "Verify identity (STS)", StepStatus::skipped, "Skipped for custom endpoints."});
    } else if (auto who = awsconfig::get_caller_identity(config, deadline_.token())) {
      result.identityArn = who->arn;
      result.steps.push_back({"identity", "Verify identity (STS)", StepStatus::ok,
                              fmt::format("Signed in as {}.", who->arn.value_or("unknown"))});
    } else if (out_of_time(kWaitIdentity)) {
      no_answer("identity", "Verify identity (STS)", kWaitIdentity);
    } else {
      const AppError e = classify_sdk_error(who.error());
      // Only remembered here: the listing still runs, but verdict puts a rejection before
      // everything else, so the test cannot end as a success.
      if (is_credential_rejection(e)) rejected_ = true;
      result.steps.push_back({"identity", "Verify identity (STS)",
                              e.code == ErrorCode::AccessDenied ? StepStatus::denied : StepStatus::failed, e.message});
    }
  }

  // 4. List buckets.
  void list_buckets(const s3::S3Client& client) {
    // Set only when the identity step ran out of time, since a timeout while loading credentials
    // has already ended the test.
    if (waited_for_) {
      not_run("list-buckets", "List buckets");
    } else if (auto listing = client.list_buckets({}, deadline_.token())) {
      const std::size_t n = listing->buckets.size();
      result.bucketCount = n;
      listed_ = true;
      result.steps.push_back({"list-buckets", "List buckets", StepStatus::ok,
                              fmt::format("{} bucket{} visible.", n, n == 1 ? "" : "s")});
    } else if (out_of_time(kWaitBuckets)) {
      no_answer("list-buckets", "List buckets", kWaitBuckets);
    } else {
      const AppError e = classify_listing_error(listing.error(), client.config().region);
      // Keys limited to certain buckets are often refused the account-wide listing, so this is
      // shown as denied with a reassuring text, and opening a bucket can still make the test
      // succeed.
      if (e.code == ErrorCode::AccessDenied) {
        result.steps.push_back({"list-buckets", "List buckets", StepStatus::denied,
                                "Not permitted. That's fine if this connection is limited to specific buckets."});
      } else {
        result.steps.push_back({"list-buckets", "List buckets", StepStatus::failed, e.message});
      }
    }
  }

  // 5. Open the bucket, through a client of the bucket's region when it has another.
  Status open_bucket(const LoadedCredentials& loaded, const Profile& profile, const std::optional<std::string>& bucket) {
    if (!bucket) {
      result.steps.push_back({"bucket", "Open a bucket", StepStatus::skipped, "No bucket specified."});
      return {};
    }
    const std::string label = fmt::format("Open bucket \"{}\"", *bucket);
    if (waited_for_) {
      not_run("bucket", label);
      return {};
    }
    std::shared_ptr<const s3::S3Client> client = loaded.client;
    // With an endpoint or a fixed region the client's region is settled, so no probe is sent.
    if (!profile.endpoint && !profile.options.fixed_region) {
      // A probe that learns nothing, also because the time ran out, leaves the base client in
      // place. The listing below then fails by itself and reports the reason.
      if (auto found = probe_bucket_region(*client, *bucket, deadline_.token())) {
        result.bucketRegion = *found;
        // An error here leaves the function through TRY and becomes the error of the whole test,
        // in place of a failed step.
        if (*found != loaded.region) client = TRY(build_s3_client(loaded.config, profile, *found));
      }
    }
    s3::ListObjectsV2Request req;
    req.bucket = *bucket;
    // One key is enough to show that listing is allowed.
    req.max_keys = 1;
    // Listing under the default prefix lets keys pass that are permitted to list only that part of
    // the bucket.
    if (profile.default_prefix && !profile.default_prefix->empty()) req.prefix = *profile.default_prefix;
    if (auto objects = client->list_objects_v2(req, deadline_.token())) {
      opened_ = true;
      result.steps.push_back({"bucket", label, StepStatus::ok, "Objects can be listed."});
    } else if (out_of_time(kWaitBucket)) {
      no_answer("bucket", label, kWaitBucket);
    } else if (const AppError e = classify_sdk_error(objects.error()); e.code != ErrorCode::AccessDenied) {
      // `e` stays in scope for the branches that follow. A refused listing goes on to HeadBucket,
      // and if that fails too, the step shows the message of the refused listing.
      result.steps.push_back({"bucket", label, StepStatus::failed, e.message});
    } else if (client->head_bucket(*bucket, deadline_.token())) {
      opened_ = true;
      result.steps.push_back(
          {"bucket", label, StepStatus::ok, "The bucket is reachable, but listing objects is not permitted."});
    } else if (out_of_time(kWaitBucket)) {
      no_answer("bucket", label, kWaitBucket);
    } else {
      result.steps.push_back({"bucket", label, StepStatus::denied, e.message});
    }
    return {};
  }

  // 6. Verdict.
  void verdict(bool bucket_given) {
    // The order decides the result. A rejection wins over all else; a listing or an opened bucket
    // wins over a timeout, so a test that listed buckets and then ran out of time opening one
    // still says "Connection works.". The branches that do not set ok leave it false.
    if (rejected_) {
      result.summary = "The credentials were rejected.";
    } else if (listed_) {
      result.ok = true;
      result.summary = "Connection works.";
    } else if (opened_) {
      result.ok = true;
      result.summary = "Connection works for the specified bucket.";
    } else if (waited_for_) {
      result.summary = deadline_.gave_up(*waited_for_);
    } else if (bucket_given) {
      result.summary = "Could not access the bucket.";
    } else {
      result.summary = "Could not list buckets. Enter a bucket you have access to and test again.";
    }
  }

  ConnectionTestResult result;

 private:
  // A step the time ran out before, and one that ran out of time itself.
  void not_run(std::string id, std::string label) {
    result.steps.push_back({std::move(id), std::move(label), StepStatus::skipped, std::string(kNotRun)});
  }
  void no_answer(std::string id, std::string label, std::string_view what) {
    result.steps.push_back({std::move(id), std::move(label), StepStatus::failed, deadline_.no_answer(what)});
  }

  // Borrowed: the deadline must outlive the run, so run_connection_test declares it first.
  const TestDeadline& deadline_;
  // What the step that ran out of time waited for; none while the time lasts.
  std::optional<std::string_view> waited_for_;
  bool rejected_ = false, listed_ = false, opened_ = false;
};

}  // namespace

// These words are the ones connection_test_result_shape lists for a step's status, so a new status
// has to be added in both places. The last return answers a value outside the enumeration.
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
                                                 std::optional<awsconfig::Environment> environment,
                                                 std::chrono::milliseconds time_limit) {
  // The time starts here, so loading the configuration and the credentials counts towards the
  // limit.
  const TestDeadline deadline(time_limit);
  TestRun run(deadline);
  const std::optional<std::string> bucket = bucket_to_open(profile, bucket_arg);  // 1.
  auto loaded = run.load_credentials(store, profile, keys, std::move(environment));
  // The error held here is a finished ConnectionTestResult, so it is returned as a successful
  // answer with ok false, not as an error of the call.
  if (!loaded) return std::move(loaded).error();
  run.result.region = loaded->region;
  run.result.steps.push_back({"credentials", "Load credentials", StepStatus::ok, std::move(loaded->message)});
  run.verify_identity(loaded->config, profile);
  run.list_buckets(*loaded->client);
  TRY_VOID(run.open_bucket(*loaded, profile, bucket));
  run.verdict(bucket.has_value());
  return std::move(run.result);
}

// Describes the object connection_test_result_json writes. The field names are spelled out in both
// functions and must be changed together.
Json connection_test_result_shape() {
  const Json step = shape::record("TestStep", {{"id", "string"},
                                               {"label", "string"},
                                               {"status", shape::enumeration({"ok", "denied", "failed", "skipped"})},
                                               {"message", "string"}});
  return shape::record("ConnectionTestResult", {{"ok", "boolean"},
                                                {"summary", "string"},
                                                {"region", "string"},
                                                {"identityArn", shape::nullable("string")},
                                                {"bucketCount", shape::nullable("integer")},
                                                {"bucketRegion", shape::nullable("string")},
                                                {"steps", shape::array(step)}});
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
