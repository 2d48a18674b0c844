// Discovery of AWS CLI profiles: file handling and the classification of each profile.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "profiles/aws_cli.hpp"
#include "platform/awsconfig/shared_config.hpp"
#include "profiles/aws_cli_import.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::profiles {

using model::AuthConfig;

using core::ErrorCode;
using core::json_dump;

namespace {

namespace fs = std::filesystem;

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ostrel::testing::make_temp_dir("ostrel-discovery");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  awsconfig::Environment env() const {
    return awsconfig::Environment::from_map({{"HOME", dir_.string()}});
  }
  void config(const std::string& text) { write(".aws/config", text); }
  void credentials(const std::string& text) { write(".aws/credentials", text); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  CliDiscovery discover() {
    auto r = discover_cli_files(env());
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : CliDiscovery{};
  }
  const CliProfileInfo* find(const CliDiscovery& d, const std::string& name) {
    for (const auto& p : d.profiles)
      if (p.name == name) return &p;
    return nullptr;
  }
  fs::path dir_;
};

TEST_F(DiscoveryTest, NoFiles) {
  auto d = discover();
  EXPECT_FALSE(d.config_found);
  EXPECT_FALSE(d.credentials_found);
  EXPECT_TRUE(d.profiles.empty());
  EXPECT_EQ(d.config_path, (dir_ / ".aws" / "config").string());
  EXPECT_EQ(d.credentials_path, (dir_ / ".aws" / "credentials").string());
}

TEST_F(DiscoveryTest, EmptyConfigVariableIsTriedAndAbsent) {
  auto e = env();
  e.set("AWS_CONFIG_FILE", "");
  auto d = discover_cli_files(e);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config_path, "");
  EXPECT_FALSE(d->config_found);
}

TEST_F(DiscoveryTest, ClassificationTable) {
  config(
      "[default]\nregion = us-east-1\n"
      "[profile default]\nregion = ignored-later\nrole_arn = arn:role/default\n"
      "[profile work]\nregion = eu-west-1\n"
      "[profile chain]\nrole_arn = arn:role/chain\nsource_profile = work\n"
      "[profile lone-role]\nrole_arn = arn:role/lone\n"
      "[profile web]\nrole_arn = arn:role/web\nweb_identity_token_file = /t\n"
      "[profile sso]\nsso_session = corp\n"
      "[profile legacy-sso]\nsso_start_url = https://x\n"
      "[profile proc]\ncredential_process = /bin/true\n"
      "[profile login]\nlogin_session = abc\n"
      "[profile ep]\nendpoint_url = https://plain.example\ns3 =\n  endpoint_url = https://nested.example\n"
      "[profile emptyregion]\nregion =\n"
      "[profile]\nregion = skipped\n"
      "[Default]\nregion = skipped\n"
      "[sso-session corp]\nsso_region = us-east-1\n");
  credentials(
      "[work]\naws_access_key_id = AKIAWORK\naws_secret_access_key = s\nregion = not-this\n"
      "[chain]\naws_access_key_id = AKIACHAIN\n"
      "[lone-role]\nAWS_ACCESS_KEY_ID = AKIALONE\n"
      "[profile work]\naws_access_key_id = x\n"
      "[Default]\naws_access_key_id = y\n"
      "[emptyregion]\nregion = from-credentials\n");
  auto d = discover();
  EXPECT_TRUE(d.config_found);
  EXPECT_TRUE(d.credentials_found);
  struct Want {
    const char* name;
    CliProfileKind kind;
    bool in_config, in_credentials;
  } wants[] = {
      {"Default", CliProfileKind::StaticKeys, false, true},
      {"chain", CliProfileKind::AssumeRole, true, true},
      {"default", CliProfileKind::ConfigOnly, true, false},
      {"emptyregion", CliProfileKind::ConfigOnly, true, true},
      {"ep", CliProfileKind::ConfigOnly, true, false},
      {"legacy-sso", CliProfileKind::Sso, true, false},
      {"login", CliProfileKind::Login, true, false},
      {"lone-role", CliProfileKind::StaticKeys, true, true},
      {"proc", CliProfileKind::CredentialProcess, true, false},
      {"profile work", CliProfileKind::StaticKeys, false, true},
      {"sso", CliProfileKind::Sso, true, false},
      {"web", CliProfileKind::WebIdentity, true, false},
      {"work", CliProfileKind::StaticKeys, true, true},
  };
  ASSERT_EQ(d.profiles.size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    EXPECT_EQ(d.profiles[i].name, wants[i].name);  // ordered by bytes: "Default" before "chain"
    EXPECT_EQ(d.profiles[i].kind, wants[i].kind) << wants[i].name;
    EXPECT_EQ(d.profiles[i].in_config, wants[i].in_config) << wants[i].name;
    EXPECT_EQ(d.profiles[i].in_credentials, wants[i].in_credentials) << wants[i].name;
  }
  EXPECT_EQ(find(d, "default")->region, "us-east-1");           // [default] first: its region wins
  EXPECT_EQ(find(d, "default")->role_arn, "arn:role/default");  // the later section's role_arn
  EXPECT_EQ(find(d, "work")->region, "eu-west-1");              // the config file wins the region
  EXPECT_EQ(find(d, "chain")->source_profile, "work");
  EXPECT_EQ(find(d, "sso")->sso_session, "corp");
  EXPECT_EQ(find(d, "ep")->endpoint_url, "https://nested.example");
  EXPECT_EQ(find(d, "emptyregion")->region, "from-credentials");
  EXPECT_EQ(find(d, "profile"), nullptr);
}

TEST_F(DiscoveryTest, JsonShape) {
  config("[profile a]\nregion = r\n");
  auto j = JsonCodec<CliDiscovery>::write(discover());
  EXPECT_EQ(json_dump(j["profiles"][0]),
            R"({"name":"a","kind":"config-only","region":"r","endpointUrl":null,"roleArn":null,)"
            R"("sourceProfile":null,"ssoSession":null,"inConfig":true,"inCredentials":false,"importProblem":null})");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"configPath", "credentialsPath", "configFound", "credentialsFound", "profiles"}));
}

// A file that cannot be read fails discovery with the file-system error. A FIFO or a device is
// refused before a byte is read, so discovery never waits on one.
TEST_F(DiscoveryTest, UnreadableFilesFail) {
  struct Row {
    const char* file;
    const char* kind;
    ErrorCode code;
    std::string message;
  } rows[] = {
      {".aws/config", "folder", ErrorCode::Io, "File system error: Is a directory (os error 21)"},
      {".aws/config", "fifo", ErrorCode::Io, "File system error: not a regular file"},
      {".aws/credentials", "fifo", ErrorCode::Io, "File system error: not a regular file"},
      {".aws/config", "device", ErrorCode::Io, "File system error: not a regular file"},
      {".aws/credentials", "not UTF-8", ErrorCode::Io, "File system error: stream did not contain valid UTF-8"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " " + r.kind);
    std::error_code ec;
    fs::remove_all(dir_ / ".aws", ec);
    fs::create_directories(dir_ / ".aws");
    auto e = env();
    const fs::path path = dir_ / r.file;
    const std::string_view kind = r.kind;
    if (kind == "folder") fs::create_directories(path);
    else if (kind == "fifo") {
      ASSERT_TRUE(testing::make_fifo(path));
    } else if (kind == "device") e.set(std::string_view(r.file) == ".aws/config" ? "AWS_CONFIG_FILE" : "AWS_SHARED_CREDENTIALS_FILE", "/dev/zero");
    else write(r.file, "[default]\nregion = \xff\xfe\n");
    auto got = testing::call_beside_fifo(path, [&] { return discover_cli_files(e); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, r.code);
    EXPECT_EQ(got.error().message, r.message);
  }
}

// A section whose profile name is empty names no profile. A name the import would refuse is
// listed with the reason, checked as the import checks the connection it would build.
TEST_F(DiscoveryTest, NamesTheImportWouldRefuseAreMarked) {
  const std::string longest_for_a_connection(114, 'c');  // "AWS · " and 114 characters: 120
  config("[profile ]\nregion = r\n"
         "[profile   ]\nregion = r\n"
         "[profile ok]\nregion = r\n"
         "[profile line\u2028break]\n"
         "[profile tab\there]\n"
         "[profile ctl\x01x]\n"
         "[profile sq[b]\n"
         "[profile " + std::string(129, 'n') + "]\n"
         "[profile " + longest_for_a_connection + "]\n"
         "[profile " + longest_for_a_connection + "c]\n"
         "[profile keyed]\nendpoint_url = https://key:secret@s3.example.com\n");
  credentials("[ ]\naws_access_key_id = AKID\n[  \u00a0]\n");
  const auto d = discover();
  const std::pair<std::string, std::optional<std::string>> wants[] = {
      {"ok", std::nullopt},
      {"line\u2028break", "The name contains white space."},
      {"tab\there", "The name contains white space."},
      {"ctl\x01x", "The name contains a control character."},
      {"sq[b", "The name contains a square bracket."},
      {std::string(129, 'n'), "The name is longer than 128 bytes."},
      {longest_for_a_connection, std::nullopt},
      {longest_for_a_connection + "c", "Profile name must be at most 120 characters."},
      {"keyed", "Do not put credentials in the endpoint URL. Use the credential fields instead."},
  };
  ASSERT_EQ(d.profiles.size(), std::size(wants));
  EXPECT_EQ(find(d, ""), nullptr);
  for (const auto& [name, problem] : wants) {
    SCOPED_TRACE(name);
    const CliProfileInfo* p = find(d, name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->import_problem, problem);
  }
}

// A profile that names a services section talks to that section's S3 endpoint, which comes
// before the profile's own; the import carries it to the connection.
TEST_F(DiscoveryTest, AServicesSectionGivesTheProfileItsEndpoint) {
  config(
      "[profile local]\nservices = lab\n"
      "[profile both]\nservices = lab\nendpoint_url = https://own.example\n"
      "[profile dangling]\nservices = nowhere\nendpoint_url = https://own.example\n"
      "[profile stsonly]\nservices = sts-only\n"
      "[profile plain]\nregion = eu-west-1\n"
      "[services lab]\ns3 =\n  endpoint_url = http://127.0.0.1:9000\n"
      "[services sts-only]\nsts =\n  endpoint_url = https://sts.example\n");
  const auto d = discover();
  const std::pair<const char*, std::optional<std::string>> wants[] = {
      {"local", "http://127.0.0.1:9000"},
      {"both", "http://127.0.0.1:9000"},
      {"dangling", "https://own.example"},
      {"stsonly", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& [name, endpoint] : wants) {
    const CliProfileInfo* p = find(d, name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->endpoint_url, endpoint) << name;
  }
  EXPECT_EQ(find(d, "lab"), nullptr);  // a services section is no profile
  const ProfileInput in = cli_import_input({"local", std::nullopt}, *find(d, "local"));
  EXPECT_EQ(in.endpoint, "http://127.0.0.1:9000");
  EXPECT_TRUE(in.path_style);
  EXPECT_TRUE(in.options.allow_insecure_http);
}

// Files past the size bound are refused before they are parsed, each with its own text; a file of
// exactly the bound is read.
TEST_F(DiscoveryTest, FilesOverTheSizeBoundAreRefused) {
  struct Row {
    const char* file;
    std::size_t size;
    std::optional<std::string_view> refusal;
  } rows[] = {
      {".aws/config", awsconfig::kMaxSharedFileBytes, std::nullopt},
      {".aws/config", awsconfig::kMaxSharedFileBytes + 1, "The file is too large to be an AWS CLI configuration file."},
      {".aws/credentials", awsconfig::kMaxSharedFileBytes + 1, "The file is too large to be an AWS CLI credentials file."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " " + std::to_string(r.size));
    std::error_code ec;
    fs::remove_all(dir_ / ".aws", ec);
    std::string text = "[default]\nregion = r\n";
    text.resize(r.size, '\n');
    write(r.file, text);
    auto got = discover_cli_files(env());
    if (!r.refusal) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->profiles.size(), 1u);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, ErrorCode::InvalidFormat);
    EXPECT_EQ(got.error().message, *r.refusal);
  }
}

TEST(CliImportInput, Table) {
  auto info = [](std::string name, CliProfileKind kind, std::optional<std::string> endpoint) {
    CliProfileInfo i;
    i.name = std::move(name);
    i.kind = kind;
    i.endpoint_url = std::move(endpoint);
    return i;
  };
  CliProfileInfo sso = info("dev", CliProfileKind::Sso, std::nullopt);
  CliProfileInfo ep = info("minio", CliProfileKind::StaticKeys, "http://127.0.0.1:9000");
  CliProfileInfo upper = info("up", CliProfileKind::AssumeRole, "HTTPS://x.example");

  auto a = cli_import_input({"dev", std::nullopt}, sso);
  EXPECT_EQ(a.name, "AWS \xC2\xB7 dev");
  EXPECT_EQ(a.auth.kind, AuthConfig::Kind(AuthConfig::Sso{"dev"}));
  EXPECT_FALSE(a.endpoint);
  EXPECT_FALSE(a.region);

  auto b = cli_import_input({"minio", std::string("  ")}, ep);
  EXPECT_EQ(b.name, "AWS \xC2\xB7 minio");
  EXPECT_EQ(b.endpoint, "http://127.0.0.1:9000");
  EXPECT_TRUE(b.path_style);
  EXPECT_TRUE(b.options.allow_insecure_http);
  EXPECT_EQ(b.auth.kind, AuthConfig::Kind(AuthConfig::AwsCliProfile{"minio"}));

  auto c = cli_import_input({"up", std::string("Mine")}, upper);
  EXPECT_EQ(c.name, "Mine");
  EXPECT_FALSE(c.endpoint);
  EXPECT_FALSE(c.path_style);
  EXPECT_FALSE(c.options.allow_insecure_http);
}

TEST(CliImportItemReader, Shapes) {
  auto ok = JsonCodec<std::vector<CliImportItem>>::read(Json::parse(R"([{"name":"a","displayName":null,"x":1},{"name":"b","displayName":"B"}])"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_FALSE((*ok)[0].display_name);
  EXPECT_EQ((*ok)[1].display_name, "B");
  auto bad = JsonCodec<std::vector<CliImportItem>>::read(Json::parse(R"([1])"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("struct CliImportItem"), std::string::npos);
  EXPECT_FALSE(JsonCodec<CliImportItem>::read(Json::parse(R"({"displayName":"x"})")));
}

}  // namespace
}  // namespace ostrel::profiles
