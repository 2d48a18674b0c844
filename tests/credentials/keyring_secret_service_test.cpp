// The keyring store against a real Secret Service (gnome-keyring-daemon on a private session bus,
// as scripts/with-services.sh starts it). Skipped only when no session bus address is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include <libsecret/secret.h>

#include "credentials/keyring.hpp"
#include "platform/base/uuid.hpp"

namespace ostrel {
namespace {

bool have_session_bus() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a != nullptr && *a != '\0';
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

  // A short value replaces the parts.
  ASSERT_TRUE(store.write(id, SecretMaterial("AKIAIOSFODNN7EXAMPLE", "s")));
  EXPECT_EQ(store.read_keyring_value(part_account(account, 0)).value(), std::nullopt);
  EXPECT_EQ(store.read_keyring_value(part_account(account, 2)).value(), std::nullopt);
  ASSERT_TRUE(store.remove(id));
  EXPECT_EQ(store.read_keyring_value(account).value(), std::nullopt);
}

// Locking changes the keyring for everyone on the bus, so this case runs in a child process with
// a private session bus and keyring daemon of its own.
TEST(SecretServiceLocked, LockedCollectionIsAnAccessFailure) {
  if (!have_session_bus()) GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is not set";
  if (std::getenv("OSTREL_KEYRING_LOCK_CHILD") == nullptr) {
    char dir_template[] = "/tmp/ostrel-keyring-lock.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    std::string cmd =
        // No display: an unlock prompt must fail at once instead of waiting for a user.
        "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + dir + "' XDG_DATA_HOME='" + dir +
        "/data' XDG_RUNTIME_DIR='" + dir + "' timeout 120 dbus-run-session -- sh -c 'echo pw | gnome-keyring-daemon --unlock "
        "--components=secrets >/dev/null 2>&1; OSTREL_KEYRING_LOCK_CHILD=1 exec \"$0\" "
        "--gtest_filter=SecretServiceLocked.*' /proc/" + std::to_string(getpid()) +
        "/exe >'" + dir + "/out' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(rc, 0) << "child failed; see its output";
    if (rc != 0) (void)std::system(("cat '" + dir + "/out' | grep -v Gtk-WARNING | tail -20").c_str());
    (void)std::system(rm.c_str());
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

  auto w = store.write(id, SecretMaterial("AKIAIOSFODNN7EXAMPLE", "other"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, ErrorCode::CredentialStore);
  EXPECT_TRUE(w.error().message.starts_with("Could not save the credential: ")) << w.error().message;
  EXPECT_TRUE(w.error().message.ends_with(std::string(kCredentialStoreAdvice)));
  EXPECT_FALSE(w.error().retryable);
  auto r = store.read(id);
  if (r) {
    EXPECT_EQ(*r, std::nullopt) << "a locked item must not read back";
  } else {
    EXPECT_EQ(r.error().code, ErrorCode::CredentialStore);
  }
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
                  init.error().message.ends_with(std::string(kCredentialStoreAdvice)) &&
                  credential_store_init_failure().has_value();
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
}  // namespace ostrel
