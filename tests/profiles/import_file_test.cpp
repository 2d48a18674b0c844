// Reading and validating import files: kinds, format ids, schema versions, limits, and the
// removals with their warnings.
#include <gtest/gtest.h>

#include <string>

#include "profiles/backup_container.hpp"
#include "profiles/import_file.hpp"

namespace ostrel::profiles {

using model::AssumeRoleSource;
using model::AuthConfig;

using core::ErrorCode;
using core::Result;

namespace {

constexpr const char* kP1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kP2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kG1 = "33333333-3333-4333-8333-333333333333";
constexpr const char* kImportPassword = "import test password";

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string envelope(std::string_view format, const std::string& rest, const std::string& version = "1") {
  return "{\"format\":\"" + std::string(format) + "\",\"schemaVersion\":" + version +
         ",\"exportedAt\":\"2025-01-01T00:00:00Z\",\"profiles\":[" + rest;
}

std::string static_profile(const char* id, const std::string& name = "P", const std::string& extra = "") {
  return std::string("{\"id\":\"") + id + "\",\"name\":\"" + name + "\",\"auth\":{\"type\":\"static\"}" + extra + "}";
}

Result<ParsedImport> read_plain(const std::string& text) { return read_import_file(as_bytes(text), std::nullopt); }

Result<ParsedImport> read_sealed(const std::string& json) {
  auto sealed = seal_backup(as_bytes(json), kImportPassword, KdfParams{64, 1, 1});
  EXPECT_TRUE(sealed);
  return read_import_file(*sealed, SecretString(kImportPassword));
}

TEST(ImportFileReading, RefusalsInOrder) {
  struct Case {
    std::string text;
    ErrorCode code;
    std::string message;
  };
  const std::string one = static_profile(kP1) + "]}";
  const std::vector<Case> cases = {
      {"[1,2", ErrorCode::InvalidFormat, "The file is not valid JSON (EOF while parsing a list at line 1 column 5)."},
      {envelope("ostrel-backup", one), ErrorCode::InvalidFormat,
       "This backup is not encrypted. Ostrel backups must be encrypted."},
      {envelope("Ostrel-profiles", one), ErrorCode::InvalidFormat,
       "This is not an Ostrel profile file (missing or unknown \"format\")."},
      {"[]", ErrorCode::InvalidFormat, "This is not an Ostrel profile file (missing or unknown \"format\")."},
      {envelope("ostrel-profiles", one, "\"1\""), ErrorCode::InvalidFormat, "The file has no schemaVersion."},
      {envelope("ostrel-profiles", one, "1.5"), ErrorCode::InvalidFormat, "The file has no schemaVersion."},
      {envelope("ostrel-profiles", one, "-1"), ErrorCode::InvalidFormat, "The file has no schemaVersion."},
      {envelope("ostrel-profiles", one, "0"), ErrorCode::InvalidFormat, "Invalid schemaVersion 0."},
      {envelope("ostrel-profiles", one, "2"), ErrorCode::UnsupportedVersion,
       "This file uses profile format version 2, but this version of Ostrel supports up to version 1. Update Ostrel "
       "to import it."},
      {envelope("ostrel-profiles", one, "5000000000"), ErrorCode::UnsupportedVersion,
       "This file uses profile format version 4294967295, but this version of Ostrel supports up to version 1. "
       "Update Ostrel to import it."},
      {envelope("ostrel-profiles", one, "123456789012345678901234567890"), ErrorCode::UnsupportedVersion,
       "This file uses profile format version 4294967295, but this version of Ostrel supports up to version 1. "
       "Update Ostrel to import it."},
      {envelope("ostrel-profiles", one, "1e30"), ErrorCode::InvalidFormat, "The file has no schemaVersion."},
      {envelope("ostrel-profiles", one, "-123456789012345678901234567890"), ErrorCode::InvalidFormat,
       "The file has no schemaVersion."},
      {R"({"format":"ostrel-profiles","schemaVersion":1,"profiles":[]})", ErrorCode::InvalidFormat,
       "The profile file is not valid: missing field `exportedAt`"},
      {envelope("ostrel-profiles", static_profile(kP1, "A") + "," + static_profile(kP1, "") + "]}"),
       ErrorCode::InvalidFormat, std::string("The file contains the profile ID ") + kP1 + " more than once."},
      {envelope("ostrel-profiles", static_profile(kP1, std::string(80, 'n'), R"(,"options":{"maxAttempts":0})") + "]}"),
       ErrorCode::InvalidFormat,
       "Profile \"" + std::string(60, 'n') + "\" is invalid: Max attempts must be between 1 and 10."},
  };
  for (const auto& c : cases) {
    auto r = read_plain(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(ImportFileReading, SizeLimitAndProfileCount) {
  std::string profiles;
  for (int i = 0; i < 1001; ++i) {
    if (i) profiles += ",";
    profiles += static_profile(Uuid::new_v4().to_string().c_str(), "P" + std::to_string(i));
  }
  auto thousand_and_one = read_plain(envelope("ostrel-profiles", profiles + "]}"));
  ASSERT_FALSE(thousand_and_one);
  EXPECT_EQ(thousand_and_one.error().message, "The file contains too many profiles.");
  auto last = profiles.rfind(",{");
  auto thousand = read_plain(envelope("ostrel-profiles", profiles.substr(0, last) + "]}"));
  ASSERT_TRUE(thousand) << thousand.error().message;
  EXPECT_EQ(thousand->document.profiles.size(), 1000u);

  std::string at_limit = envelope("ostrel-profiles", static_profile(kP1) + "]}");
  at_limit.append(kImportFileMaxBytes - at_limit.size(), ' ');
  EXPECT_TRUE(read_plain(at_limit));
  at_limit.push_back(' ');
  auto over = read_plain(at_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "The file is too large to be an Ostrel profile file.");
}

TEST(ImportFileReading, PlainFileDropsKeysAndRemovalsWarn) {
  std::string text = envelope("ostrel-profiles",
                              static_profile(kP1, "A", std::string(R"(,"groupId":")") + kG1 + "\"") + "," +
                                  static_profile(kP2, "B", R"(,"groupId":"44444444-4444-4444-8444-444444444444")") +
                                  "],") +
                     R"("groups":[{"id":")" + kG1 + R"(","name":"  "},{"id":"55555555-5555-4555-8555-555555555555","name":" "}],)" +
                     R"("favorites":[{"profileId":")" + kP1 + R"(","bucket":""},{"profileId":")" + kP2 +
                     R"(","bucket":"ok"},{"profileId":"66666666-6666-4666-8666-666666666666","bucket":"x"}],)" +
                     R"("credentials":[{"profileId":")" + kP1 + R"(","accessKeyId":"AKIAIOSFODNN7EXAMPLE","secretAccessKey":"s"}]})";
  auto r = read_plain(text);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->encrypted);
  EXPECT_TRUE(r->document.credentials.empty());
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "Credentials found in an unencrypted file were ignored. Use an encrypted backup to "
                             "transfer keys.",
                             "A group with an invalid name was ignored.", "A group with an invalid name was ignored.",
                             "Favorites referring to missing profiles were ignored."}));
  EXPECT_TRUE(r->document.groups.empty());
  // References to a group dropped for its name and to one absent from the file are both cleared.
  EXPECT_FALSE(r->document.profiles[0].group_id);
  EXPECT_FALSE(r->document.profiles[1].group_id);
  ASSERT_EQ(r->document.favorites.size(), 1u);
  EXPECT_EQ(r->document.favorites[0].bucket, "ok");
}

// Favorites arriving in a file pass the checks of a favorite the user adds: one they refuse is
// left out under its own warning, and a kept label is stored as such a favorite stores it.
TEST(ImportFileReading, FavoritesPassTheFavoriteChecks) {
  struct Row {
    std::string favorite;  // the members after profileId
    std::optional<std::optional<std::string>> kept;  // none: removed; else the label kept
  } rows[] = {
      {R"("bucket":"b","prefix":"p/","label":" Reports ")", std::optional<std::string>("Reports")},
      {R"("bucket":"b","label":"   ")", std::optional<std::string>()},
      {R"("bucket":"b","prefix":"")", std::optional<std::string>()},
      {R"("bucket":")" + std::string(255, 'b') + "\"", std::optional<std::string>()},
      {R"("bucket":")" + std::string(256, 'b') + "\"", std::nullopt},
      {R"("bucket":"b","prefix":")" + std::string(1025, 'p') + "\"", std::nullopt},
      {R"("bucket":"b","prefix":"a\u0000b")", std::nullopt},
      {R"("bucket":"b","label":")" + std::string(1025, 'l') + "\"", std::nullopt},
      {R"("bucket":"b","label":"a\u0007b")", std::nullopt},
      {R"("bucket":"b","label":"a\u202eb")", std::nullopt},
      {R"("bucket":"b","label":"a\u2066b")", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.favorite);
    auto got = read_plain(envelope("ostrel-profiles", static_profile(kP1) + "],") + R"("favorites":[{"profileId":")" +
                          kP1 + "\"," + r.favorite + "}]}");
    ASSERT_TRUE(got) << got.error().message;
    if (!r.kept) {
      EXPECT_TRUE(got->document.favorites.empty());
      EXPECT_EQ(got->warnings, std::vector<std::string>{"Favorites with an invalid bucket, folder or label were ignored."});
      continue;
    }
    ASSERT_EQ(got->document.favorites.size(), 1u);
    EXPECT_EQ(got->document.favorites[0].label, *r.kept);
    EXPECT_TRUE(got->warnings.empty());
  }
}

TEST(ImportFileReading, BackupCredentialsAreMatchedToProfiles) {
  auto cred = [](const char* id, const char* key, const char* secret = "s3cret") {
    return std::string(R"({"profileId":")") + id + R"(","accessKeyId":")" + key + R"(","secretAccessKey":")" + secret +
           "\"}";
  };
  std::string json =
      envelope("ostrel-backup",
               static_profile(kP1) + "," +
                   std::string(R"({"id":")") + kP2 +
                   R"(","name":"cli","auth":{"type":"aws-cli-profile","profileName":"dev"}},)" +
                   R"({"id":"77777777-7777-4777-8777-777777777777","name":"tmp","auth":{"type":"temporary"}}],)") +
      "\"credentials\":[" + cred(kP1, "AKIAIOSFODNN7EXAMPLE") + "," + cred(kP1, "AKIAIOSFODNN7EXAMPLF") + "," +
      cred(kP2, "AKIAIOSFODNN7EXAMPLE") + "," + cred("77777777-7777-4777-8777-777777777777", "AK IA") + "," +
      cred("88888888-8888-4888-8888-888888888888", "AKIAIOSFODNN7EXAMPLE") + "]}";
  auto r = read_sealed(json);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->encrypted);
  ASSERT_EQ(r->document.credentials.size(), 1u);
  EXPECT_EQ(r->document.credentials[0].access_key_id.view(), "AKIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(r->warnings,
            (std::vector<std::string>{"4 credential entries could not be matched to a profile and were ignored."}));

  std::string single = envelope("ostrel-backup", static_profile(kP1) + "],") + "\"credentials\":[" +
                       cred(kP1, "AKIAIOSFODNN7EXAMPLE") + "," + cred(kP1, "AKIAIOSFODNN7EXAMPLE") + "]}";
  auto s = read_sealed(single);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->warnings, (std::vector<std::string>{"1 credential entry could not be matched to a profile and were ignored."}));
}

TEST(ImportFileReading, BackupRefusals) {
  auto profiles_inside = read_sealed(envelope("ostrel-profiles", static_profile(kP1) + "]}"));
  ASSERT_FALSE(profiles_inside);
  EXPECT_EQ(profiles_inside.error().message, "This is not an Ostrel profile file (missing or unknown \"format\").");
  auto not_json = read_sealed("{\"format\":");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().message, "The decrypted backup is not valid.");
  auto empty = read_sealed("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "The decrypted backup is not valid.");
  auto sealed = seal_backup(as_bytes("{}"), kImportPassword, KdfParams{64, 1, 1});
  auto wrong = read_import_file(*sealed, SecretString("not the password"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ErrorCode::WrongPassword);
}

TEST(ConnectionIdentity, Forms) {
  AuthConfig st{AuthConfig::Static{}};
  EXPECT_EQ(connection_identity(std::nullopt, "eu-west-1", st, std::nullopt), "aws|eu-west-1|static||");
  EXPECT_EQ(connection_identity("HTTPS://Minio.Local:9000//", std::nullopt, st, "b"),
            "https://minio.local:9000||static||b");
  EXPECT_EQ(connection_identity("///", std::nullopt, st, std::nullopt), "||static||");
  AuthConfig role{AuthConfig::AssumeRole{"arn:R", {}, {}, {}, AssumeRoleSource{AssumeRoleSource::Static{}}}};
  EXPECT_EQ(connection_identity(std::nullopt, "US-EAST-1", role, std::nullopt), "aws|US-EAST-1|assume-role|arn:R|");
}

}  // namespace
}  // namespace ostrel::profiles
