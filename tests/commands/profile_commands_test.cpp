// The profile and group commands over a real database file, an in-memory credential store with
// injectable failures, and scripted dialogs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "aws/client.hpp"
#include "commands/aws_cli.hpp"
#include "commands/dispatch.hpp"
#include "commands/profiles.hpp"
#include "platform/awsconfig/config.hpp"
#include "core/logging.hpp"
#include "credentials/keyring.hpp"
#include "credentials/store.hpp"
#include "profiles/create.hpp"
#include "profiles/validation.hpp"
#include "commands/state.hpp"
#include "storage/repo_profiles.hpp"
#include "storage/settings.hpp"
#include "support/fifo.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/secret_service.hpp"
#include "support/store_fixture.hpp"

namespace ostrel::commands {

using profiles::CredentialUpdate;
using profiles::GroupInput;
using profiles::next_sort_order;
using profiles::ProfileInput;

using storage::AppSettings;
using storage::load_profile;
using storage::load_profiles;
using storage::load_settings;
using storage::Location;
using storage::save_settings;
using storage::update_profile_row;

using model::AuthConfig;
using model::Profile;
using model::secret_material_to_json;
using model::SecretMaterial;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::init_logging;
using core::json_dump;
using core::new_app_error;
using core::Result;
using core::Status;

using aws::ClientRegistry;
using aws::set_client_registry_hooks;
using aws::SharedAwsConfig;


using credentials::CredentialStore;

namespace {

class MemoryStore final : public CredentialStore {
 public:
  std::map<std::string, SecretMaterial> entries;
  bool fail_write = false, fail_read = false, fail_remove = false;
  int writes = 0;
  std::function<void()> on_call;  // runs at the start of every read, write and removal

  static AppError broken() { return new_app_error(ErrorCode::CredentialStore, "Keyring broken."); }
  Result<std::optional<SecretMaterial>> read(std::string_view id) override {
    if (on_call) on_call();
    if (fail_read) return fail(broken());
    auto it = entries.find(std::string(id));
    if (it == entries.end()) return std::optional<SecretMaterial>{};
    return std::optional<SecretMaterial>(it->second.clone());
  }
  Status write(std::string_view id, const SecretMaterial& keys) override {
    if (on_call) on_call();
    ++writes;
    if (fail_write) return fail(broken());
    entries[std::string(id)] = keys.clone();
    return {};
  }
  Status remove(std::string_view id) override {
    if (on_call) on_call();
    if (fail_remove) return fail(broken());
    entries.erase(std::string(id));
    return {};
  }
  std::string display_name() const override { return "Secret Service (GNOME Keyring / KWallet)"; }
};

class ProfileCommands : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    state.db = db_;
    state.credentials = store;
    state.dialogs = dialogs;
  }
  ProfileInput input(std::string name, AuthConfig auth = AuthConfig{AuthConfig::Static{}}) {
    ProfileInput in;
    in.name = std::move(name);
    in.auth = std::move(auth);
    return in;
  }
  static SecretMaterial keys(const char* id = " AKIAIOSFODNN7EXAMPLE ", const char* secret = "secret") {
    return SecretMaterial(SecretString(id), SecretString(secret));
  }
  Profile make(std::string name) {
    auto p = create_profile(state, input(std::move(name)), keys());
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return *p;
  }

  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  AppState state;
};

TEST_F(ProfileCommands, CreatePlacesLastAndStoresTrimmedKeys) {
  Profile a = make("A");
  EXPECT_EQ(a.sort_order, 0);
  ASSERT_TRUE(a.credential_hint);
  EXPECT_EQ(a.credential_hint->access_key_id_hint, "AKIA\u2026MPLE");
  EXPECT_EQ(store->entries.at(a.id.to_string()).access_key_id.view(), "AKIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(a.created_at, a.updated_at);
  Profile b = make("A");
  EXPECT_EQ(b.sort_order, 1);

  auto none = create_profile(state, input("S"), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Enter an access key ID and secret access key for this connection.");

  auto cli = create_profile(state, input("C", AuthConfig{AuthConfig::AwsCliProfile{"dev"}}), keys());
  ASSERT_TRUE(cli);
  EXPECT_FALSE(cli->credential_hint);
  EXPECT_EQ(store->entries.count(cli->id.to_string()), 0u);

  store->fail_write = true;
  auto failed = create_profile(state, input("F"), keys());
  ASSERT_FALSE(failed);
  auto lock = db_->lock();
  EXPECT_EQ(load_profiles(lock.conn())->size(), 3u);
}

TEST_F(ProfileCommands, SortOrderSaturatesAtTheMaximum) {
  EXPECT_EQ(next_sort_order(std::nullopt), 0);
  EXPECT_EQ(next_sort_order(7), 8);
  Profile imported = make("Imported");
  imported.sort_order = std::numeric_limits<std::int64_t>::max();
  {
    auto lock = db_->lock();
    ASSERT_TRUE(update_profile_row(lock.conn(), imported));
  }
  Profile next = make("Next");
  EXPECT_EQ(next.sort_order, std::numeric_limits<std::int64_t>::max());
  auto list = list_profiles(state);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["profiles"].back()["name"], "Next");  // ties by name: "Imported" < "Next"
}

TEST_F(ProfileCommands, InsertFailureRemovesWrittenKeys) {
  sql("CREATE TRIGGER no_insert BEFORE INSERT ON profiles BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = create_profile(state, input("A"), keys());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Database);
  EXPECT_EQ(store->writes, 1);
  EXPECT_TRUE(store->entries.empty());
}

TEST_F(ProfileCommands, UpdateRestoresKeysWhenTheRowWriteFails) {
  Profile a = make("A");
  sql("CREATE TRIGGER no_update BEFORE UPDATE ON profiles BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = update_profile(state, a.id, input("A2"),
                          CredentialUpdate{CredentialUpdate::Replace{keys("AKIANEWKEYNEWKEY0000", "new")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Database);
  EXPECT_EQ(store->writes, 3);  // create, replace, restore
  EXPECT_EQ(store->entries.at(a.id.to_string()).access_key_id.view(), "AKIAIOSFODNN7EXAMPLE");
}

TEST_F(ProfileCommands, UpdateByActionAndKind) {
  Profile a = make("A");
  const std::string id = a.id.to_string();
  // Clear on a static profile is refused and the keys are put back.
  auto clear = update_profile(state, a.id, input("A"), CredentialUpdate{CredentialUpdate::Clear{}});
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().message, "Enter an access key ID and secret access key for this connection.");
  EXPECT_EQ(store->entries.count(id), 1u);
  // Temporary without a token is refused before anything is written.
  int writes = store->writes;
  auto temp = update_profile(state, a.id, input("A", AuthConfig{AuthConfig::Temporary{}}),
                             CredentialUpdate{CredentialUpdate::Replace{keys()}});
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().message, "Temporary credentials require a session token.");
  EXPECT_EQ(store->writes, writes);
  // Changing to a kind without stored keys with keep removes keys and hint.
  auto cli = update_profile(state, a.id, input("A", AuthConfig{AuthConfig::AwsCliProfile{"dev"}}),
                            CredentialUpdate{CredentialUpdate::Keep{}});
  ASSERT_TRUE(cli);
  EXPECT_FALSE(cli->credential_hint);
  EXPECT_EQ(store->entries.count(id), 0u);
  EXPECT_EQ(cli->sort_order, a.sort_order);
  EXPECT_EQ(cli->created_at, a.created_at);
  // Back to static with keep is refused; with replace it stores the keys.
  auto back = update_profile(state, a.id, input("A"), CredentialUpdate{CredentialUpdate::Keep{}});
  ASSERT_FALSE(back);
  auto rep = update_profile(state, a.id, input("A"), CredentialUpdate{CredentialUpdate::Replace{keys()}});
  ASSERT_TRUE(rep);
  ASSERT_TRUE(rep->credential_hint);
  auto unknown = update_profile(state, Uuid::new_v4(), input("A"), CredentialUpdate{CredentialUpdate::Keep{}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "That connection profile no longer exists.");
}

// Keyring calls are session-bus requests that may wait on the user: the database stays free for
// other commands meanwhile, and what they change is kept.
TEST_F(ProfileCommands, KeyringCallsOfUpdateAndDeleteLeaveTheDatabaseFree) {
  Profile a = make("A");
  Profile b = make("B");
  const std::vector<Uuid> b_first = {b.id, a.id};
  std::vector<std::future<Status>> others;
  int blocked = 0;
  store->on_call = [&] {
    others.push_back(std::async(std::launch::async, [&] { return reorder_profiles(state, b_first); }));
    if (others.back().wait_for(std::chrono::seconds(10)) != std::future_status::ready) ++blocked;
  };
  auto replaced =
      update_profile(state, a.id, input("A2"), CredentialUpdate{CredentialUpdate::Replace{keys("AKIANEWKEYNEWKEY0000", "new")}});
  const std::size_t update_calls = others.size();
  auto left = update_profile(state, b.id, input("B", AuthConfig{AuthConfig::AwsCliProfile{"dev"}}),
                             CredentialUpdate{CredentialUpdate::Keep{}});
  const std::size_t left_calls = others.size() - update_calls;
  auto deleted = delete_profile(state, a.id);
  store->on_call = nullptr;
  for (auto& f : others) EXPECT_TRUE(f.get());
  EXPECT_EQ(blocked, 0) << "keyring calls made while the database lock was held";
  EXPECT_EQ(update_calls, 2u);  // read, write
  EXPECT_EQ(left_calls, 2u);    // read, removal
  EXPECT_EQ(others.size(), 6u);  // and the delete's read and removal
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(replaced->name, "A2");
  EXPECT_EQ(replaced->sort_order, 1) << "the order set during the keyring call is kept";
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_EQ(left->sort_order, 0);
  EXPECT_TRUE(deleted);
  auto lock = db_->lock();
  auto rows = load_profiles(lock.conn());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, b.id);
  EXPECT_EQ(store->entries.count(a.id.to_string()), 0u);
}

// An edit whose keyring write waits (on the user, say) while a second command of the same profile
// comes in: the second runs after the first has written its row, so the keyring and the row end
// as one of them left both. A delete leaves no keys behind; of two edits, the hint shown is the
// hint of the keys stored.
TEST_F(ProfileCommands, CommandsOfOneProfileWaitForTheOneInTheKeyring) {
  if (!testing::have_secret_service()) GTEST_SKIP() << "no Secret Service on the session bus";
  struct Row {
    const char* name;
    std::function<Status(const Uuid&)> second;
    bool deleted;
  };
  const std::vector<Row> rows = {
      {"delete", [&](const Uuid& id) { return delete_profile(state, id); }, true},
      {"another edit",
       [&](const Uuid& id) -> Status {
         auto r = update_profile(state, id, input("A3"),
                                 CredentialUpdate{CredentialUpdate::Replace{keys("AKIABBBBBBBBBBBB0003", "third")}});
         if (!r) return fail(std::move(r).error());
         return {};
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto keyring = std::make_shared<testing::GatedKeyring>();
    state.credentials = keyring;
    Profile a = make("A");
    const std::string sid = a.id.to_string();
    keyring->hold_next_write();
    auto first = std::async(std::launch::async, [&] {
      return update_profile(state, a.id, input("A2"),
                            CredentialUpdate{CredentialUpdate::Replace{keys("AKIAAAAAAAAAAAAA0002", "second")}});
    });
    ASSERT_TRUE(keyring->wait_held());
    auto second = std::async(std::launch::async, [&] { return row.second(a.id); });
    // The second command either ran to its end or waits for the profile.
    for (int i = 0; i < 3000 && state.profile_locks.users(a.id) < 2 &&
                    second.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
         ++i) {
    }
    keyring->release();
    auto first_done = first.get();
    EXPECT_TRUE(first_done) << first_done.error().message;
    Status second_done = second.get();
    EXPECT_TRUE(second_done) << second_done.error().message;
    EXPECT_EQ(state.profile_locks.users(a.id), 0u);

    auto stored = keyring->real.read(sid);
    ASSERT_TRUE(stored) << stored.error().message;
    auto lock = db_->lock();
    auto now = load_profile(lock.conn(), a.id);
    if (row.deleted) {
      EXPECT_FALSE(now);
      EXPECT_FALSE(stored->has_value()) << "keys left in the keyring without a profile";
    } else {
      ASSERT_TRUE(now) << now.error().message;
      ASSERT_TRUE(stored->has_value());
      ASSERT_TRUE(now->credential_hint);
      EXPECT_EQ(now->credential_hint->access_key_id_hint,
                profiles::credential_hint_for(**stored).access_key_id_hint);
      EXPECT_EQ(now->name, "A3");
      (void)keyring->real.remove(sid);
    }
  }
}

// A row deleted behind the commands while the edit was in the keyring: the keys written for it go.
TEST_F(ProfileCommands, AnEditWhoseRowWentMeanwhileLeavesNoKeys) {
  Profile a = make("A");
  store->on_call = [&] { sql("DELETE FROM profiles;"); };
  auto r = update_profile(state, a.id, input("A2"),
                          CredentialUpdate{CredentialUpdate::Replace{keys("AKIANEWKEYNEWKEY0000", "new")}});
  store->on_call = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);
  EXPECT_EQ(store->entries.count(a.id.to_string()), 0u);
}

TEST_F(ProfileCommands, DeleteKeepsKeysOfARowThatSurvives) {
  Profile a = make("A");
  sql("CREATE TRIGGER no_delete BEFORE DELETE ON profiles BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = delete_profile(state, a.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Database);
  EXPECT_EQ(store->entries.count(a.id.to_string()), 1u);
  sql("DROP TRIGGER no_delete;");

  store->fail_read = true;  // an unreadable entry does not block the delete
  ASSERT_TRUE(delete_profile(state, a.id));
  store->fail_read = false;
  EXPECT_EQ(store->entries.count(a.id.to_string()), 0u);
  EXPECT_EQ(delete_profile(state, a.id).error().message, "That connection profile no longer exists.");
}

TEST_F(ProfileCommands, DeleteClearsSettingsThatPointToIt) {
  Profile a = make("A");
  Profile b = make("B");
  ASSERT_TRUE(set_default_profile(state, a.id));
  {
    auto lock = db_->lock();
    AppSettings s = *load_settings(lock.conn());
    s.last_location = Location{a.id, "bucket", ""};
    ASSERT_TRUE(save_settings(lock.conn(), s));
  }
  store->fail_remove = true;
  EXPECT_FALSE(delete_profile(state, a.id));  // a keyring failure keeps everything
  store->fail_remove = false;
  ASSERT_TRUE(delete_profile(state, b.id));
  ASSERT_TRUE(delete_profile(state, a.id));
  auto lock = db_->lock();
  AppSettings s = *load_settings(lock.conn());
  EXPECT_FALSE(s.default_profile_id);
  EXPECT_FALSE(s.last_location);
}

TEST_F(ProfileCommands, DuplicatePlacesTheCopyAfterItsSource) {
  Profile a = make("A");
  Profile b = make("B");
  Profile c = make("C");
  auto copy = duplicate_profile(state, b.id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name, "B copy");
  EXPECT_EQ(copy->sort_order, 2);
  ASSERT_TRUE(copy->credential_hint);
  EXPECT_EQ(store->entries.count(copy->id.to_string()), 1u);
  auto list = list_profiles(state);
  std::vector<std::string> names;
  for (const auto& p : (*list)["profiles"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "B copy", "C"}));

  store->entries.erase(a.id.to_string());
  auto no_keys = duplicate_profile(state, a.id);
  ASSERT_TRUE(no_keys);
  EXPECT_FALSE(no_keys->credential_hint);

  EXPECT_EQ(duplicate_name(std::string(115, 'x')).size(), 120u);
  EXPECT_EQ(duplicate_name(std::string(120, 'x')), std::string(120, 'x'));
  EXPECT_EQ(duplicate_name(std::string(118, 'x')), std::string(118, 'x') + " c");
}

TEST_F(ProfileCommands, ListAndDefault) {
  auto empty = list_profiles(state);
  ASSERT_TRUE(empty);
  EXPECT_EQ(json_dump(*empty),
            R"x({"profiles":[],"groups":[],"activeIds":[],"credentialStore":"Secret Service (GNOME Keyring / KWallet)"})x");
  Profile a = make("A");
  ASSERT_TRUE(set_default_profile(state, a.id));
  auto list = list_profiles(state);
  const Json& v = (*list)["profiles"][0];
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(std::prev(v.end()).key(), "isDefault");
  EXPECT_TRUE(v["isDefault"].get<bool>());
  auto gone = set_default_profile(state, Uuid::new_v4());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "That connection profile no longer exists.");
  ASSERT_TRUE(set_default_profile(state, std::nullopt));
  EXPECT_FALSE((*list_profiles(state))["profiles"][0]["isDefault"].get<bool>());
}

TEST_F(ProfileCommands, ListSkipsARowWhoseNameIsNotUtf8) {
  Profile a = make("A");
  // Another tool's row: a whole connection whose name holds the bytes FF FE.
  Profile other = a;
  other.id = Uuid::new_v4();
  other.name = "x";
  std::string json = model::write_profile(other);
  json.replace(json.find("\"name\":\"x\""), 10, "\"name\":\"\xff\xfe\"");
  std::string hex;
  for (unsigned char c : json) {
    hex += "0123456789ABCDEF"[c >> 4];
    hex += "0123456789ABCDEF"[c & 15];
  }
  sql("INSERT INTO profiles VALUES ('" + other.id.to_string() + "', CAST(X'" + hex + "' AS TEXT), 'x')");
  auto list = list_profiles(state);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ((*list)["profiles"].size(), 1u);
  EXPECT_EQ((*list)["profiles"][0]["id"], a.id.to_string());
}

TEST_F(ProfileCommands, ReorderAndGroups) {
  Profile a = make("A"), b = make("B"), c = make("C");
  ASSERT_TRUE(reorder_profiles(state, {c.id, Uuid::new_v4(), a.id, c.id}));
  Json listed = *list_profiles(state);
  std::vector<std::string> names;
  for (const auto& p : listed["profiles"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "A", "B"}));

  auto bad = save_group(state, GroupInput{std::nullopt, "   ", false});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Enter a group name (up to 120 characters).");
  EXPECT_FALSE(save_group(state, GroupInput{std::nullopt, std::string(121, 'g'), false}));
  auto g1 = save_group(state, GroupInput{std::nullopt, " Work ", false});
  ASSERT_TRUE(g1);
  EXPECT_EQ(g1->name, "Work");
  EXPECT_EQ(g1->sort_order, 0);
  auto g2 = save_group(state, GroupInput{std::nullopt, std::string(120, 'g'), false});
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->sort_order, 1);
  auto renamed = save_group(state, GroupInput{g1->id, "Job", true});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->id, g1->id);
  EXPECT_EQ(renamed->sort_order, 0);
  auto fresh = save_group(state, GroupInput{Uuid::new_v4(), "New", false});
  EXPECT_NE(fresh->id, g1->id);

  ProfileInput moved = input("B");
  moved.group_id = g1->id;
  ASSERT_TRUE(update_profile(state, b.id, moved, CredentialUpdate{CredentialUpdate::Keep{}}));
  ASSERT_TRUE(delete_group(state, g1->id));
  auto lock = db_->lock();
  EXPECT_FALSE(load_profile(lock.conn(), b.id)->group_id);
}

TEST_F(ProfileCommands, RevealAsksFirst) {
  Profile a = make("Say \"hi\"");
  auto declined = reveal_credentials(state, a.id);  // no queued answer: declined
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(declined.error().message, "The operation was cancelled.");
  ASSERT_EQ(dialogs->calls().size(), 1u);
  EXPECT_EQ(dialogs->calls()[0].title, "Reveal credentials?");

  init_logging();
  dialogs->push_confirm(true);
  ::testing::internal::CaptureStdout();
  auto shown = reveal_credentials(state, a.id);
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ((*shown)->access_key_id.view(), "AKIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(json_dump(secret_material_to_json(**shown)),
            R"({"accessKeyId":"AKIAIOSFODNN7EXAMPLE","secretAccessKey":"secret"})");
  EXPECT_NE(out.find("credentials revealed by user request"), std::string::npos) << out;
  EXPECT_NE(out.find(a.id.to_string()), std::string::npos);
  EXPECT_EQ(out.find("secret\""), std::string::npos);
  EXPECT_EQ(out.find("IOSFODNN7"), std::string::npos);

  Profile cli = *create_profile(state, input("C", AuthConfig{AuthConfig::AwsCliProfile{"dev"}}), std::nullopt);
  dialogs->push_confirm(true);
  auto nothing = reveal_credentials(state, cli.id);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  auto missing = reveal_credentials(state, Uuid::new_v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(dialogs->calls().size(), 3u);  // no dialog for a missing profile
}

// A registry over the test's database, installed as the commands' hooks; counts its builds.
std::shared_ptr<ClientRegistry> install_registry(std::shared_ptr<storage::Database> db, int& builds) {
  auto registry = std::make_shared<ClientRegistry>(
      [db](const Uuid& id) -> Result<Profile> {
        auto lock = db->lock();
        return load_profile(lock.conn(), id);
      },
      [&builds](const Profile&) -> Result<SharedAwsConfig> {
        ++builds;
        auto cfg = std::make_shared<AwsConfig>();
        cfg->region = "us-east-1";
        s3::Credentials c;
        c.access_key_id = "AKIDTESTTESTTEST";
        c.secret_access_key = SecretString("s");
        cfg->credentials = awsconfig::static_provider(std::move(c));
        return SharedAwsConfig(cfg);
      });
  set_client_registry_hooks(registry);
  return registry;
}

TEST_F(ProfileCommands, EditAndDeleteDropTheCachedClients) {
  int builds = 0;
  auto registry = install_registry(db_, builds);
  Profile a = make("A");
  Profile b = make("B");
  auto first = registry->base_client(a.id);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(registry->base_client(b.id));
  EXPECT_EQ(builds, 2);

  // An edit drops only that profile's configuration and clients; the next use builds afresh.
  ASSERT_TRUE(update_profile(state, a.id, input("A2"), CredentialUpdate{CredentialUpdate::Keep{}}));
  EXPECT_EQ(registry->active_profile_ids(), std::vector<Uuid>{b.id});
  auto after_edit = registry->base_client(a.id);
  ASSERT_TRUE(after_edit) << after_edit.error();
  EXPECT_EQ(builds, 3);
  EXPECT_NE(after_edit->client, first->client);
  EXPECT_EQ(after_edit->profile->name, "A2");

  ASSERT_TRUE(delete_profile(state, a.id));
  EXPECT_EQ(registry->active_profile_ids(), std::vector<Uuid>{b.id});
  auto gone = registry->base_client(a.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::NotFound);
  set_client_registry_hooks(nullptr);
}

// Whichever step after the change fails, the registry no longer serves the profile as it was.
TEST_F(ProfileCommands, AFailedLaterStepStillDropsTheCachedClients) {
  int builds = 0;
  auto registry = install_registry(db_, builds);
  struct Case {
    const char* what;
    std::function<Status(const Uuid&)> change;
    const char* injected;  // SQL that makes the later step fail
    bool row_gone;
  };
  const Case cases[] = {
      {"a delete whose settings save fails",
       [&](const Uuid& id) { return delete_profile(state, id); },
       "CREATE TRIGGER no_settings BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END;"
       "CREATE TRIGGER no_new_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       true},
      {"an edit whose row write fails after the keys were replaced",
       [&](const Uuid& id) -> Status {
         auto r = update_profile(state, id, input("A2"),
                                 CredentialUpdate{CredentialUpdate::Replace{keys("AKIANEWKEYNEWKEY0000", "n")}});
         if (!r) return fail(std::move(r.error()));
         return {};
       },
       "CREATE TRIGGER no_update BEFORE UPDATE ON profiles BEGIN SELECT RAISE(ABORT, 'refused'); END;", false},
      {"an edit whose keyring write fails",
       [&](const Uuid& id) -> Status {
         store->fail_write = true;
         auto r = update_profile(state, id, input("A2"), CredentialUpdate{CredentialUpdate::Replace{keys()}});
         store->fail_write = false;
         if (!r) return fail(std::move(r.error()));
         return {};
       },
       "", false},
  };
  for (const auto& c : cases) {
    Profile a = make("A");
    ASSERT_TRUE(set_default_profile(state, a.id));  // the delete has settings to save
    auto before = registry->base_client(a.id);
    ASSERT_TRUE(before) << before.error();
    sql(c.injected);
    ASSERT_FALSE(c.change(a.id)) << c.what;
    sql("DROP TRIGGER IF EXISTS no_settings; DROP TRIGGER IF EXISTS no_new_settings;"
        "DROP TRIGGER IF EXISTS no_update;");
    EXPECT_TRUE(registry->active_profile_ids().empty()) << c.what;
    auto after = registry->base_client(a.id);
    if (c.row_gone) {
      ASSERT_FALSE(after) << c.what << ": the deleted connection still answers";
      EXPECT_EQ(after.error().code, ErrorCode::NotFound) << c.what;
    } else {
      ASSERT_TRUE(after) << c.what << ": " << after.error();
      EXPECT_NE(after->client, before->client) << c.what;
      EXPECT_EQ(after->profile->name, "A") << c.what;
    }
    registry->invalidate_client(a.id);
  }
  set_client_registry_hooks(nullptr);
}

TEST_F(ProfileCommands, ImportAwsCliProfilesCommand) {
  std::ofstream(dir_ / "config") << "[profile dev]\nregion = eu-west-1\n[profile ops]\nregion = us-east-2\n"
                                    "[profile line\u2028break]\n";
  std::ofstream(dir_ / "credentials") << "";
  ::setenv("AWS_CONFIG_FILE", (dir_ / "config").c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").c_str(), 1);
  CommandTable table;
  register_aws_cli_commands(table);
  auto run = [&](const std::string& args) { return (*table.find("import_aws_cli_profiles"))(state, Args("import_aws_cli_profiles", Json::parse(args))); };
  auto names = [&] {
    auto lock = db_->lock();
    std::vector<std::string> out;
    const auto all = load_profiles(lock.conn());
    EXPECT_TRUE(all);
    if (all)
      for (const auto& p : *all) out.push_back(p.name);
    return out;
  };

  // All or nothing: an item that is not there, or one the checks refuse, anywhere in the batch
  // creates none of them, so trying again makes no duplicates.
  struct Refused {
    std::string items;
    ErrorCode code;
    std::string message;
  } refused[] = {
      {R"([{"name":"ops"},{"name":"nowhere"},{"name":"dev"}])", ErrorCode::NotFound,
       "AWS CLI profile \"nowhere\" was not found."},
      {R"([{"name":"ops"},{"name":"dev"},{"name":"line\u2028break"}])", ErrorCode::InvalidInput,
       "Enter a valid AWS CLI profile name."},
      {R"([{"name":"ops"},{"name":"dev","displayName":"A\u0001B"}])", ErrorCode::InvalidInput,
       "Profile name must not contain control characters."},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.items);
    auto out = run(R"({"items":)" + r.items + "}");
    ASSERT_FALSE(out);
    const AppError& e = std::get<AppError>(out.error());
    EXPECT_EQ(e.code, r.code);
    EXPECT_EQ(e.message, r.message);
    EXPECT_TRUE(names().empty());
  }

  auto ok = run(R"({"items":[{"name":"dev","displayName":"Development"},{"name":"ops"}]})");
  ::unsetenv("AWS_CONFIG_FILE");
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  ASSERT_TRUE(ok);
  const Json& made = std::get<Json>(*ok);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]["name"], "Development");
  EXPECT_EQ(made[0]["auth"]["type"], "aws-cli-profile");
  EXPECT_EQ(made[0]["auth"]["profileName"], "dev");
  EXPECT_EQ(made[1]["sortOrder"].get<std::int64_t>(), made[0]["sortOrder"].get<std::int64_t>() + 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"Development", "AWS \xC2\xB7 ops"}));
}

// A FIFO at the configuration path is refused at once, and the command answers.
TEST_F(ProfileCommands, DiscoveryAnswersWithAFifoAtTheConfigPath) {
  ASSERT_TRUE(testing::make_fifo(dir_ / "config"));
  ::setenv("AWS_CONFIG_FILE", (dir_ / "config").c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").c_str(), 1);
  CommandTable table;
  register_aws_cli_commands(table);
  for (const char* command : {"discover_aws_cli_profiles", "import_aws_cli_profiles"}) {
    SCOPED_TRACE(command);
    const Json args = std::string_view(command) == "import_aws_cli_profiles" ? Json{{"items", Json::array()}} : Json::object();
    auto out = testing::call_beside_fifo(dir_ / "config", [&] { return (*table.find(command))(state, Args(command, args)); });
    ASSERT_FALSE(out);
    const AppError& e = std::get<AppError>(out.error());
    EXPECT_EQ(e.code, ErrorCode::Io);
    EXPECT_EQ(e.message, "File system error: not a regular file");
  }
  ::unsetenv("AWS_CONFIG_FILE");
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
}

TEST_F(ProfileCommands, RegisteredWithTheDispatcher) {
  CommandTable table;
  register_profile_commands(table);
  for (const char* name : {"list_profiles", "create_profile", "update_profile", "delete_profile",
                           "duplicate_profile", "reorder_profiles", "set_default_profile",
                           "save_group", "delete_group", "reveal_credentials"})
    EXPECT_NE(table.find(name), nullptr) << name;
  Json args = Json::parse(R"({"input":{"name":"A","auth":{"type":"static"}},
                              "credentials":{"accessKeyId":"AKIAIOSFODNN7EXAMPLE","secretAccessKey":"s"}})");
  auto out = (*table.find("create_profile"))(state, Args("create_profile", args));
  ASSERT_TRUE(out);
  const Json& p = std::get<Json>(*out);
  EXPECT_EQ(p["credentialHint"]["accessKeyIdHint"], "AKIA\u2026MPLE");
  Json upd = Json::parse(R"({"input":{"name":"A","auth":{"type":"static"}}})");
  upd["id"] = p["id"];
  EXPECT_TRUE((*table.find("update_profile"))(state, Args("update_profile", upd)));  // absent: keep
  Json bad = Json::parse(R"({"input":{"name":"A","auth":{"type":"static"}},"credentials":{"action":"replace"}})");
  bad["id"] = p["id"];
  auto refused = (*table.find("update_profile"))(state, Args("update_profile", bad));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<ArgError>(refused.error()));
}

}  // namespace
}  // namespace ostrel::commands
