// The keyring store's entry layout (parts, headers, stale parts) against a recording keyring
// client, and the error texts of keyring failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/profiles.hpp"
#include "commands/state.hpp"
#include "credentials/keyring.hpp"
#include "storage/db.hpp"
#include "storage/repo_profiles.hpp"
#include "support/store_fixture.hpp"

namespace ostrel::credentials {

using model::SecretMaterial;

using core::AppError;
using core::ErrorCode;

namespace {

constexpr const char* kId = "0b5e8f7a-3c1d-4e2f-9a8b-7c6d5e4f3a2b";
const std::string kAccount = std::string("profile:") + kId;

class RecordingClient : public KeyringClient {
 public:
  std::map<std::string, std::string> entries;
  std::vector<std::string> calls;
  std::map<std::string, KeyringFailure> fail_on;  // "get acct" / "set acct" / "del acct" / "open"

  // The one call (its index in `calls`) that fails, and whether the keyring still carries it out
  // before reporting the failure (a reply lost after the change was made).
  std::optional<std::size_t> fail_call;
  bool failed_call_applies = false;

  std::optional<KeyringFailure> failing(const std::string& call) {
    if (call != "open" && fail_call && calls.size() == *fail_call + 1 && !failed_call_applies)
      return KeyringFailure{KeyringErrorKind::PlatformFailure, "call failed", {}, 0};
    auto it = fail_on.find(call);
    if (it == fail_on.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, KeyringFailure> applied_then_failed() {
    if (fail_call && calls.size() == *fail_call + 1 && failed_call_applies)
      return std::unexpected(KeyringFailure{KeyringErrorKind::PlatformFailure, "reply lost", {}, 0});
    return {};
  }
  std::expected<void, KeyringFailure> open(std::string_view, std::string_view) override {
    if (auto f = failing("open")) return std::unexpected(*f);
    return {};
  }
  std::expected<std::optional<SecretString>, KeyringFailure> get(std::string_view,
                                                                 std::string_view a) override {
    std::string c = "get " + std::string(a);
    calls.push_back(c);
    if (auto f = failing(c)) return std::unexpected(*f);
    auto it = entries.find(std::string(a));
    if (auto f = applied_then_failed(); !f) return std::unexpected(f.error());
    if (it == entries.end()) return std::optional<SecretString>{};
    return std::optional<SecretString>(SecretString(it->second));
  }
  std::expected<void, KeyringFailure> set(std::string_view, std::string_view a,
                                          std::string_view b) override {
    std::string c = "set " + std::string(a);
    calls.push_back(c);
    if (auto f = failing(c)) return std::unexpected(*f);
    entries[std::string(a)] = std::string(b);
    return applied_then_failed();
  }
  std::expected<bool, KeyringFailure> remove(std::string_view, std::string_view a) override {
    std::string c = "del " + std::string(a);
    calls.push_back(c);
    if (auto f = failing(c)) return std::unexpected(*f);
    const bool erased = entries.erase(std::string(a)) > 0;
    if (auto f = applied_then_failed(); !f) return std::unexpected(f.error());
    return erased;
  }
};

struct Fixture : ::testing::Test {
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  KeyringStore store{"com.quarvel.ostrel", client};
  std::string part(int i) { return kAccount + ":part" + std::to_string(i); }
};

using KeyringChunks = Fixture;

TEST_F(KeyringChunks, ValueOfExactly2000BytesStaysWhole) {
  std::string v(2000, 'a');
  ASSERT_TRUE(store.write_chunked_secret(kAccount, v));
  EXPECT_EQ(client->entries.size(), 1u);
  EXPECT_EQ(client->entries[kAccount], v);
}

TEST_F(KeyringChunks, SplitsByBytesAndReadsBack) {
  struct Case { std::size_t len; std::vector<std::size_t> parts; };
  const Case cases[] = {{2001, {2000, 1}}, {4000, {2000, 2000}}, {4001, {2000, 2000, 1}}};
  for (const auto& c : cases) {
    client->entries.clear();
    std::string v;
    for (std::size_t i = 0; i < c.len; ++i) v.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(store.write_chunked_secret(kAccount, v));
    EXPECT_EQ(client->entries[kAccount],
              "{\"ostrelChunks\":" + std::to_string(c.parts.size()) + "}");
    for (std::size_t i = 0; i < c.parts.size(); ++i)
      EXPECT_EQ(client->entries[part(static_cast<int>(i))].size(), c.parts[i]) << c.len;
    auto back = store.read_chunked_secret(kAccount);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->view(), v);
  }
}

TEST_F(KeyringChunks, RewriteRemovesOnlyCountedStaleParts) {
  ASSERT_TRUE(store.write_chunked_secret(kAccount, std::string(9000, 'x')));  // 5 parts
  client->entries[part(7)] = "orphan";
  client->calls.clear();
  ASSERT_TRUE(store.write_chunked_secret(kAccount, std::string(3000, 'y')));  // 2 parts
  // The parts the old header counts are rewritten only while the base entry holds the whole value.
  std::vector<std::string> want = {"get " + kAccount, "set " + kAccount, "set " + part(0),
                                   "set " + part(1),  "set " + kAccount, "del " + part(2),
                                   "del " + part(3),  "del " + part(4)};
  EXPECT_EQ(client->calls, want);
  EXPECT_EQ(client->entries.count(part(7)), 1u);

  client->calls.clear();
  ASSERT_TRUE(store.write_chunked_secret(kAccount, "short"));
  want = {"get " + kAccount, "set " + kAccount, "del " + part(0), "del " + part(1)};
  EXPECT_EQ(client->calls, want);

  client->calls.clear();
  ASSERT_TRUE(store.write_chunked_secret(kAccount, "again"));  // plain previous value
  want = {"get " + kAccount, "set " + kAccount};
  EXPECT_EQ(client->calls, want);
}

TEST_F(KeyringChunks, HeaderRecognition) {
  EXPECT_EQ(read_chunk_header("{\"ostrelChunks\":3}"), 3u);
  EXPECT_EQ(read_chunk_header(" { \"other\": [1], \"ostrelChunks\" : 0 } "), 0u);
  EXPECT_FALSE(read_chunk_header("{\"ostrelChunks\":-1}"));
  EXPECT_FALSE(read_chunk_header("{\"ostrelChunks\":2.5}"));
  EXPECT_FALSE(read_chunk_header("{\"ostrelChunks\":\"3\"}"));
  EXPECT_FALSE(read_chunk_header("{\"ostrelChunks\":3,\"ostrelChunks\":3}"));
  EXPECT_FALSE(read_chunk_header("{\"ostrelChunks\":3}x"));
  EXPECT_FALSE(read_chunk_header("{\"accessKeyId\":\"a\",\"secretAccessKey\":\"b\"}"));
}

TEST_F(KeyringChunks, MissingPartAndZeroCount) {
  client->entries[kAccount] = "{\"ostrelChunks\":3}";
  client->entries[part(0)] = "a";
  client->entries[part(2)] = "c";
  auto r = store.read(kId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Part of the stored credential is missing. Re-enter the keys for this profile.");
  EXPECT_EQ(r.error().code, ErrorCode::CredentialStore);
  EXPECT_FALSE(r.error().detail);
  ASSERT_TRUE(store.remove(kId));  // the missing part counts as deleted
  EXPECT_TRUE(client->entries.empty());

  client->entries[kAccount] = "{\"ostrelChunks\":0}";
  auto z = store.read(kId);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message,
            "The stored credential could not be read. Re-enter the keys for this profile.");
  client->calls.clear();
  ASSERT_TRUE(store.remove(kId));
  EXPECT_EQ(client->calls, (std::vector<std::string>{"get " + kAccount, "del " + kAccount}));
}

TEST_F(KeyringChunks, HeaderAboveTheBoundIsNotTrusted) {
  client->entries[kAccount] = "{\"ostrelChunks\":18446744073709551615}";
  client->entries[part(0)] = "a";
  auto r = store.read(kId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "The stored credential could not be read. Re-enter the keys for this profile.");
  EXPECT_EQ(client->calls, (std::vector<std::string>{"get " + kAccount}));

  client->calls.clear();
  ASSERT_TRUE(store.remove(kId));
  EXPECT_EQ(client->calls, (std::vector<std::string>{"get " + kAccount, "del " + kAccount}));

  client->entries[kAccount] = "{\"ostrelChunks\":99999999}";
  client->calls.clear();
  ASSERT_TRUE(store.write_chunked_secret(kAccount, "v"));
  // get + set, then at most kMaxChunkParts clean-up deletes.
  EXPECT_EQ(client->calls.size(), 2 + kMaxChunkParts);
  EXPECT_EQ(client->calls.back(), "del " + part(static_cast<int>(kMaxChunkParts - 1)));
}

TEST_F(KeyringChunks, FailuresStopAtTheirStep) {
  KeyringFailure locked{KeyringErrorKind::NoStorageAccess, "collection is locked", {}, 0};
  client->fail_on["set " + part(1)] = locked;
  client->entries[kAccount] = "old";
  auto w = store.write_chunked_secret(kAccount, std::string(4500, 'z'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message,
            "Could not save the credential: access to the credential store was denied. On Linux, "
            "make sure a Secret Service provider (GNOME Keyring or KWallet) is installed and "
            "unlocked.");
  EXPECT_EQ(*w.error().detail, "Couldn't access platform storage: collection is locked");
  EXPECT_EQ(client->entries[kAccount], "old");  // the base entry stays
  EXPECT_EQ(client->entries.count(part(0)), 0u);  // the part written before the failure goes

  client->fail_on.clear();
  client->fail_on["get " + kAccount] = KeyringFailure{KeyringErrorKind::PlatformFailure, "boom", {}, 0};
  client->calls.clear();
  EXPECT_FALSE(store.write(kId, SecretMaterial("AKIA", "s")));
  EXPECT_EQ(client->calls.size(), 1u);  // nothing written after a failed read
}

// The part index of a part account of kAccount; none for the base entry.
std::optional<std::uint64_t> part_index(const std::string& account) {
  const std::string prefix = kAccount + ":part";
  if (!account.starts_with(prefix)) return std::nullopt;
  return std::stoull(account.substr(prefix.size()));
}

// A keyring that fails one call of a rewrite, each call in turn, with the change made or not:
// afterwards the previous value or the new one reads back whole, never neither and never a mix.
TEST_F(KeyringChunks, ARewriteFailingAtAnyCallLeavesOneWholeValue) {
  auto text = [](char c, std::size_t n) {
    std::string v(n, c);
    for (std::size_t i = 0; i < n; i += 997) v[i] = static_cast<char>('0' + i % 10);
    return v;
  };
  struct Case {
    const char* what;
    std::string before, after;
  };
  const Case cases[] = {
      {"plain to parts", text('a', 100), text('b', 4500)},
      {"parts to fewer parts", text('a', 9000), text('b', 3000)},
      {"parts to more parts", text('a', 3000), text('b', 9000)},
      {"parts to as many parts", text('a', 4500), text('b', 4500)},
      {"parts to plain", text('a', 4500), text('b', 10)},
      {"plain to plain", text('a', 10), text('b', 20)},
  };
  auto start_from = [&](const std::string& value) {
    client->entries.clear();
    client->fail_call.reset();
    ASSERT_TRUE(store.write_chunked_secret(kAccount, value));
    client->calls.clear();
  };
  for (const auto& c : cases) {
    start_from(c.before);
    ASSERT_TRUE(store.write_chunked_secret(kAccount, c.after)) << c.what;
    const std::size_t total = client->calls.size();
    for (bool applies : {false, true}) {
      for (std::size_t n = 0; n < total; ++n) {
        start_from(c.before);
        client->fail_call = n;
        client->failed_call_applies = applies;
        auto w = store.write_chunked_secret(kAccount, c.after);
        client->fail_call.reset();
        const std::string failed = client->calls.at(n);
        const std::string where = std::string(c.what) + ", failing " + failed + (applies ? " (carried out)" : "");
        EXPECT_FALSE(w) << where;
        auto back = store.read_chunked_secret(kAccount);
        ASSERT_TRUE(back) << where << ": " << back.error().message;
        ASSERT_TRUE(*back) << where << ": nothing stored";
        const std::string v((*back)->view());
        EXPECT_TRUE(v == c.before || v == c.after) << where << ": read " << v.size() << " bytes of neither";
        // A call that did fail leaves no part that no header counts, but for the stale parts a
        // failed clean-up did not reach.
        if (applies || failed.starts_with("del ")) continue;
        const std::uint64_t counted = read_chunk_header(client->entries[kAccount]).value_or(0);
        for (const auto& [account, bytes] : client->entries) {
          if (auto i = part_index(account)) {
            EXPECT_LT(*i, counted) << where << ": " << account << " left behind";
          }
        }
      }
    }
  }
}

TEST_F(KeyringChunks, ReadWriteDeleteOfKeys) {
  EXPECT_EQ(store.read(kId).value(), std::nullopt);
  ASSERT_TRUE(store.remove(kId));
  SecretMaterial keys("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  ASSERT_TRUE(store.write(kId, keys));
  EXPECT_EQ(client->entries[kAccount],
            "{\"accessKeyId\":\"AKIAIOSFODNN7EXAMPLE\",\"secretAccessKey\":"
            "\"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"}");
  auto back = store.read(kId);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, keys);

  client->entries[kAccount] = "{\"accessKeyId\":\"a\",\"secretAccessKey\":\"b\",\"x\":{\"y\":[1,2]}}";
  ASSERT_TRUE(store.read(kId).value());
  client->entries[kAccount] = "{\"accessKeyId\":\"a\"}";
  auto bad = store.read(kId);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "The stored credential could not be read. Re-enter the keys for this profile.");
  EXPECT_FALSE(bad.error().retryable);
}

TEST_F(KeyringChunks, NoDefaultStoreFailsAtOpen) {
  client->fail_on["open"] = KeyringFailure{KeyringErrorKind::NoDefaultStore, {}, {}, 0};
  auto r = store.read(kId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Could not open the credential entry: no credential store is available. On Linux, "
            "make sure a Secret Service provider (GNOME Keyring or KWallet) is installed and "
            "unlocked.");
  EXPECT_EQ(*r.error().detail, "No default store has been set, so cannot search or create entries");
  EXPECT_TRUE(client->calls.empty());
}

// update_profile over a keyring that fails one of its calls, each in turn: the connection keeps
// its row and old keys, or gets its new row and new keys; the keys are never lost.
TEST(KeyringProfileUpdate, AReplaceFailingAtAnyKeyringCallKeepsOneSetOfKeys) {
  const std::filesystem::path dir = testing::make_temp_dir();
  auto db = storage::open_database(dir / "ostrel.db");
  ASSERT_TRUE(db) << db.error().message;
  auto client = std::make_shared<RecordingClient>();
  commands::AppState state;
  state.db = *db;
  state.credentials = std::make_shared<KeyringStore>("com.quarvel.ostrel", client);
  // Session tokens long enough to be kept in parts.
  const SecretMaterial old_keys("AKIAOLDOLDOLDOLD0000", "old", SecretString(std::string(4500, 'o')));
  const SecretMaterial new_keys("AKIANEWNEWNEWNEW1111", "new", SecretString(std::string(6500, 'n')));
  auto input = [](const char* name) {
    profiles::ProfileInput in;
    in.name = name;
    in.auth = model::AuthConfig{model::AuthConfig::Temporary{}};
    return in;
  };
  for (std::size_t n = 0;; ++n) {
    client->fail_call.reset();
    auto p = commands::create_profile(state, input("Old"), old_keys.clone());
    ASSERT_TRUE(p) << p.error().message;
    client->calls.clear();
    client->fail_call = n;
    auto r = commands::update_profile(state, p->id, input("New"),
                                      profiles::CredentialUpdate{profiles::CredentialUpdate::Replace{new_keys.clone()}});
    const bool reached = client->calls.size() > n;
    client->fail_call.reset();
    auto keys = state.credentials->read(p->id.to_string());
    ASSERT_TRUE(keys && *keys) << "failing call " << n << ": " << (keys ? "no keys" : keys.error().message);
    auto lock = state.db->lock();
    auto row = storage::load_profile(lock.conn(), p->id);
    ASSERT_TRUE(row);
    if (r) {
      EXPECT_EQ(row->name, "New");
      EXPECT_EQ(**keys, new_keys) << "failing call " << n;
    } else {
      EXPECT_EQ(row->name, "Old");
      EXPECT_EQ(**keys, old_keys) << "failing call " << client->calls.at(n);
    }
    if (!reached) {
      EXPECT_TRUE(r) << r.error().message;
      break;
    }
    EXPECT_FALSE(r) << "failing call " << client->calls.at(n);
  }
  state.db.reset();
  db->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(KeyringAccounts, Names) {
  EXPECT_EQ(profile_account(kId), kAccount);
  EXPECT_EQ(kAccount.size(), 8u + 36u);
  EXPECT_EQ(part_account(kAccount, 0), kAccount + ":part0");
  EXPECT_EQ(part_account(kAccount, 12), kAccount + ":part12");
  EXPECT_EQ(KeyringStore("com.quarvel.ostrel", std::make_shared<RecordingClient>()).display_name(),
            "Secret Service (GNOME Keyring / KWallet)");
}

TEST(CredentialStoreError, ShortTextsAndDetails) {
  struct Case { KeyringFailure f; const char* short_text; const char* detail; };
  const Case cases[] = {
      {{KeyringErrorKind::PlatformFailure, "dbus gone", {}, 0}, "the credential store reported an error", "Platform failure: dbus gone"},
      {{KeyringErrorKind::NoStorageAccess, "locked", {}, 0}, "access to the credential store was denied", "Couldn't access platform storage: locked"},
      {{KeyringErrorKind::NoEntry, {}, {}, 0}, "the credential store returned an error", "No matching credential found"},
      {{KeyringErrorKind::BadEncoding, {}, {}, 0}, "the stored credential is corrupted", "Password data is not valid UTF-8"},
      {{KeyringErrorKind::BadDataFormat, "x", {}, 0}, "the stored credential is corrupted", "Secret data is malformed: x"},
      {{KeyringErrorKind::BadStoreFormat, "y", {}, 0}, "the credential store returned an error", "Store data is malformed: y"},
      {{KeyringErrorKind::TooLong, {}, "account", 255}, "the credential is too large for the store", "Value of 'account' is longer than the platform limit of 255 chars"},
      {{KeyringErrorKind::Invalid, "bad", "service", 0}, "the credential store returned an error", "Value of 'service' is invalid: bad"},
      {{KeyringErrorKind::Ambiguous, "a, b", {}, 2}, "the credential store returned an error", "Entry is matched by 2 credentials: a, b"},
      {{KeyringErrorKind::NoDefaultStore, {}, {}, 0}, "no credential store is available", "No default store has been set, so cannot search or create entries"},
      {{KeyringErrorKind::NotSupported, "nope", {}, 0}, "the credential store returned an error", "Unsupported: nope"},
  };
  for (const auto& c : cases) {
    AppError e = credential_store_error(c.f, "read the credential");
    EXPECT_EQ(e.code, ErrorCode::CredentialStore);
    EXPECT_FALSE(e.retryable);
    EXPECT_EQ(e.message, std::string("Could not read the credential: ") + c.short_text +
                             "." + std::string(kCredentialStoreAdvice));
    ASSERT_TRUE(e.detail);
    EXPECT_EQ(*e.detail, c.detail);
  }
  // Details pass redaction.
  AppError r = credential_store_error(
      {KeyringErrorKind::PlatformFailure, "key AKIAIOSFODNN7EXAMPLE refused", {}, 0}, "save the credential");
  EXPECT_EQ(r.detail->find("IOSFODNN7EXAMPLE"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::credentials
