// The backup container: key derivation against RFC 9106 and libsodium, sealing, and the opening
// tests in their order.
#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <string>

#include "profiles/backup_container.hpp"

namespace ostrel::profiles {

using model::Profile;

using core::ErrorCode;

namespace {

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Cheap costs for containers whose derivation is not the point of the test.
constexpr KdfParams kCheap{64, 1, 1};
constexpr const char* kPassword = "correct horse battery";

TEST(BackupKeyDerivation, Rfc9106Argon2idVector) {
  std::vector<std::uint8_t> pwd(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04), out(32);
  ASSERT_TRUE(argon2id_hash(pwd, salt, secret, ad, KdfParams{32, 3, 4}, out));
  EXPECT_EQ(hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(BackupKeyDerivation, ReferenceVectorWithoutSecret) {
  std::vector<std::uint8_t> out(32);
  ASSERT_TRUE(argon2id_hash(bytes_of("password"), bytes_of("somesalt"), {}, {}, KdfParams{65536, 2, 1}, out));
  EXPECT_EQ(hex(out), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

TEST(BackupKeyDerivation, OneLaneMatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 16> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 17);
  for (std::string_view password : {std::string_view(kPassword), std::string_view("pässwörd with ümlauts ")}) {
    BackupKey ours;
    ASSERT_TRUE(derive_backup_key(password, salt, KdfParams{65536, 3, 1}, ours));
    std::array<std::uint8_t, 32> theirs{};
    ASSERT_EQ(crypto_pwhash(theirs.data(), theirs.size(), password.data(), password.size(), salt.data(), 3,
                            65536u * 1024u, crypto_pwhash_ALG_ARGON2ID13),
              0);
    EXPECT_EQ(hex(ours), hex(theirs)) << password;
  }
}

TEST(BackupKeyDerivation, CostLimitsAreTestedBeforeAnyMemoryIsTaken) {
  struct Case {
    KdfParams p;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{1048577, 1, 1}, false}, {{127, 1, 16}, false}, {{128, 1, 16}, true}, {{64, 1, 0}, false},
      {{64, 1, 17}, false},     {{64, 0, 1}, false},   {{64, 17, 1}, false}, {{8, 1, 1}, true},
  };
  std::array<std::uint8_t, 16> salt{};
  for (const auto& c : cases) {
    BackupKey key;
    auto r = derive_backup_key("pw", salt, c.p, key);
    EXPECT_EQ(r.has_value(), c.accepted) << c.p.memory_kib << "/" << c.p.iterations << "/" << c.p.lanes;
    if (!r) {
      EXPECT_EQ(r.error().code, ErrorCode::InvalidFormat);
      EXPECT_EQ(r.error().message, "The backup file uses unsupported key-derivation parameters.");
    }
  }
}

TEST(BackupKeyDerivation, TrailingBlankChangesTheKey) {
  std::array<std::uint8_t, 16> salt{};
  BackupKey a, b;
  ASSERT_TRUE(derive_backup_key("0123456789", salt, kCheap, a));
  ASSERT_TRUE(derive_backup_key("0123456789 ", salt, kCheap, b));
  EXPECT_NE(a, b);
}

// In a child process the derivation gives the key it gives on the calling thread; a cancel ends
// it, also one whose costs would keep it busy for a long while.
TEST(BackupKeyDerivation, ChildProcessDerivationMatchesAndStopsOnCancel) {
  std::array<std::uint8_t, 16> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 5);
  const auto never = [] { return false; };
  for (const KdfParams p : {kCheap, KdfParams{4096, 2, 4}}) {
    BackupKey here, there;
    ASSERT_TRUE(derive_backup_key(kPassword, salt, p, here));
    auto r = derive_backup_key(kPassword, salt, p, there, never);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(hex(here), hex(there)) << p.memory_kib << "/" << p.iterations << "/" << p.lanes;
  }
  // 256 MiB and 16 passes: cancelled once the child runs.
  const auto start = std::chrono::steady_clock::now();
  BackupKey key;
  key.fill(7);
  auto r = derive_backup_key(kPassword, salt, KdfParams{262144, 16, 1}, key,
                             [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(r.error().message, "Opening the backup was cancelled.");
  EXPECT_EQ(hex(key), std::string(64, '0'));
}

TEST(BackupContainer, OpensSlowlyAboveTheCostThreshold) {
  struct Case {
    KdfParams p;
    bool slow;
  };
  const std::vector<Case> cases = {
      {{65536, 3, 1}, false},    {{262144, 4, 4}, false}, {{262145, 1, 1}, true},
      {{131072, 9, 1}, true},    {{1048576, 16, 16}, true},
  };
  for (const auto& c : cases) {
    auto sealed = seal_backup(bytes_of("{}"), kPassword, kCheap);
    ASSERT_TRUE(sealed);
    for (int i = 0; i < 4; ++i) {
      (*sealed)[11 + i] = static_cast<std::uint8_t>(c.p.memory_kib >> (8 * i));
      (*sealed)[15 + i] = static_cast<std::uint8_t>(c.p.iterations >> (8 * i));
      (*sealed)[19 + i] = static_cast<std::uint8_t>(c.p.lanes >> (8 * i));
    }
    EXPECT_EQ(backup_opens_slowly(*sealed), c.slow) << c.p.memory_kib << "/" << c.p.iterations;
  }
  EXPECT_FALSE(backup_opens_slowly(bytes_of("{\"format\":\"ostrel-profiles\"}")));
}

TEST(BackupContainer, SealAndOpenRoundTrip) {
  std::string json = R"({"format":"ostrel-backup"})";
  auto a = seal_backup(bytes_of(json), kPassword, kCheap);
  auto b = seal_backup(bytes_of(json), kPassword, kCheap);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 81 + json.size());
  EXPECT_TRUE(is_backup_container(*a));
  EXPECT_EQ(std::string(a->begin(), a->begin() + 8), std::string("OSTRBAK\0", 8));
  EXPECT_EQ((*a)[8], 1);
  EXPECT_EQ((*a)[9], 0);
  EXPECT_EQ((*a)[11], 64);  // memory, little-endian
  EXPECT_NE(std::vector<std::uint8_t>(a->begin() + 24, a->begin() + 40),
            std::vector<std::uint8_t>(b->begin() + 24, b->begin() + 40));  // salt
  EXPECT_NE(std::vector<std::uint8_t>(a->begin() + 41, a->begin() + 65),
            std::vector<std::uint8_t>(b->begin() + 41, b->begin() + 65));  // nonce
  auto plain = open_backup(*a, SecretString(kPassword));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(std::string(plain->begin(), plain->end()), json);

  auto empty = seal_backup({}, kPassword, kCheap);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 81u);
  auto none = open_backup(*empty, SecretString(kPassword));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(BackupContainer, OpeningTestsInOrder) {
  std::string json = R"({"x":1})";
  auto sealed = seal_backup(bytes_of(json), kPassword, kCheap);
  ASSERT_TRUE(sealed);
  auto with = [&](auto edit) {
    std::vector<std::uint8_t> b = *sealed;
    edit(b);
    return b;
  };
  const std::string wrong = "The password is incorrect, or the backup file has been modified or corrupted.";
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::optional<SecretString> password;
    ErrorCode code;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"no password, short", std::vector<std::uint8_t>(sealed->begin(), sealed->begin() + 80), std::nullopt,
                   ErrorCode::WrongPassword, "This backup is encrypted. Enter its password."});
  cases.push_back({"truncated", std::vector<std::uint8_t>(sealed->begin(), sealed->begin() + 80), SecretString(kPassword),
                   ErrorCode::InvalidFormat, "The backup file is truncated."});
  cases.push_back({"version 256", with([](auto& b) { b[8] = 0; b[9] = 1; }), SecretString(kPassword),
                   ErrorCode::UnsupportedVersion,
                   "This backup uses container version 256, which this version of Ostrel cannot read. Update Ostrel "
                   "and try again."});
  cases.push_back({"kdf id", with([](auto& b) { b[10] = 2; }), SecretString(kPassword), ErrorCode::InvalidFormat,
                   "The backup file uses an unsupported encryption scheme."});
  cases.push_back({"salt length", with([](auto& b) { b[23] = 15; }), SecretString(kPassword), ErrorCode::InvalidFormat,
                   "The backup file uses an unsupported encryption scheme."});
  cases.push_back({"cipher id", with([](auto& b) { b[40] = 2; }), SecretString(kPassword), ErrorCode::InvalidFormat,
                   "The backup file uses an unsupported encryption scheme."});
  cases.push_back({"lanes 17", with([](auto& b) { b[19] = 17; }), SecretString(kPassword), ErrorCode::InvalidFormat,
                   "The backup file uses unsupported key-derivation parameters."});
  cases.push_back({"wrong password", *sealed, SecretString("another password"), ErrorCode::WrongPassword, wrong});
  cases.push_back({"iterations 1 -> 2", with([](auto& b) { b[15] = 2; }), SecretString(kPassword),
                   ErrorCode::WrongPassword, wrong});
  cases.push_back({"salt byte", with([](auto& b) { b[30] ^= 1; }), SecretString(kPassword), ErrorCode::WrongPassword,
                   wrong});
  cases.push_back({"nonce byte", with([](auto& b) { b[50] ^= 1; }), SecretString(kPassword), ErrorCode::WrongPassword,
                   wrong});
  cases.push_back({"ciphertext byte", with([](auto& b) { b[66] ^= 1; }), SecretString(kPassword),
                   ErrorCode::WrongPassword, wrong});
  cases.push_back({"tag byte", with([](auto& b) { b.back() ^= 1; }), SecretString(kPassword), ErrorCode::WrongPassword,
                   wrong});
  for (const auto& c : cases) {
    auto r = open_backup(c.bytes, c.password);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    EXPECT_FALSE(r.error().detail) << c.what;
  }
}

TEST(BackupContainer, ContainerTestLooksAtTheMagicOnly) {
  std::string magic("OSTRBAK\0", 8);
  EXPECT_TRUE(is_backup_container(bytes_of(magic)));
  EXPECT_FALSE(is_backup_container(bytes_of(magic.substr(0, 7))));
  EXPECT_FALSE(is_backup_container(bytes_of(std::string("OSTRBAK\1", 8))));
  EXPECT_FALSE(is_backup_container(bytes_of("ostrbak\0")));
}

TEST(BackupPassword, Rule) {
  struct Case {
    std::string password;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"         ", "Use a password of at least 10 characters."},
      {"123456789", "Use a password of at least 10 characters."},
      {"          ", "The password must not be blank."},
      {"\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000", "The password must not be blank."},
      {"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", "Use a password of at least 10 characters."},
      {"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", std::nullopt},
      {" 12345678 ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_backup_password(c.password);
    if (!c.message) {
      EXPECT_TRUE(r) << c.password;
      continue;
    }
    ASSERT_FALSE(r) << c.password;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(r.error().message, *c.message);
  }
}

TEST(BackupWriterTask, KeepsOnlyEntriesOfDocumentProfiles) {
  Profile p;
  p.id = Uuid::new_v4();
  p.name = "Keys";
  ExportSelection sel;
  sel.profiles = {p};
  std::vector<PortableCredential> entries;
  entries.push_back(PortableCredential{p.id, SecretString("AKIAAAAAAAAAAAAAAAAA"), SecretString("mine"), std::nullopt});
  entries.push_back(PortableCredential{Uuid::new_v4(), SecretString("AKIABBBBBBBBBBBBBBBB"), SecretString("other"),
                                       std::nullopt});
  auto sealed = build_backup_task(SecretString(kPassword), sel, std::move(entries));
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ((*sealed)[11] | (*sealed)[12] << 8 | (*sealed)[13] << 16, 65536);
  auto plain = open_backup(*sealed, SecretString(kPassword));
  ASSERT_TRUE(plain);
  std::string text(plain->begin(), plain->end());
  EXPECT_NE(text.find("\"secretAccessKey\":\"mine\""), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
  EXPECT_EQ(text.find("AKIABBBB"), std::string::npos);

  auto refused = build_backup_task(SecretString("short"), sel, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Use a password of at least 10 characters.");
}

}  // namespace
}  // namespace ostrel::profiles
