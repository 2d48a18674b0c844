// The portable document: its written forms and the reading rules with their exact failure texts.
#include <gtest/gtest.h>

#include <string>

#include "profiles/portable.hpp"

namespace ostrel::profiles {

using storage::PortableFavorite;
using storage::PortablePreferences;
using storage::ThemePreference;
using storage::TransferSettings;
using storage::UiSettings;
using storage::ViewMode;

using model::AssumeRoleSource;
using model::AuthConfig;
using model::ConnectionOptions;
using model::CredentialHint;
using model::Group;
using model::Profile;

namespace {

constexpr const char* kDocId = "6f1c2a4e-8b3d-4c5e-9f10-1a2b3c4d5e6f";
constexpr const char* kDocId2 = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string doc_with(const std::string& members) {
  return R"({"format":"ostrel-profiles","schemaVersion":1,"exportedAt":"2025-03-09T10:00:00Z",)" + members + "}";
}
std::string profile_with(const std::string& extra) {
  return std::string(R"({"id":")") + kDocId + R"(","name":"P","auth":{"type":"static"})" + extra + "}";
}

std::expected<PortableDocument, std::string> read(const std::string& text) {
  auto v = parse_import_json(text);
  if (!v) return std::unexpected("parse: " + v.error());
  return read_portable_document(*v);
}

// Every failure text a reader can give, each reached through a whole document.
TEST(PortableReading, FailureTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string p = R"("profiles":[)" + profile_with("") + "]";
  const std::vector<Case> cases = {
      {doc_with(R"("groups":[{"id":")" + std::string(kDocId2) + R"(","name":"G","sortOrder":1.0}],)" + p),
       "invalid type: floating point `1.0`, expected i64"},
      {doc_with(R"("groups":[{"id":")" + std::string(kDocId2) + R"(","name":"G","sortOrder":9223372036854775808}],)" + p),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {doc_with(R"("groups":null,)" + p), "invalid type: null, expected a sequence"},
      {doc_with(R"("groups":["x"],)" + p), "invalid type: string \"x\", expected struct PortableGroup"},
      {doc_with(R"("favorites":[{"profileId":")" + std::string(kDocId) + R"("}],)" + p), "missing field `bucket`"},
      {doc_with(R"("favorites":[[")" + std::string(kDocId) + R"("]],)" + p),
       "invalid length 1, expected struct PortableFavorite with 4 elements"},
      {doc_with(R"("app":["a","b","c"],)" + p), "invalid length 3, expected fewer elements in array"},
      // `app` sorts before `profiles`: its bad value wins over the missing list.
      {doc_with(R"("app":5)"), "invalid type: integer `5`, expected struct AppStamp"},
      {doc_with(R"("profiles":[{"name":"x","color":5}])"), "invalid type: integer `5`, expected a string"},
      {doc_with(R"("profiles":[{"region":1,"color":true}])"), "invalid type: boolean `true`, expected a string"},
      {doc_with(R"("profiles":[{}])"), "missing field `id`"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"pathStyle":null)") + "]"),
       "invalid type: null, expected a boolean"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"options":null)") + "]"),
       "invalid type: null, expected struct ConnectionOptions"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"options":{"maxAttempts":4294967296})") + "]"),
       "invalid value: integer `4294967296`, expected u32"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"options":{"connectTimeoutSecs":-1})") + "]"),
       "invalid value: integer `-1`, expected u32"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"options":{"connectTimeoutSecs":3.5})") + "]"),
       "invalid type: floating point `3.5`, expected u32"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"options":{"checksumMode":"AUTO"})") + "]"),
       "unknown variant `AUTO`, expected one of `auto`, `when-supported`, `when-required`"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"options":{"checksumMode":{"auto":null,"x":null}})") + "]"),
       "invalid value: map, expected map with a single key"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"options":{"checksumMode":{"auto":1}})") + "]"),
       "invalid type: integer `1`, expected unit"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"options":{"checksumMode":null})") + "]"),
       "invalid type: null, expected string or map"},
      {doc_with(R"("profiles":[{"id":")" + std::string(kDocId) + R"(","name":"P","auth":{"type":"magic"}}])"),
       "unknown variant `magic`, expected one of `static`, `temporary`, `aws-cli-profile`, `sso`, `environment`, "
       "`assume-role`, `default-chain`"},
      {doc_with(R"("profiles":[{"id":")" + std::string(kDocId) + R"(","name":"P","auth":{}}])"), "missing field `type`"},
      {doc_with(R"("profiles":[{"id":")" + std::string(kDocId) + R"(","name":"P","auth":5}])"),
       "invalid type: integer `5`, expected internally tagged enum AuthConfig"},
      {doc_with(R"("profiles":[{"id":")" + std::string(kDocId) + R"(","name":"P","auth":{"type":"sso"}}])"),
       "missing field `profileName`"},
      {doc_with(R"("profiles":[[")" + std::string(kDocId) + R"(","P"]])"),
       "invalid length 4, expected struct PortableProfile with 12 elements"},
      {doc_with(R"("profiles":[[")" + std::string(kDocId) + R"("]])"),
       "invalid length 1, expected struct PortableProfile with 12 elements"},
      {doc_with(R"("profiles":[{"id":"not-a-uuid","name":"P","auth":{"type":"static"}}])"),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 10"},
      {doc_with(R"("profiles":[{"id":"urn:uuId:67e55044-10b1-426f-9247-bb680e5fe0c","name":"P","auth":{"type":"static"}}])"),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 44"},
      {doc_with(R"("profiles":[{"id":"urm:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","name":"P","auth":{"type":"static"}}])"),
       "UUID parsing failed: invalid characters before the UUID"},
      {doc_with(R"("profiles":[{"id":"Urn:UUID:67e55044-10b1-426f-9247-bb680e5fe0cg","name":"P","auth":{"type":"static"}}])"),
       "UUID parsing failed: invalid character at position 36"},
      {doc_with(R"("profiles":[{"id":5,"name":"P","auth":{"type":"static"}}])"),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"createdAt":"2024-05-01")") + "]"), "premature end of input"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"createdAt":"2024-05-01T10:00:00Zx")") + "]"), "trailing input"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"createdAt":"2024-13-01T10:00:00Z")") + "]"),
       "input is out of range"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"createdAt":"2024-05-01X10:00:00Z")") + "]"),
       "input contains invalid characters"},
      {doc_with(R"("profiles":[)" + profile_with(R"(,"createdAt":5)") + "]"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {doc_with(R"("credentials":[{"profileId":")" + std::string(kDocId) + R"(","accessKeyId":"AKIA"}],)" + p),
       "missing field `secretAccessKey`"},
      {doc_with(R"("preferences":"dark",)" + p), "invalid type: string \"dark\", expected struct PortablePreferences"},
      {doc_with(R"("preferences":["light",null,null,null],)" + p), "invalid length 4, expected fewer elements in array"},
      {doc_with(R"("preferences":{"theme":"Dark"},)" + p),
       "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {doc_with(R"("preferences":{"ui":{"viewMode":"tiles"}},)" + p), "unknown variant `tiles`, expected `list` or `grid`"},
      {doc_with(R"("preferences":{"transfers":{"localConflict":null}},)" + p),
       "invalid type: null, expected string or map"},
      {doc_with(R"("preferences":{"transfers":{"concurrency":"3"}},)" + p),
       "invalid type: string \"3\", expected u32"},
      {doc_with(R"("preferences":{"transfers":{"ignoreSystemFiles":1}},)" + p),
       "invalid type: integer `1`, expected a boolean"},
      {doc_with(R"("preferences":{"transfers":[1,2,3,4,5,"ask","ask",true,9]},)" + p),
       "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.expected) << c.text;
  }
}

TEST(PortableReading, DefaultsNullsAndAlternateForms) {
  auto r = read(doc_with(R"("app":null,"preferences":{"theme":{"dark":null},"transfers":{},"ui":{"viewMode":"grid"}},)"
                         R"("groups":[[")" + std::string(kDocId2) + R"(","G"]],)"
                         R"("favorites":[{"profileId":"uRn:UuId:)" + std::string(kDocId) + R"(","bucket":"b","label":"x","label":null}],)"
                         R"("profiles":[{"id":"{)" + std::string(kDocId) + R"(}","name":"P","region":null,"sortOrder":"ignored",)"
                         R"("auth":{"type":"environment","extra":[1]},"createdAt":"2024-05-01 10:00:00+02:00","x":{"y":[]}},)"
                         R"([")" + std::string(kDocId2) + R"(","Q",null,null,["aws-cli-profile","dev"]]])"));
  ASSERT_TRUE(r) << r.error();
  const auto& d = *r;
  EXPECT_FALSE(d.app);
  ASSERT_EQ(d.profiles.size(), 2u);
  EXPECT_EQ(d.profiles[0].id.to_string(), kDocId);
  EXPECT_FALSE(d.profiles[0].region);
  EXPECT_EQ(d.profiles[0].auth.tag(), "environment");
  EXPECT_EQ(d.profiles[0].options, ConnectionOptions{});
  EXPECT_EQ(format_rfc3339(*d.profiles[0].created_at), "2024-05-01T08:00:00Z");
  EXPECT_EQ(std::get<AuthConfig::AwsCliProfile>(d.profiles[1].auth.kind).profile_name, "dev");
  ASSERT_EQ(d.groups.size(), 1u);
  EXPECT_EQ(d.groups[0].sort_order, 0);
  ASSERT_EQ(d.favorites.size(), 1u);
  EXPECT_EQ(d.favorites[0].profile_id.to_string(), kDocId);  // the prefix in any letter case
  EXPECT_EQ(d.favorites[0].prefix, "");
  EXPECT_FALSE(d.favorites[0].label);  // the later of two values
  ASSERT_TRUE(d.preferences);
  EXPECT_EQ(d.preferences->theme, ThemePreference::Dark);
  EXPECT_EQ(d.preferences->transfers, TransferSettings{});
  UiSettings grid;
  grid.view_mode = ViewMode::Grid;
  EXPECT_EQ(d.preferences->ui, grid);
}

// Instants beyond the years 1677-2262 read as the earliest or latest one, never wrapped around.
TEST(PortableReading, TimestampsOutsideTheNanosecondRangeSaturate) {
  struct Case {
    std::string text;
    std::string exported;
  };
  const std::vector<Case> cases = {
      {"4050-01-01T00:00:00Z", format_rfc3339(SysTime::max())},
      {"9999-12-31T23:59:59.999999999+23:59", format_rfc3339(SysTime::max())},
      {"1600-01-01T00:00:00Z", format_rfc3339(SysTime::min())},
      {"0000-03-01T00:00:00-23:59", format_rfc3339(SysTime::min())},
      {"2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z"},
      {"1678-01-01T00:00:00+01:00", "1677-12-31T23:00:00Z"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"format":"ostrel-profiles","schemaVersion":1,"exportedAt":")" + c.text +
                       R"(","profiles":[)" + profile_with(R"(,"createdAt":")" + c.text + R"(")") + "]}";
    auto r = read(text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(format_rfc3339(r->exported_at), c.exported) << c.text;
    ASSERT_TRUE(r->profiles.at(0).created_at) << c.text;
    EXPECT_EQ(format_rfc3339(*r->profiles[0].created_at), c.exported) << c.text;
  }
}

TEST(PortableReading, NestingIsBounded) {
  std::string deep(100000, '[');
  auto v = parse_import_json(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("recursion limit"), std::string::npos);
}

PortableDocument sample_document() {
  Profile p;
  p.id = *Uuid::parse(kDocId);
  p.name = "Tab\there \"q\" \xC3\xBC \x01";
  p.auth = AuthConfig{AuthConfig::AssumeRole{"arn:aws:iam::1:role/r", std::nullopt, "s", 900,
                                             AssumeRoleSource{AssumeRoleSource::AwsCliProfile{"base"}}}};
  p.group_id = *Uuid::parse(kDocId2);
  p.sort_order = 7;
  p.credential_hint = CredentialHint{"AKIA\u2026MPLE", false};
  p.created_at = SysTime{} + std::chrono::nanoseconds(1'700'000'000'123'456'000);
  p.updated_at = now_utc();
  ExportSelection sel;
  sel.profiles = {p};
  sel.groups = {Group{*Uuid::parse(kDocId2), "Team", 3, true}, Group{Uuid::new_v4(), "Unused", 1, false}};
  sel.favorites = {PortableFavorite{p.id, "bucket", "a/", std::nullopt}};
  sel.preferences = PortablePreferences{ThemePreference::Light, TransferSettings{}, std::nullopt};
  PortableDocument doc = build_portable_document(kBackupFormat, sel);
  doc.credentials.push_back(PortableCredential{p.id, SecretString("AKIAIOSFODNN7EXAMPLE"), SecretString("se\"cret"),
                                               std::nullopt});
  return doc;
}

TEST(PortableWriting, BothFormsRoundTrip) {
  PortableDocument doc = sample_document();
  SecretString compact = write_compact_document(doc);
  std::string pretty = write_pretty_document(doc);

  EXPECT_EQ(pretty.back(), '\n');
  EXPECT_NE(pretty[pretty.size() - 2], '\n');
  EXPECT_EQ(pretty.find("credentials"), std::string::npos);
  EXPECT_NE(pretty.find("\n  \"format\": \"ostrel-backup\",\n"), std::string::npos);
  EXPECT_NE(pretty.find(R"("name": "Tab\there \"q\" ü \u0001")"), std::string::npos);
  EXPECT_EQ(compact.view().find('\n'), std::string::npos);
  EXPECT_EQ(compact.view().back(), '}');
  // Groups are only those the profiles use; the ui entry is written as null; the fraction keeps
  // only the digits it needs.
  EXPECT_NE(compact.view().find(R"("groups":[{"id":")" + std::string(kDocId2) + R"(","name":"Team","sortOrder":3}])"),
            std::string::npos);
  EXPECT_NE(compact.view().find(R"("label":null)"), std::string::npos);
  EXPECT_NE(compact.view().find(R"("ui":null)"), std::string::npos);
  EXPECT_NE(compact.view().find(R"("createdAt":"2023-11-14T22:13:20.123456Z")"), std::string::npos);
  EXPECT_EQ(compact.view().find("sortOrder\":7"), std::string::npos);
  EXPECT_EQ(compact.view().find("credentialHint"), std::string::npos);
  EXPECT_NE(compact.view().find(R"(,"credentials":[{"profileId":")" + std::string(kDocId) +
                                R"(","accessKeyId":"AKIAIOSFODNN7EXAMPLE","secretAccessKey":"se\"cret"}]})"),
            std::string::npos);

  for (std::string_view text : {compact.view(), std::string_view(pretty)}) {
    auto v = parse_import_json(text);
    ASSERT_TRUE(v) << v.error();
    auto back = read_portable_document(*v);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->profiles, doc.profiles);
    EXPECT_EQ(back->groups, doc.groups);
    EXPECT_EQ(back->favorites, doc.favorites);
    EXPECT_EQ(back->preferences, doc.preferences);
    EXPECT_EQ(back->exported_at, doc.exported_at);
    EXPECT_EQ(back->app, doc.app);
  }
}

TEST(PortableWriting, MinimalDocumentHasOnlyTheRequiredEnvelope) {
  Profile p;
  p.id = Uuid::new_v4();
  p.name = "Solo";
  p.group_id = Uuid::new_v4();  // names a group that is not stored
  ExportSelection sel;
  sel.profiles = {p};
  PortableDocument doc = build_portable_document(kProfilesFormat, sel);
  auto v = parse_import_json(write_pretty_document(doc));
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.emplace_back(it.key().data(), it.key().size());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "exportedAt", "format", "profiles", "schemaVersion"}));
  EXPECT_EQ(doc.profiles[0].group_id, p.group_id);
}

}  // namespace
}  // namespace ostrel::profiles
