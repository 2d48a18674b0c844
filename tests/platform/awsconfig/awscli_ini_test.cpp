// The INI dialect of the AWS CLI files, the merged shared configuration, the region chain and the
// endpoint lookup.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/awsconfig/environment.hpp"
#include "platform/awsconfig/ini.hpp"
#include "platform/awsconfig/shared_config.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::awsconfig {
namespace {

TEST(AwsCliIni, CleanValueTable) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"  us-east-1  ", "us-east-1"},
      {"us-east-1 # comment", "us-east-1"},
      {"us-east-1\t; comment", "us-east-1"},
      {"value#glued", "value#glued"},
      {"value;glued", "value;glued"},
      {"#starts", "#starts"},
      {"a b  # c # d", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},          // no-break space is white space
      {"x\xC2\xA0#c", "x"},                // and starts a comment after it
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_ini_value(c.raw), c.want) << c.raw;
}

TEST(AwsCliIni, GrammarTable) {
  const char* text =
      "; leading comment\n"
      "orphan = ignored\n"
      "[default]\r\n"
      "region = eu-west-1 # trailing\n"
      "AWS_ACCESS_KEY_ID = AKIAEXAMPLE\n"
      "  # indented comment\n"
      "no equals sign here\n"
      "s3 =\n"
      "  endpoint_url = https://s3.example.test\n"
      "\tAddressing_Style = path\n"
      "  not a sub property\n"
      "[ profile work ] trailing text\n"
      "region=us-west-2\n"
      "region=us-west-1\n"
      "  [profile indented]\n"
      "  key = ordinary key\n"
      "[broken\n"
      "after_broken = still in indented\n"
      "[default]\n"
      "output = json\n";
  IniDocument doc = parse_cli_ini(text);
  ASSERT_EQ(doc.size(), 3u);
  const auto& d = doc.at("default");
  EXPECT_EQ(d.at("region"), "eu-west-1");
  EXPECT_EQ(d.at("aws_access_key_id"), "AKIAEXAMPLE");  // keys are lower-cased
  EXPECT_EQ(d.at("s3"), "");
  EXPECT_EQ(d.at("s3.endpoint_url"), "https://s3.example.test");
  EXPECT_EQ(d.at("s3.addressing_style"), "path");
  EXPECT_EQ(d.at("output"), "json");  // a repeated section continues the earlier one
  EXPECT_EQ(d.count("no equals sign here"), 0u);
  EXPECT_EQ(doc.at("profile work").at("region"), "us-west-1");  // the last value wins
  const auto& ind = doc.at("profile indented");
  EXPECT_EQ(ind.at("key"), "ordinary key");  // indented right after a header: an ordinary key
  EXPECT_EQ(ind.at("after_broken"), "still in indented");
  EXPECT_EQ(doc.count("orphan"), 0u);
}

TEST(AwsCliIni, ByteOrderMarkIsNotWhiteSpace) {
  IniDocument doc = parse_cli_ini("\xEF\xBB\xBF[default]\nregion = x\n[other]\nregion = y");
  EXPECT_EQ(doc.count("default"), 0u);
  EXPECT_EQ(doc.at("other").at("region"), "y");  // the last line needs no newline
}

TEST(AwsCliIni, SectionNamesKeepTheirCase) {
  IniDocument doc = parse_cli_ini("[Default]\nA=1\n[default]\nb=2\n");
  EXPECT_EQ(doc.at("Default").at("a"), "1");
  EXPECT_EQ(doc.at("default").at("b"), "2");
}

TEST(AwsCliIni, WipeEmptiesTheDocument) {
  IniDocument doc = parse_cli_ini("[x]\naws_secret_access_key = s3cr3t\n");
  wipe_ini(doc);
  EXPECT_TRUE(doc.empty());
}

TEST(SharedConfigMerge, ProfilesSessionsAndCredentialsOverlay) {
  SharedConfig c = SharedConfig::from_texts(
      "[default]\nregion = us-east-2\n"
      "[profile default]\nrole_arn = arn:aws:iam::1:role/r\n"
      "[profile  work ]\nregion = eu-central-1\naws_access_key_id = CONFIGKEY\n"
      "[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = us-east-1\n"
      "[services local]\ns3 =\n  endpoint_url = http://127.0.0.1:9000\n"
      "[plain]\nregion = ignored\n",
      "[work]\naws_access_key_id = CREDSKEY\naws_secret_access_key = secret\n[profile odd]\nx = 1\n");
  EXPECT_EQ(c.value("default", "region"), "us-east-2");
  EXPECT_EQ(c.value("default", "role_arn"), "arn:aws:iam::1:role/r");
  EXPECT_EQ(c.value("work", "region"), "eu-central-1");
  EXPECT_EQ(c.value("work", "aws_access_key_id"), "CREDSKEY");  // the credentials file wins
  EXPECT_NE(c.profile("profile odd"), nullptr);                   // no prefix rule there
  EXPECT_EQ(c.profile("plain"), nullptr);
  ASSERT_NE(c.sso_session("corp"), nullptr);
  EXPECT_EQ(c.sso_session("corp")->at("sso_region"), "us-east-1");
  ASSERT_NE(c.services("local"), nullptr);
}

// The one reader of the AWS CLI files reads regular files only, and never blocks on a path that
// is something else.
TEST(SharedFileReader, OutcomeByKindOfPath) {
  namespace fs = std::filesystem;
  using Outcome = SharedFileText::Outcome;
  const fs::path dir = ostrel::testing::make_temp_dir("ostrel-sharedfile");
  std::ofstream(dir / "config", std::ios::binary) << "[default]\nregion = r\n";
  std::ofstream(dir / "big", std::ios::binary) << std::string(kMaxSharedFileBytes + 1, '\n');
  std::ofstream(dir / "bound", std::ios::binary) << std::string(kMaxSharedFileBytes, '\n');
  fs::create_directories(dir / "folder");
  ASSERT_TRUE(testing::make_fifo(dir / "fifo"));
  struct Row {
    fs::path path;
    Outcome outcome;
    int error;
    std::size_t size;
  } rows[] = {
      {dir / "config", Outcome::read, 0, 21},
      {dir / "bound", Outcome::read, 0, kMaxSharedFileBytes},
      {dir / "big", Outcome::too_large, 0, 0},
      {dir / "absent", Outcome::missing, 0, 0},
      {fs::path(), Outcome::missing, 0, 0},
      {dir / "config" / "below", Outcome::failed, ENOTDIR, 0},
      {dir / "folder", Outcome::not_regular, EISDIR, 0},
      {dir / "fifo", Outcome::not_regular, 0, 0},
      {"/dev/zero", Outcome::not_regular, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path.string());
    SharedFileText file;
    testing::call_beside_fifo(dir / "fifo", [&] { read_shared_file(r.path, file); });
    EXPECT_EQ(file.outcome, r.outcome);
    EXPECT_EQ(file.error, r.error);
    EXPECT_EQ(file.text.size(), r.size);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(SharedConfigRegion, ChainOrder) {
  SharedConfig c = SharedConfig::from_texts("[default]\nregion = from-default\n[profile p]\nregion = from-p\n", "");
  auto env = Environment::from_map({});
  EXPECT_EQ(resolve_region(env, c, selected_profile(env, std::nullopt)), "from-default");
  env.set("AWS_PROFILE", "p");
  EXPECT_EQ(resolve_region(env, c, selected_profile(env, std::nullopt)), "from-p");
  EXPECT_EQ(resolve_region(env, c, selected_profile(env, std::string("default"))), "from-default");
  env.set("AWS_DEFAULT_REGION", "from-default-var");
  EXPECT_EQ(resolve_region(env, c, "p"), "from-default-var");
  env.set("AWS_REGION", "from-region-var");
  EXPECT_EQ(resolve_region(env, c, "p"), "from-region-var");
  env.set("AWS_REGION", "");  // empty counts as unset
  EXPECT_EQ(resolve_region(env, c, "p"), "from-default-var");
  EXPECT_EQ(resolve_region(Environment::from_map({}), c, "missing"), std::nullopt);
}

TEST(SharedConfigEndpoints, LookupOrder) {
  SharedConfig c = SharedConfig::from_texts(
      "[default]\nendpoint_url = https://all.example\n"
      "[profile nested]\ns3 =\n  endpoint_url = https://nested.example\nendpoint_url = https://all.example\n"
      "[profile svc]\nservices = local\n"
      "[services local]\ns3 =\n  endpoint_url = http://127.0.0.1:9000\n"
      "[profile ignoring]\nignore_configured_endpoint_urls = true\nendpoint_url = https://x.example\n",
      "");
  auto env = Environment::from_map({});
  EXPECT_EQ(configured_endpoint_url(env, c, "default", "s3"), "https://all.example");
  EXPECT_EQ(configured_endpoint_url(env, c, "nested", "s3"), "https://nested.example");
  EXPECT_EQ(configured_endpoint_url(env, c, "nested", "sts"), "https://all.example");
  EXPECT_EQ(configured_endpoint_url(env, c, "svc", "s3"), "http://127.0.0.1:9000");
  EXPECT_EQ(configured_endpoint_url(env, c, "ignoring", "s3"), std::nullopt);
  env.set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
  EXPECT_EQ(configured_endpoint_url(env, c, "nested", "s3"), "http://127.0.0.1:1");
  env.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:2");
  EXPECT_EQ(configured_endpoint_url(env, c, "nested", "sts"), "http://127.0.0.1:2");
  env.set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE");
  EXPECT_EQ(configured_endpoint_url(env, c, "nested", "sts"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::awsconfig
