/*
 * Builds S3 clients from a profile and its AWS configuration, and keeps them for reuse by profile
 * and region. A request first gets a client for the configured region; if its bucket lives
 * elsewhere, a probe finds the region and a second client is made for it. One mutex guards the
 * caches, but it is released during loading, building and probing. Results are therefore checked
 * again before they are stored: invalidate_client raises a counter and drops the profile's
 * entries, which shows a running call that its data is out of date.
 */
#include "aws/client.hpp"

#include "aws/errors.hpp"
#include "model/endpoint.hpp"
#include "credentials/provider.hpp"
#include "model/profile_records.hpp"
#include "storage/db.hpp"
#include "storage/repo_profiles.hpp"

namespace ostrel::aws {

using storage::Database;
using storage::load_profile;

using model::ChecksumMode;
using model::Profile;
using model::canonical_endpoint;
using model::plain_http_allowed;

using core::fail;
using core::Result;

using credentials::load_profile_aws_config;
using credentials::kFallbackRegion;
using credentials::CredentialStore;

// An empty region counts as unset and gives the fallback.
std::string config_region(const AwsConfig& config) {
  return config.region && !config.region->empty() ? *config.region : std::string(kFallbackRegion);
}

Result<s3::ClientConfig> s3_client_config(const AwsConfig& config, const Profile& profile, const std::string& region) {
  s3::ClientConfig cfg = awsconfig::s3_client_config(config);
  // The caller's region replaces the configured one, so a single configuration can serve clients
  // for several regions.
  cfg.region = region;
  // The client reads only the serialised parse of the endpoint: a profile's (stored that way, or
  // stored before and read again here) or one the user configured in the AWS environment or
  // files, which is taken as configured (plain HTTP included).
  const bool from_profile = profile.endpoint.has_value();
  const bool allow_insecure = from_profile ? profile.options.allow_insecure_http : true;
  // The profile's endpoint takes precedence over one from the AWS configuration.
  if (from_profile) cfg.endpoint_url = *profile.endpoint;
  if (cfg.endpoint_url) cfg.endpoint_url = TRY(canonical_endpoint(*cfg.endpoint_url, allow_insecure));
  cfg.force_path_style = profile.path_style;

  s3::ChecksumMode mode = s3::ChecksumMode::when_supported;
  switch (profile.options.checksum_mode) {
    case ChecksumMode::Auto:
      // Only an endpoint set in the profile selects when_required. One that comes from the AWS
      // configuration leaves Auto at when_supported.
      mode = profile.endpoint ? s3::ChecksumMode::when_required : s3::ChecksumMode::when_supported;
      break;
    case ChecksumMode::WhenSupported: mode = s3::ChecksumMode::when_supported; break;
    case ChecksumMode::WhenRequired: mode = s3::ChecksumMode::when_required; break;
  }
  cfg.request_checksum = mode;
  cfg.response_checksum = mode;

  // A stored 0 is raised to 1, so at least one attempt is made; the connect timeout below gets the
  // same lower limit, in seconds.
  cfg.max_attempts = std::max<unsigned>(1, profile.options.max_attempts);
  cfg.initial_backoff = std::chrono::seconds(1);
  cfg.max_backoff = std::chrono::seconds(20);
  cfg.transport.connect_timeout = std::chrono::seconds(std::max<unsigned>(1, profile.options.connect_timeout_secs));
  if (cfg.endpoint_url) {
    const std::string_view scheme = std::string_view(*cfg.endpoint_url).substr(0, cfg.endpoint_url->find(':'));
    cfg.transport.allow_http = plain_http_allowed(scheme, allow_insecure);
  }
  return cfg;
}

Result<std::shared_ptr<const s3::S3Client>> build_s3_client(const AwsConfig& config, const Profile& profile,
                                                             const std::string& region) {
  auto client = s3::S3Client::create(TRY(s3_client_config(config, profile, region)));
  if (!client) return fail(classify_sdk_error(client.error()));
  return std::shared_ptr<const s3::S3Client>(std::move(*client));
}

// Finds a bucket's region with a HEAD request. S3 can name the region in a header even when it
// refuses the request, so a failure that carries a response still counts as answered, with or
// without a region. Other failures give answered = false, which tells get_client not to remember
// the result.
RegionProbe probe_bucket_region_detailed(const s3::S3Client& client, const std::string& bucket,
                                         std::stop_token stop) {
  auto r = client.head_bucket(bucket, stop);
  if (r) return {r->bucket_region ? r->bucket_region : bucket_region_header(r->headers), true};
  const s3::Failure& f = r.error();
  if (f.kind == s3::FailureKind::service || f.kind == s3::FailureKind::response) {
    return {bucket_region_header(f.headers), true};
  }
  return {std::nullopt, false};
}

std::optional<std::string> probe_bucket_region(const s3::S3Client& client, const std::string& bucket,
                                               std::stop_token stop) {
  return probe_bucket_region_detailed(client, bucket, stop).region;
}

ClientRegistry::ClientRegistry(ProfileSource profiles, ConfigSource configs)
    : profiles_(std::move(profiles)), load_config_(std::move(configs)) {}

ClientRegistry::ClientRegistry(std::shared_ptr<Database> db, std::shared_ptr<CredentialStore> credentials)
    : ClientRegistry(
          [db](const Uuid& id) -> Result<Profile> {
            // The database lock lasts only for this load. The captured shared pointers keep the
            // database and the credential store alive as long as the registry's sources.
            auto lock = db->lock();
            return load_profile(lock.conn(), id);
          },
          [credentials](const Profile& p) -> Result<SharedAwsConfig> {
            auto cfg = load_profile_aws_config(*credentials, p, nullptr);
            if (!cfg) return fail(std::move(cfg.error()));
            return SharedAwsConfig(std::make_shared<const AwsConfig>(std::move(*cfg)));
          }) {}

ClientRegistry::~ClientRegistry() = default;

std::shared_ptr<ClientRegistry> new_client_registry(std::shared_ptr<Database> db,
                                                    std::shared_ptr<CredentialStore> credentials) {
  return std::make_shared<ClientRegistry>(std::move(db), std::move(credentials));
}

// Returns the profile's configuration, loading it at most once at a time for callers with a
// current epoch: the first one builds and the others wait for its result. `epoch` must be the
// invalidation count read no later than the profile itself, or an edit in between would go
// unnoticed.
Result<SharedAwsConfig> ClientRegistry::shared_config(const Profile& profile, std::uint64_t epoch) {
  std::shared_ptr<Build> build;
  bool builder = false;
  bool stale = false;
  {
    std::lock_guard lock(mutex_);
    // A profile read before an invalidation may be the one before an edit: it neither takes the
    // stored configuration (of the edited profile) nor starts or joins the shared build.
    stale = invalidations_ != epoch;
    if (!stale) {
      if (auto it = configs_.find(profile.id); it != configs_.end()) return it->second;
      // Indexing creates an empty slot when there is none. Whoever finds it empty becomes the
      // builder, and later callers join the same build.
      auto& slot = builds_[profile.id];
      if (!slot) {
        slot = std::make_shared<Build>();
        builder = true;
      }
      build = slot;
    }
  }
  // Loaded for this caller alone, outside the lock, and not stored.
  if (stale) return load_config_(profile);
  if (!builder) {
    std::unique_lock lock(build->m);
    // The predicate covers a builder that finished before this wait began, as well as spurious
    // wake-ups.
    build->cv.wait(lock, [&] { return build->done; });
    return *build->result;
  }

  // Runs without mutex_, so a slow load does not block other profiles.
  Result<SharedAwsConfig> built = load_config_(profile);
  {
    std::lock_guard lock(mutex_);
    // Stored only while this build is still the profile's current one: invalidate_client removes
    // it, so a configuration built before an edit is never stored after it.
    if (auto it = builds_.find(profile.id); it != builds_.end() && it->second == build) {
      // The slot is removed after a failure too, so an error reaches those already waiting but the
      // next call loads again.
      builds_.erase(it);
      if (built) configs_[profile.id] = *built;
    }
  }
  {
    // The result and the flag are set under the build's own mutex, so a waiter cannot miss the
    // change between its test and its sleep.
    std::lock_guard lock(build->m);
    build->result = built;
    build->done = true;
  }
  build->cv.notify_all();
  return built;
}

Result<std::shared_ptr<const s3::S3Client>> ClientRegistry::cached_client(const Profile& profile,
                                                                           const SharedAwsConfig& config,
                                                                           const std::string& region) {
  ClientKey key{profile.id, region};
  {
    std::lock_guard lock(mutex_);
    if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  }
  // Built outside the lock, so two callers may both build a client for the same key; the insertion
  // below settles which one is kept.
  auto built = build_s3_client(*config, profile, region);
  if (!built) return fail(std::move(built.error()));
  std::lock_guard lock(mutex_);
  // A client of a configuration that was dropped meanwhile is answered, not kept.
  auto current = configs_.find(profile.id);
  // Compares pointers, not contents: a configuration loaded again after an edit is a different
  // object even if its values are equal.
  if (current == configs_.end() || current->second != config) return *built;
  // Another caller may have stored one meanwhile: every user shares the first.
  auto [it, inserted] = clients_.try_emplace(std::move(key), *built);
  return it->second;
}

std::shared_ptr<const Profile> ClientRegistry::cached_profile(const Uuid& profile_id, std::uint64_t& epoch) {
  std::lock_guard lock(mutex_);
  // Read under the same lock as the lookup, so an invalidation that comes later shows up as a
  // changed count.
  epoch = invalidations_;
  auto it = profiles_cache_.find(profile_id);
  return it == profiles_cache_.end() ? nullptr : it->second;
}

Result<S3Handle> ClientRegistry::base_client(const Uuid& profile_id) {
  std::uint64_t epoch = 0;
  return base_handle(profile_id, epoch);
}

// Gathers the profile, its configuration and the client for the configured region, and hands
// `epoch` back so that get_client can continue from the same point in time.
Result<S3Handle> ClientRegistry::base_handle(const Uuid& profile_id, std::uint64_t& epoch) {
  std::shared_ptr<const Profile> profile = cached_profile(profile_id, epoch);
  if (!profile) {
    auto loaded = profiles_(profile_id);
    if (!loaded) return fail(std::move(loaded.error()));
    profile = std::make_shared<const Profile>(std::move(*loaded));
    std::lock_guard lock(mutex_);
    // A profile read before an edit or a removal is never kept after it.
    if (invalidations_ == epoch) profiles_cache_[profile_id] = profile;
  }
  auto config = shared_config(*profile, epoch);
  if (!config) return fail(std::move(config.error()));
  std::string region = config_region(**config);
  auto client = cached_client(*profile, *config, region);
  if (!client) return fail(std::move(client.error()));
  return S3Handle{std::move(region), std::move(*client), std::move(profile)};
}

Result<S3Handle> ClientRegistry::get_client(const Uuid& profile_id, const std::string& bucket) {
  std::uint64_t epoch = 0;
  auto base = base_handle(profile_id, epoch);
  if (!base) return base;
  const Profile& profile = *base->profile;
  // With an endpoint of its own or a fixed region, one client serves all the profile's buckets,
  // and no probe is sent.
  if (profile.endpoint || profile.options.fixed_region) return base;

  const ClientKey key{profile_id, bucket};
  std::optional<std::string> region;
  {
    std::lock_guard lock(mutex_);
    if (auto it = bucket_regions_.find(key); it != bucket_regions_.end()) region = it->second;
  }
  if (!region) {
    RegionProbe probe = probe_bucket_region_detailed(*base->client, bucket);
    // Without a region in the answer, the configured one is assumed.
    region = probe.region.value_or(base->region);
    // Only an answer is remembered: a probe that got none is tried again on the next call.
    // Nor one made with a client that was dropped meanwhile (the profile was edited).
    if (probe.answered) {
      std::lock_guard lock(mutex_);
      auto current = clients_.find(ClientKey{profile_id, base->region});
      // The same client object must still be stored; an edit during the probe would have removed
      // or replaced it.
      if (current != clients_.end() && current->second == base->client) bucket_regions_[key] = *region;
    }
  }
  if (*region == base->region) return base;

  // Reuses the epoch of the base handle. If the profile was edited since, the configuration is
  // loaded for the profile held here and not taken from the newer cache entry.
  auto config = shared_config(profile, epoch);
  if (!config) return fail(std::move(config.error()));
  auto client = cached_client(profile, *config, *region);
  if (!client) return fail(std::move(client.error()));
  return S3Handle{std::move(*region), std::move(*client), std::move(base->profile)};
}

// Drops everything kept for a profile in one locked step. Handles already given out keep working,
// because they share ownership of their client and profile.
void ClientRegistry::invalidate_client(const Uuid& profile_id) {
  std::lock_guard lock(mutex_);
  // The counter is shared by all profiles. If it goes from 4 to 5, a call that began at 4 for
  // another profile also skips the shared configuration and stores no profile, which costs an
  // extra load but never keeps old data.
  ++invalidations_;
  profiles_cache_.erase(profile_id);
  configs_.erase(profile_id);
  // A build still running is discarded: its callers get its answer, the cache never does.
  builds_.erase(profile_id);
  // Clients and bucket regions have a second key part, so all entries must be searched for this
  // profile.
  std::erase_if(clients_, [&](const auto& kv) { return kv.first.profile == profile_id; });
  std::erase_if(bucket_regions_, [&](const auto& kv) { return kv.first.profile == profile_id; });
}

std::vector<Uuid> ClientRegistry::active_profile_ids() {
  std::lock_guard lock(mutex_);
  std::vector<Uuid> ids;
  ids.reserve(configs_.size());
  // A profile is listed while its configuration is stored, that is, from a successful load until
  // its next invalidation.
  for (const auto& [id, cfg] : configs_) ids.push_back(id);
  return ids;
}

}  // namespace ostrel::aws
