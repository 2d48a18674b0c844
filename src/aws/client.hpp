// The S3 client registry: one shared S3 client per (profile, region), built from the profile's
// AWS configuration, with the region of each bucket found once per profile.
//
// Threads: every member may be called from any number of threads at once. Calls block the
// calling thread (run them on the runtime's workers). A profile's configuration is built with no
// registry lock held: the first caller builds it, and later callers for the same profile wait for
// that build (on their own thread, holding nothing), so concurrent first users build it once and
// a slow build (a keyring prompt) never delays another profile, invalidate_client or
// active_profile_ids. invalidate_client discards a build already running: its configuration, and
// any client built from a configuration that is no longer current, is answered to its callers but
// never stored; so is a configuration built from a profile read before an invalidation. The
// registry's one lock is held only for lookups, insertions and removals; the
// database lock is released before it is taken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aws/registry_hooks.hpp"
#include "core/error.hpp"
#include "platform/base/uuid.hpp"
#include "platform/s3/client.hpp"

namespace ostrel {

namespace awsconfig {
struct AwsConfig;          // platform/awsconfig/config.hpp
}
using AwsConfig = awsconfig::AwsConfig;
namespace model {
struct Profile;            // model/profile_records.hpp
}
namespace storage {
class Database;            // storage/db.hpp
}
namespace credentials {
class CredentialStore;     // credentials/store.hpp
}

}  // namespace ostrel

namespace ostrel::aws {

using core::Result;
using model::Profile;

// The AWS configuration built for one profile; shared by every client built from it.
using SharedAwsConfig = std::shared_ptr<const AwsConfig>;

// What base_client and get_client answer.
struct S3Handle {
  std::string region;                          // the region the client signs for
  std::shared_ptr<const s3::S3Client> client;  // shared with every user of (profile, region)
  std::shared_ptr<const Profile> profile;      // as loaded for this call
};

// Installed as the ClientRegistryHooks of the profile commands at start-up
// (set_client_registry_hooks(registry)).
class ClientRegistry final : public ClientRegistryHooks {
 public:
  // Where profiles and their configurations come from (the database and load_profile_aws_config
  // in the program; tests give their own).
  using ProfileSource = std::function<Result<Profile>(const Uuid& id)>;
  using ConfigSource = std::function<Result<SharedAwsConfig>(const Profile& profile)>;

  ClientRegistry(std::shared_ptr<storage::Database> db, std::shared_ptr<credentials::CredentialStore> credentials);
  ClientRegistry(ProfileSource profiles, ConfigSource configs);
  ~ClientRegistry() override;
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // The client for the profile's base region (its configuration's region, else "us-east-1").
  Result<S3Handle> base_client(const Uuid& profile_id);
  // The client for the region the bucket lives in. Profiles with an endpoint or a fixed region
  // always get the base client and no request is sent.
  Result<S3Handle> get_client(const Uuid& profile_id, const std::string& bucket);
  // Drops the profile as read, its configuration, clients and bucket regions (call it after every
  // edit or removal of the profile).
  void invalidate_client(const Uuid& profile_id) override;
  // Profiles with a cached configuration, in no particular order.
  std::vector<Uuid> active_profile_ids() override;

 private:
  struct ClientKey {
    Uuid profile;
    std::string name;  // region or bucket
    bool operator==(const ClientKey&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const ClientKey& k) const noexcept {
      return std::hash<Uuid>{}(k.profile) ^ (std::hash<std::string>{}(k.name) * 1099511628211ull);
    }
  };

  // One configuration build in progress; its waiters take the result when done.
  struct Build {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<Result<SharedAwsConfig>> result;
  };

  // The profile as last read, and the invalidation count at the time of the read (epoch).
  std::shared_ptr<const Profile> cached_profile(const Uuid& profile_id, std::uint64_t& epoch);
  // base_client, with the invalidation count at the time its profile was read.
  Result<S3Handle> base_handle(const Uuid& profile_id, std::uint64_t& epoch);
  // The profile's configuration: the stored one, or one built now (once for concurrent callers).
  // A profile read at an epoch that is no longer current (an invalidation came between) gets a
  // configuration built for it alone, answered and never stored.
  Result<SharedAwsConfig> shared_config(const Profile& profile, std::uint64_t epoch);
  // The shared client of (profile, region); one built from a configuration that is not the stored
  // one is answered, not kept.
  Result<std::shared_ptr<const s3::S3Client>> cached_client(const Profile& profile, const SharedAwsConfig& config,
                                                             const std::string& region);

  ProfileSource profiles_;
  ConfigSource load_config_;
  std::mutex mutex_;  // over the maps and the count; never held across a build or a request
  // Profiles are read from their source once and kept until invalidate_client: every transfer
  // asks for its client, and a read is a database transaction and a JSON parse.
  std::unordered_map<Uuid, std::shared_ptr<const Profile>> profiles_cache_;
  std::uint64_t invalidations_ = 0;
  std::unordered_map<Uuid, SharedAwsConfig> configs_;
  std::unordered_map<Uuid, std::shared_ptr<Build>> builds_;
  std::unordered_map<ClientKey, std::shared_ptr<const s3::S3Client>, KeyHash> clients_;
  std::unordered_map<ClientKey, std::string, KeyHash> bucket_regions_;
};

std::shared_ptr<ClientRegistry> new_client_registry(std::shared_ptr<storage::Database> db,
                                                    std::shared_ptr<credentials::CredentialStore> credentials);

// The region of a profile's configuration, or "us-east-1" when it has none.
std::string config_region(const AwsConfig& config);

// A new S3 client for the region with the profile's endpoint and connection options applied.
// Fails only when the profile's endpoint does not pass validate_endpoint. Sends nothing.
Result<std::shared_ptr<const s3::S3Client>> build_s3_client(const AwsConfig& config, const Profile& profile,
                                                             const std::string& region);
// The client settings build_s3_client applies (exposed for tests).
Result<s3::ClientConfig> s3_client_config(const AwsConfig& config, const Profile& profile, const std::string& region);

// What a HeadBucket probe learned: the bucket's region when the answer named one; `answered` is
// false when no answer arrived at all (not sent, timed out, connection failed).
struct RegionProbe {
  std::optional<std::string> region;
  bool answered = false;
};
RegionProbe probe_bucket_region_detailed(const s3::S3Client& client, const std::string& bucket,
                                         std::stop_token stop = {});
// The bucket's region from HeadBucket (its answer, or the x-amz-bucket-region of the error
// response), or none. Never fails; a stop abandons the request.
std::optional<std::string> probe_bucket_region(const s3::S3Client& client, const std::string& bucket,
                                               std::stop_token stop = {});

}  // namespace ostrel::aws
