/*
 * Tests a connection from what the page sends, without storing any of it. The JSON codec reads the
 * request, test_connection builds a profile in memory from the stored one, the edits or both,
 * checks typed keys against that profile, and passes the result to run_connection_test. Each step
 * returns its failure at once, so the test starts only when all the checks before it have passed.
 */
#include "commands/connection.hpp"

#include "profiles/create.hpp"
#include "profiles/validation.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/repo_profiles.hpp"

namespace ostrel::commands {

using profiles::apply_profile_input;
using profiles::new_profile;
using profiles::ProfileInput;
using profiles::trim_secret_material;
using profiles::validate_profile_input;
using profiles::validate_static_credentials;

using storage::load_profile;

using model::AuthConfig;
using model::Profile;
using model::SecretMaterial;

using core::ErrorCode;
using core::fail;
using core::json_invalid_type;
using core::new_app_error;
using core::Result;

using aws::connection_test_result_json;
using aws::ConnectionTestResult;
using aws::run_connection_test;

namespace {

// Keeps failure apart from absence: the outer expected carries the codec's message for a value it
// refuses, while the inner optional is empty both for {} and for {"bucket": null}.
template <class T>
std::expected<std::optional<T>, std::string> member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  auto r = JsonCodec<T>::read(*it);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

}  // namespace ostrel::commands

namespace ostrel {

using core::json_invalid_type;
using model::SecretMaterial;
using profiles::ProfileInput;
using commands::member;
using commands::TestConnectionArgs;

// Stops at the first member that cannot be read, so a request with both a bad profileId and a bad
// bucket reports only the profileId.
std::expected<TestConnectionArgs, std::string> JsonCodec<TestConnectionArgs>::read(const Json& v) {
  if (!v.is_object()) return std::unexpected(json_invalid_type(v, "struct TestConnectionArgs"));
  TestConnectionArgs a;
  auto id = member<Uuid>(v, "profileId");
  if (!id) return std::unexpected(std::move(id.error()));
  a.profileId = std::move(*id);
  auto input = member<ProfileInput>(v, "input");
  if (!input) return std::unexpected(std::move(input.error()));
  a.input = std::move(*input);
  auto keys = member<SecretMaterial>(v, "credentials");
  if (!keys) return std::unexpected(std::move(keys.error()));
  a.credentials = std::move(*keys);
  auto bucket = member<std::string>(v, "bucket");
  if (!bucket) return std::unexpected(std::move(bucket.error()));
  a.bucket = std::move(*bucket);
  return a;
}

}  // namespace ostrel

namespace ostrel::commands {

// Takes `args` by value so that it can move the input out and release the typed keys early. The id
// decides the base: with it, the stored profile is loaded and any input laid over it; without it,
// the input alone makes a new profile; with neither there is nothing to test, even if keys were
// given.
Result<ConnectionTestResult> test_connection(AppState& state, TestConnectionArgs args,
                                             std::optional<awsconfig::Environment> environment) {
  if (!state.credentials) return fail(credential_store_unavailable_error());
  Profile profile;
  if (args.profileId) {
    if (!state.db) return fail(database_not_open_error());
    // The lambda's scope releases the database lock as soon as the profile is loaded, so that
    // validation and the connection test do not hold up other users of the database.
    Result<Profile> loaded = [&] {
      auto lock = state.db->lock();
      return load_profile(lock.conn(), *args.profileId);
    }();
    if (!loaded) return fail(std::move(loaded.error()));
    profile = std::move(*loaded);
    if (args.input) {
      auto valid = validate_profile_input(std::move(*args.input));
      if (!valid) return fail(std::move(valid.error()));
      // Changes only the local copy; the stored profile stays as it was.
      apply_profile_input(profile, std::move(*valid), now_utc());
    }
  } else if (args.input) {
    auto valid = validate_profile_input(std::move(*args.input));
    if (!valid) return fail(std::move(valid.error()));
    profile = new_profile(std::move(*valid), now_utc());
  } else {
    return fail(new_app_error(ErrorCode::InvalidInput, "Nothing to test."));
  }

  std::optional<SecretMaterial> keys;
  if (args.credentials) {
    keys = trim_secret_material(*args.credentials);
    args.credentials.reset();  // the untrimmed copy is wiped on release
    // Asked of the assembled profile, after any edits were applied, so this check cannot move
    // above the block that builds it.
    const bool token_required = std::holds_alternative<AuthConfig::Temporary>(profile.auth.kind);
    if (auto ok = validate_static_credentials(*keys, token_required); !ok) return fail(std::move(ok.error()));
  }
  // The pointer refers to the local `keys` and is valid only during this call; null says that none
  // were typed.
  return run_connection_test(*state.credentials, profile, keys ? &*keys : nullptr, args.bucket,
                             std::move(environment));
}

namespace {

struct TestConnectionCommandArgs {
  std::optional<TestConnectionArgs> args;
  template <class F>
  void fields(F& f) {
    f("args", args);
  }
};

}  // namespace

}  // namespace ostrel::commands

// The names must match those JsonCodec reads, as nothing ties the two lists together. Each member
// is both optional and nullable because `member` treats a missing key and null alike.
ostrel::Json ostrel::JsonShape<ostrel::commands::TestConnectionArgs>::shape() {
  return shape::record("ConnectionTestArgs", {{"profileId", shape::optional(shape::nullable("uuid"))},
                                              {"input", shape::optional(shape::nullable(json_shape<ProfileInput>()))},
                                              {"credentials", shape::optional(shape::nullable(json_shape<SecretMaterial>()))},
                                              {"bucket", shape::optional(shape::nullable("string"))}});
}

namespace ostrel::commands {

void register_connection_commands(CommandTable& table) {
  table.add<TestConnectionCommandArgs>("test_connection", aws::connection_test_result_shape(),
                                       [](AppState& state, TestConnectionCommandArgs& a) -> CommandOutcome {
    // A missing or null `args` becomes an empty request, which takes the "Nothing to test." path
    // instead of needing a case of its own here.
    auto r = test_connection(state, a.args ? std::move(*a.args) : TestConnectionArgs{});
    if (!r) return std::unexpected(std::move(r).error());
    return json_answer(connection_test_result_json(*r));
  });
}

}  // namespace ostrel::commands
