// The keyring store against a real Secret Service (gnome-keyring-daemon on a private session bus,
// as scripts/with-services.sh starts it). Skipped only when no session bus address is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include <libsecret/secret.h>

#include "commands/app.hpp"
#include "commands/profiles.hpp"
#include "credentials/keyring.hpp"
#include "platform/base/uuid.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/repo_profiles.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/store_fixture.hpp"

namespace ostrel::credentials {

using commands::AppState;
using commands::create_profile;
using commands::delete_profile;
using commands::duplicate_profile;
using commands::reveal_credentials;
using commands::update_profile;

using profiles::CredentialUpdate;
using profiles::ProfileInput;

using storage::insert_profile_row;
using storage::load_profile;
using storage::open_database;

using model::AuthConfig;
using model::CredentialHint;
using model::Profile;
using model::SecretMaterial;

using core::AppError;
using core::ErrorCode;

namespace {

bool have_session_bus() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a != nullptr && *a != '\0';
}

// Runs this binary's cases matching `filter` again in a child process with a session bus and a
// keyring daemon of its own (started by `daemon`, a shell command), `child_flag` set in its
// environment, and no display: a keyring prompt fails at once instead of waiting for a user.
// Answers the child's exit status; its output's end is printed when it failed.
int run_in_private_keyring(const std::string& child_flag, const std::string& daemon, const std::string& filter) {
  const std::string dir = ostrel::testing::make_temp_dir("ostrel-keyring-child").string();
  const std::string cmd =
      "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + dir + "' XDG_DATA_HOME='" + dir +
      "/data' XDG_RUNTIME_DIR='" + dir + "' timeout 120 dbus-run-session -- sh -c '" + daemon +
      " >/dev/null 2>&1; " + child_flag + "=1 exec \"$0\" --gtest_filter=" + filter + "' /proc/" +
      std::to_string(getpid()) + "/exe >'" + dir + "/out' 2>&1";
  const int rc = std::system(cmd.c_str());
  if (rc != 0) (void)std::system(("cat '" + dir + "/out' | grep -v Gtk-WARNING | tail -20").c_str());
  (void)std::system(("rm -rf '" + dir + "'").c_str());
  return rc;
}

class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_session_bus()) GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is not set";
    auto r = init_credential_store();
    ASSERT_TRUE(r) << r.error().message << " / " << r.error().detail.value_or("");
    id = Uuid::new_v4().to_string();
  }
  void TearDown() override {
    if (!id.empty()) (void)store.remove(id);
  }
  KeyringStore store;
  std::string id;
};

TEST_F(SecretServiceStore, SessionIsEncrypted) {
  auto alg = credential_store_session_algorithm();
  ASSERT_TRUE(alg);
  EXPECT_NE(*alg, "plain");
}

TEST_F(SecretServiceStore, StoreReadReplaceDelete) {
  EXPECT_EQ(store.read(id).value(), std::nullopt);
  ASSERT_TRUE(store.remove(id));  // nothing stored is no error

  SecretMaterial keys("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  ASSERT_TRUE(store.write(id, keys));
  auto back = store.read(id);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, keys);
  EXPECT_FALSE((*back)->session_token);

  SecretMaterial replaced("ASIAXXXXXXXXXXXXXXXX", "secret2", SecretString("token"));
  ASSERT_TRUE(store.write(id, replaced));
  back = store.read(id);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, replaced);

  ASSERT_TRUE(store.remove(id));
  EXPECT_EQ(store.read(id).value(), std::nullopt);
}

TEST_F(SecretServiceStore, LongValueGoesIntoPartsAndBack) {
  std::string token(4500, 't');
  token[0] = '"';  // escaped in the JSON text
  token[2999] = '\xc3';
  token[3000] = '\xa9';  // a two-byte character across no boundary in particular
  SecretMaterial keys("AKIAIOSFODNN7EXAMPLE", "secret", SecretString(token));
  ASSERT_TRUE(store.write(id, keys));

  const std::string account = profile_account(id);
  auto base = store.read_keyring_value(account);
  ASSERT_TRUE(base && *base);
  EXPECT_EQ((*base)->view(), "{\"ostrelChunks\":3}");
  auto p2 = store.read_keyring_value(part_account(account, 2));
  ASSERT_TRUE(p2 && *p2);
  EXPECT_LT((*p2)->size(), kChunkBytes);

  auto back = store.read(id);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, keys);

  // A longer value over the parts: on its way the base entry holds the whole value in one entry.
  SecretMaterial longer("AKIAIOSFODNN7EXAMPLE", "secret", SecretString(std::string(9000, 'u')));
  ASSERT_TRUE(store.write(id, longer));
  base = store.read_keyring_value(account);
  ASSERT_TRUE(base && *base);
  EXPECT_EQ((*base)->view(), "{\"ostrelChunks\":5}");
  back = store.read(id);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, longer);
  ASSERT_TRUE(store.write_keyring_value(account, std::string(12000, 'w')));
  auto whole = store.read_chunked_secret(account);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->size(), 12000u);
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(store.delete_keyring_value(part_account(account, i)));
  ASSERT_TRUE(store.write(id, keys));
  back = store.read(id);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, keys);

  // A short value replaces the parts.
  ASSERT_TRUE(store.write(id, SecretMaterial("AKIAIOSFODNN7EXAMPLE", "s")));
  EXPECT_EQ(store.read_keyring_value(part_account(account, 0)).value(), std::nullopt);
  EXPECT_EQ(store.read_keyring_value(part_account(account, 2)).value(), std::nullopt);
  ASSERT_TRUE(store.remove(id));
  EXPECT_EQ(store.read_keyring_value(account).value(), std::nullopt);
}

// Profile commands over the real keyring: a database in a temporary folder, the KeyringStore.
struct KeyringProfiles {
  std::filesystem::path dir = testing::make_temp_dir();
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  AppState state;
  KeyringProfiles() {
    auto db = open_database(dir / "ostrel.db");
    EXPECT_TRUE(db.has_value());
    if (db) state.db = *db;
    state.credentials = std::make_shared<KeyringStore>();
    state.dialogs = dialogs;
  }
  ~KeyringProfiles() {
    state.db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static ProfileInput input(std::string name, AuthConfig auth = AuthConfig{AuthConfig::Static{}}) {
    ProfileInput in;
    in.name = std::move(name);
    in.auth = std::move(auth);
    return in;
  }
  Profile make(const char* secret = "secret1") {
    auto p = create_profile(state, input("P"), SecretMaterial("AKIAIOSFODNN7EXAMPLE", secret));
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return p ? *p : Profile{};
  }
  static CredentialUpdate replace(const char* secret) {
    CredentialUpdate u;
    u.action = CredentialUpdate::Replace{SecretMaterial("AKIAI44QH8DHBEXAMPLE", secret)};
    return u;
  }
};

// An entry that exists but cannot be used asks the user to enter the keys again: replacing or
// clearing them must then work.
TEST_F(SecretServiceStore, KeysThatCannotBeReadCanBeReplacedOrCleared) {
  struct Case {
    const char* name;
    std::string base;  // what the profile's base entry is made to hold
  };
  const Case cases[] = {
      {"not the JSON of keys", "{\"accessKeyId\":\"AKIA\""},
      {"a header whose parts are missing", "{\"ostrelChunks\":2}"},
  };
  for (const auto& c : cases) {
    KeyringProfiles env;
    Profile p = env.make();
    const std::string sid = p.id.to_string();
    KeyringStore& ks = static_cast<KeyringStore&>(*env.state.credentials);
    ASSERT_TRUE(ks.write_keyring_value(profile_account(sid), c.base));
    auto unreadable = ks.read(sid);
    ASSERT_FALSE(unreadable) << c.name;
    ASSERT_TRUE(asks_to_reenter_keys(unreadable.error())) << unreadable.error().message;

    auto saved = update_profile(env.state, p.id, KeyringProfiles::input("P"), KeyringProfiles::replace("fresh"));
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().message;
    auto back = ks.read(sid);
    ASSERT_TRUE(back && *back) << c.name;
    EXPECT_EQ((*back)->secret_access_key.view(), "fresh") << c.name;

    // Broken again, then the kind changes to one without stored keys: the leftovers go.
    ASSERT_TRUE(ks.write_keyring_value(profile_account(sid), c.base));
    auto moved = update_profile(env.state, p.id,
                                KeyringProfiles::input("P", AuthConfig{AuthConfig::AwsCliProfile{"default"}}),
                                CredentialUpdate{});
    ASSERT_TRUE(moved) << c.name << ": " << moved.error().message;
    EXPECT_FALSE(moved->credential_hint) << c.name;
    EXPECT_EQ(ks.read_keyring_value(profile_account(sid)).value(), std::nullopt) << c.name;
  }
}

// Locking changes the keyring for everyone on the bus, so this case runs in a child process with
// a private session bus and keyring daemon of its own.
TEST(SecretServiceLocked, LockedCollectionIsAnAccessFailure) {
  if (!have_session_bus()) GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is not set";
  if (std::getenv("OSTREL_KEYRING_LOCK_CHILD") == nullptr) {
    // An unlocked login keyring of its own, which the child then locks.
    EXPECT_EQ(run_in_private_keyring("OSTREL_KEYRING_LOCK_CHILD", "echo pw | gnome-keyring-daemon --unlock --components=secrets",
                                     "SecretServiceLocked.*"),
              0)
        << "child failed; see its output";
    return;
  }
  ASSERT_TRUE(init_credential_store());
  KeyringStore store;
  std::string id = Uuid::new_v4().to_string();
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_NE(svc, nullptr);
  SecretCollection* coll = secret_collection_for_alias_sync(
      svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(coll, nullptr) << (err ? err->message : "");
  ASSERT_TRUE(store.write(id, SecretMaterial("AKIAIOSFODNN7EXAMPLE", "s")));
  GList* objects = g_list_append(nullptr, coll);
  ASSERT_GE(secret_service_lock_sync(svc, objects, nullptr, nullptr, &err), 1)
      << (err ? err->message : "");
  g_list_free(objects);
  g_object_unref(coll);
  g_object_unref(svc);

  // The entries are still there, locked: a search that does not unlock still finds them.
  auto entries_of = [](const std::string& account) {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(kKeyringService.data()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    GList* found = secret_service_search_sync(s, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
    int n = static_cast<int>(g_list_length(found));
    g_list_free_full(found, g_object_unref);
    g_hash_table_unref(attrs);
    g_object_unref(s);
    return n;
  };
  const std::string denied = "access to the credential store was denied";
  auto is_denied = [&](const AppError& e) {
    return e.code == ErrorCode::CredentialStore && !e.retryable && e.message.find(denied) != std::string::npos &&
           e.message.ends_with(std::string(kCredentialStoreAdvice));
  };

  auto w = store.write(id, SecretMaterial("AKIAIOSFODNN7EXAMPLE", "other"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message.starts_with("Could not ")) << w.error().message;
  EXPECT_TRUE(is_denied(w.error())) << w.error().message;

  auto r = store.read(id);
  ASSERT_FALSE(r) << "a locked entry read as " << (r && *r ? "keys" : "nothing stored");
  EXPECT_TRUE(is_denied(r.error())) << r.error().message;
  EXPECT_FALSE(asks_to_reenter_keys(r.error()));

  auto d = store.remove(id);
  ASSERT_FALSE(d) << "a locked entry was reported deleted";
  EXPECT_TRUE(is_denied(d.error())) << d.error().message;
  EXPECT_EQ(entries_of(profile_account(id)), 1);

  // The profile commands: nothing changes and each says why.
  {
    KeyringProfiles env;
    // A profile row whose keys sit under `id` in the locked keyring.
    Profile p;
    p.id = *Uuid::parse(id);
    p.name = "Locked";
    p.auth = AuthConfig{AuthConfig::Static{}};
    p.credential_hint = CredentialHint{"AKIA\u2026MPLE", false};
    p.created_at = p.updated_at = now_utc();
    {
      auto lock = env.state.db->lock();
      ASSERT_TRUE(insert_profile_row(lock.conn(), p));
    }
    auto del = delete_profile(env.state, p.id);
    ASSERT_FALSE(del);
    EXPECT_TRUE(is_denied(del.error())) << del.error().message;
    {
      auto lock = env.state.db->lock();
      EXPECT_TRUE(load_profile(lock.conn(), p.id)) << "the row was deleted";
    }
    EXPECT_EQ(entries_of(profile_account(id)), 1);

    auto kind = update_profile(env.state, p.id,
                               KeyringProfiles::input("Locked", AuthConfig{AuthConfig::AwsCliProfile{"default"}}),
                               CredentialUpdate{});
    ASSERT_FALSE(kind) << "a kind change with the keys still stored was saved";
    EXPECT_TRUE(is_denied(kind.error())) << kind.error().message;
    auto rep = update_profile(env.state, p.id, KeyringProfiles::input("Locked"), KeyringProfiles::replace("new"));
    ASSERT_FALSE(rep);
    EXPECT_TRUE(is_denied(rep.error())) << rep.error().message;

    auto dup = duplicate_profile(env.state, p.id);
    ASSERT_FALSE(dup) << "a copy without keys was made";
    EXPECT_TRUE(is_denied(dup.error())) << dup.error().message;

    env.dialogs->push_confirm(true);
    auto shown = reveal_credentials(env.state, p.id);
    ASSERT_FALSE(shown) << "reveal answered " << (shown && *shown ? "keys" : "nothing stored");
    EXPECT_TRUE(is_denied(shown.error())) << shown.error().message;
    EXPECT_EQ(entries_of(profile_account(id)), 1);
  }
}

// app_info's credentialStoreAvailable over a real keyring: true where saves work (the suite's
// keyring has its login collection), false for a keyring that has none, where every save fails.
TEST_F(SecretServiceStore, AppInfoSaysTheStoreIsAvailableWhereSavesWork) {
  KeyringProfiles env;
  auto info = commands::app_info(env.state);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ((*info)["credentialStoreAvailable"], true);
  ASSERT_TRUE(store.write(id, SecretMaterial("AKIAIOSFODNN7EXAMPLE", "s")));
}

// A fresh keyring daemon on a private bus, never given a login keyring: it has no default
// collection until one is created. Runs in a child process, like the locked case.
TEST(SecretServiceWithoutCollection, AppInfoSaysTheStoreIsUnavailable) {
  if (!have_session_bus()) GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is not set";
  if (std::getenv("OSTREL_KEYRING_EMPTY_CHILD") == nullptr) {
    // A daemon started without a login keyring.
    EXPECT_EQ(run_in_private_keyring("OSTREL_KEYRING_EMPTY_CHILD", "gnome-keyring-daemon --start --components=secrets",
                                     "SecretServiceWithoutCollection.*"),
              0)
        << "child failed; see its output";
    return;
  }
  ASSERT_TRUE(init_credential_store());
  KeyringStore store;
  const std::string id = Uuid::new_v4().to_string();
  ASSERT_FALSE(store.write(id, SecretMaterial("AKIAIOSFODNN7EXAMPLE", "s"))) << "the premise: saves fail";
  EXPECT_FALSE(credential_store_can_save());
  KeyringProfiles env;
  auto info = commands::app_info(env.state);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ((*info)["credentialStoreAvailable"], false);
  EXPECT_EQ((*info)["credentialStore"], "Secret Service (GNOME Keyring / KWallet)");
}

TEST(SecretServiceUnavailable, NoServiceOnTheBusGivesTheStoreTexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-test-bus", 1);
        auto init = init_credential_store();
        bool ok = !init && init.error().code == ErrorCode::CredentialStore &&
                  init.error().message.starts_with(
                      "Could not initialize the system credential store: ") &&
                  init.error().message.ends_with(std::string(kCredentialStoreAdvice));
        KeyringStore store;
        auto r = store.read("0b5e8f7a-3c1d-4e2f-9a8b-7c6d5e4f3a2b");
        ok = ok && !r &&
             r.error().message ==
                 "Could not open the credential entry: no credential store is available. On "
                 "Linux, make sure a Secret Service provider (GNOME Keyring or KWallet) is "
                 "installed and unlocked.";
        auto w = store.write("0b5e8f7a-3c1d-4e2f-9a8b-7c6d5e4f3a2b", SecretMaterial("a", "b"));
        ok = ok && !w && w.error().message == r.error().message;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel::credentials
