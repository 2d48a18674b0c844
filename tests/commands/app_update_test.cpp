// Update check and install against a local HTTPS server (certificate made here) with packages
// signed here by the minisign command-line tool, whose verdict cross-checks ours.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/app.hpp"
#include "platform/update/minisign.hpp"
#include "platform/update/updater.hpp"
#include "commands/state.hpp"
#include "support/fake_transfers.hpp"
#include "support/scripted_server.hpp"
#include "support/store_fixture.hpp"
#include "transfers/control.hpp"

namespace ostrel::commands {

using transfers::TransferControl;

using storage::TransferSettings;

using core::ErrorCode;
using core::Status;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSignatureMessage =
    "The update was rejected because its signature could not be verified. It was not installed.";
constexpr std::string_view kGeneralMessage =
    "The update could not be downloaded or installed. Your current version is unchanged.";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string b64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

int run(const std::string& command) { return std::system((command + " </dev/null >/dev/null 2>&1").c_str()); }

using UpdateTransfers = testing::FakeTransfers;

// What the whole suite shares: the certificate, two minisign key pairs and the HTTPS server.
class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(testing::make_temp_dir());
    const fs::path& d = *dir_;
    ASSERT_EQ(run("command -v minisign"), 0) << "minisign is not installed (see scripts/apt-packages.txt)";
    ASSERT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                  "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                  (d / "key.pem").string() + " -out " + (d / "cert.pem").string()),
              0);
    for (const char* name : {"maker", "other"}) {
      ASSERT_EQ(run("minisign -G -W -p " + (d / (std::string(name) + ".pub")).string() + " -s " +
                    (d / (std::string(name) + ".sec")).string()),
                0);
    }
    server_ = test::ScriptedServer::start_tls((d / "cert.pem").string(), (d / "key.pem").string()).release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    server_->reset();
    work_ = testing::make_temp_dir();
    program_ = work_ / "bin" / "ostrel";
    fs::create_directories(program_.parent_path());
    write_file(program_, "old program");
    ::chmod(program_.c_str(), 0755);
    auto ctx = std::make_shared<AppContext>();
    ctx->product_name = "Ostrel";
    ctx->version = "0.2.0";
    ctx->updater.endpoints = {server_->endpoint() + "/releases/update.json"};
    ctx->updater.pubkey = b64(read_file(*dir_ / "maker.pub"));
    ctx->program_path = program_;
    ctx->updater_ca_file = *dir_ / "cert.pem";
    ctx_ = ctx;
    state_.app = ctx;
    state_.transfers = transfers_;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // Signs `bytes` with minisign; answers the base64 of the signature file.
  static std::string sign(std::string_view bytes, const std::string& trusted, const char* key = "maker",
                          bool legacy = false) {
    const fs::path f = *dir_ / "to-sign";
    write_file(f, bytes);
    fs::remove(*dir_ / "to-sign.minisig");
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (*dir_ / (std::string(key) + ".sec")).string() +
                  " -m " + f.string() + " -t '" + trusted + "'"),
              0);
    return b64(read_file(*dir_ / "to-sign.minisig"));
  }
  // minisign's own verdict on a signature (base64 of the file) for these bytes.
  static bool minisign_accepts(std::string_view bytes, const std::string& sig_b64) {
    const fs::path f = *dir_ / "to-verify";
    write_file(f, bytes);
    // The signature file's text, decoded back for the tool.
    std::string cmd = "printf %s '" + sig_b64 + "' | base64 -d > " + (*dir_ / "to-verify.minisig").string();
    if (std::system(cmd.c_str()) != 0) return false;
    return run("minisign -V -q -p " + (*dir_ / "maker.pub").string() + " -m " + f.string()) == 0;
  }

  void serve(const Json& manifest, std::string_view package, Json package_response = Json::object()) {
    Json pkg = package_response;
    pkg["status"] = pkg.value("status", 200);
    pkg["body_base64"] = b64(package);
    Json script = {{"rules",
                    {{{"path", "/releases/update.json"}, {"response", {{"status", 200}, {"body", manifest.dump()}}}},
                     {{"path", "/pkg"}, {"response", pkg}}}}};
    ASSERT_TRUE(server_->load(script));
  }
  Json manifest(const std::string& signature, const std::string& version = "1.2.3") {
    return Json{{"version", version}, {"notes", "Faster <b>listing</b>"}, {"pub_date", "2024-03-01T09:05:00Z"},
                {"url", server_->endpoint() + "/pkg"}, {"signature", signature}};
  }

  Status install(bool cancel = false) {
    events_.clear();
    return install_update(state_, cancel, [this](const Json& e) { events_.push_back(e); });
  }

  static inline fs::path* dir_ = nullptr;
  static inline test::ScriptedServer* server_ = nullptr;
  fs::path work_;
  fs::path program_;
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<UpdateTransfers> transfers_ = std::make_shared<UpdateTransfers>();
  AppState state_;
  std::vector<Json> events_;
};

TEST_F(UpdateTest, GoodSignatureInstallsOverTheProgramAndReportsProgress) {
  const std::string package(300000, 'p');
  serve(manifest(sign(package, "timestamp:1709283900\tfile:ostrel\tversion:1.2.3")), package);
  auto info = check_for_update(state_);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->dump(), R"({"version":"1.2.3","currentVersion":"0.2.0","notes":"Faster <b>listing</b>",)"
                          R"("date":"2024-03-01 9:05:00.0 +00:00:00"})");
  auto done = install();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(program_), package);
  struct stat st{};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1);

  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front().dump(), R"({"event":"started","contentLength":300000})");
  EXPECT_EQ(events_.back().dump(), R"({"event":"installing"})");
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
    ASSERT_EQ(events_[i]["event"], "progress");
    EXPECT_GT(events_[i]["downloaded"].get<std::uint64_t>(), last);
    last = events_[i]["downloaded"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, package.size());
  EXPECT_FALSE(state_.installing_update.load());
  // The handle is used up.
  auto again = install();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "Check for updates first.");
}

struct SignatureCase {
  const char* name;
  bool installs;
  std::string_view message;  // when refused
};

TEST_F(UpdateTest, SignaturesAreVerifiedBeforeAnythingIsWritten) {
  const std::string package = "new program bytes";
  const std::string good = sign(package, "version:1.2.3");
  // The signature line with another algorithm name, otherwise intact.
  std::string other_alg;
  {
    std::string cmd = "printf %s '" + good + "' | base64 -d > " + (*dir_ / "alg.txt").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::istringstream lines(read_file(*dir_ / "alg.txt"));
    std::string l0, l1, l2, l3;
    std::getline(lines, l0);
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    std::string cmd2 = "printf %s '" + l1 + "' | base64 -d > " + (*dir_ / "alg.bin").string();
    ASSERT_EQ(std::system(cmd2.c_str()), 0);
    std::string raw = read_file(*dir_ / "alg.bin");
    raw[0] = 'X';
    raw[1] = 'X';
    other_alg = b64(l0 + "\n" + b64(raw) + "\n" + l2 + "\n" + l3 + "\n");
  }
  struct Row {
    SignatureCase c;
    std::string signature;
    std::string served;
    bool cli_verdict_applies;
  };
  const std::vector<Row> rows = {
      {{"prehashed", true, {}}, good, package, true},
      {{"legacy", true, {}}, sign(package, "version:1.2.3", "maker", true), package, true},
      {{"other key", false, kSignatureMessage}, sign(package, "version:1.2.3", "other"), package, true},
      {{"tampered package", false, kSignatureMessage}, good, package + "!", true},
      {{"unknown algorithm", false, kSignatureMessage}, other_alg, package, true},
      {{"no version", false, kSignatureMessage}, sign(package, "timestamp:1709283900"), package, false},
      {{"other version", false, kGeneralMessage}, sign(package, "version:9.9.9"), package, false},
      {{"not base64", false, kGeneralMessage}, "%%% not base64 %%%", package, false},
      {{"not text", false, kSignatureMessage}, b64(std::string("\xff\xfe\x00\x01", 4)), package, false},
      {{"malformed layout", false, kGeneralMessage}, b64("untrusted comment: x\nAAAA\n"), package, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.c.name);
    if (row.cli_verdict_applies) {
      EXPECT_EQ(minisign_accepts(row.served, row.signature), row.c.installs);
    }
    write_file(program_, "old program");
    serve(manifest(row.signature), row.served);
    ASSERT_TRUE(check_for_update(state_).has_value());
    auto done = install();
    EXPECT_FALSE(state_.installing_update.load());
    if (row.c.installs) {
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(read_file(program_), row.served);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().code, ErrorCode::Update);
      EXPECT_EQ(done.error().message, row.c.message) << done.error().detail.value_or("");
      EXPECT_FALSE(done.error().retryable);
      EXPECT_EQ(read_file(program_), "old program");
      EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1);
    }
  }
}

TEST_F(UpdateTest, CheckAnswersAndKeepsTheRelease) {
  const std::string package = "pkg";
  const std::string sig = sign(package, "version:1.2.3");
  // No update (204) empties the slot.
  serve(manifest(sig), package);
  ASSERT_TRUE(check_for_update(state_).has_value());
  ASSERT_TRUE(server_->load(R"({"rules":[{"path":"/releases/update.json","response":{"status":204}}]})"));
  auto none = check_for_update(state_);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(install().error().message, "Check for updates first.");

  // The running version or an older one is no update either.
  serve(manifest(sig, "0.2.0"), package);
  EXPECT_TRUE(check_for_update(state_)->is_null());

  // Per-platform entries; no notes and no date answer null.
  Json per_platform = {{"version", "0.3.0-beta.1"},
                       {"platforms",
                        {{"windows-x86_64", {{"url", "https://127.0.0.1:1/x"}, {"signature", "x"}}},
                         {"linux-x86_64", {{"url", server_->endpoint() + "/pkg"}, {"signature", sig}}}}}};
  serve(per_platform, package);
  auto info = check_for_update(state_);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->dump(), R"({"version":"0.3.0-beta.1","currentVersion":"0.2.0","notes":null,"date":null})");

  // A failing check keeps the release found before.
  ASSERT_TRUE(server_->load(R"({"rules":[{"path":"/releases/update.json","response":{"status":500}}]})"));
  auto failed = check_for_update(state_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Could not check for updates. Check your connection and try again.");
  EXPECT_TRUE(failed.error().retryable);
  std::lock_guard lock(state_.pending_update.m);
  ASSERT_NE(state_.pending_update.release, nullptr);
  EXPECT_EQ(state_.pending_update.release->version, "0.3.0-beta.1");
}

TEST_F(UpdateTest, UnusableManifestsFailTheCheck) {
  const std::vector<std::pair<const char*, Json>> rows = {
      {"no package for this platform",
       {{"version", "1.0.0"}, {"platforms", {{"darwin-aarch64", {{"url", "https://x/y"}, {"signature", "s"}}}}}}},
      {"package over plain http", {{"version", "1.0.0"}, {"url", "http://127.0.0.1/pkg"}, {"signature", "s"}}},
      {"no semantic version", {{"version", "1.0"}, {"url", "https://x/y"}, {"signature", "s"}}},
      {"unreadable date",
       {{"version", "1.0.0"}, {"pub_date", "yesterday"}, {"url", "https://x/y"}, {"signature", "s"}}},
  };
  for (const auto& [name, m] : rows) {
    SCOPED_TRACE(name);
    serve(m, "");
    auto r = check_for_update(state_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::Update);
    EXPECT_EQ(r.error().message, "Could not check for updates. Check your connection and try again.");
    EXPECT_TRUE(r.error().retryable);
  }
}

TEST_F(UpdateTest, ManifestAboveTheCapFailsTheCheck) {
  Json m = manifest("s");
  m["notes"] = std::string(update::kMaxManifestBytes, 'n');
  serve(m, "");
  auto r = check_for_update(state_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Could not check for updates. Check your connection and try again.");
  EXPECT_EQ(r.error().detail, "the release manifest is larger than 1048576 bytes");
  std::lock_guard lock(state_.pending_update.m);
  EXPECT_EQ(state_.pending_update.release, nullptr);
}

TEST_F(UpdateTest, UnusableSettingsAreNotConfigured) {
  for (auto change : {+[](AppContext& c) { c.updater.pubkey.clear(); },
                      +[](AppContext& c) { c.updater.endpoints = {"http://127.0.0.1/releases/update.json"}; },
                      +[](AppContext& c) { c.updater.endpoints.clear(); }}) {
    auto ctx = std::make_shared<AppContext>(*ctx_);
    change(*ctx);
    state_.app = ctx;
    EXPECT_FALSE(updater_configured(ctx.get()));
    auto r = check_for_update(state_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "The updater is not configured.");
    EXPECT_FALSE(r.error().retryable);
    EXPECT_TRUE(server_->requests().empty());
  }
  // The working settings say so without asking the release server.
  EXPECT_TRUE(updater_configured(ctx_.get()));
  EXPECT_FALSE(updater_configured(nullptr));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateTest, DownloadFailuresGetTheGeneralMessage) {
  const std::string package = "pkg-bytes";
  const std::string sig = sign(package, "version:1.2.3");
  // A 404, and a redirect to plain http that must not be followed.
  Json redirect = {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:" + std::to_string(server_->port()) + "/plain"}}}};
  for (const auto& [response, detail] : {std::pair{Json{{"status", 404}}, "HTTP status 404"},
                                         std::pair{redirect, "the request failed"}}) {
    serve(manifest(sig), package, response);
    ASSERT_TRUE(check_for_update(state_).has_value());
    auto r = install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kGeneralMessage);
    EXPECT_NE(r.error().detail.value_or("").find(detail), std::string::npos) << r.error().detail.value_or("");
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(state_.installing_update.load());
  }
  for (const auto& req : server_->requests()) EXPECT_NE(req.path, "/plain");
}

TEST_F(UpdateTest, UnknownLengthStartsWithNull) {
  const std::string package(5000, 'z');
  serve(manifest(sign(package, "version:1.2.3")), package, Json{{"content_length", false}});
  ASSERT_TRUE(check_for_update(state_).has_value());
  ASSERT_TRUE(install().has_value());
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.front().dump(), R"({"event":"started","contentLength":null})");
  EXPECT_EQ(events_[events_.size() - 2]["downloaded"], package.size());
}

TEST_F(UpdateTest, StalledDownloadFails) {
  const std::string package(4000, 's');
  serve(manifest(sign(package, "version:1.2.3")), package, Json{{"stall_after", 100}});
  update::Options options;
  options.current_version = "0.2.0";
  options.install_path = program_;
  options.stall_timeout = std::chrono::milliseconds(1500);
  options.ca_file = ctx_->updater_ca_file;
  auto updater = update::Updater::build(ctx_->updater, options);
  ASSERT_TRUE(updater.has_value()) << updater.error();
  auto release = updater->check();
  ASSERT_TRUE(release.has_value() && release->has_value());
  auto r = update::download_and_install(**release, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("stalled"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("signature"), std::string::npos);
  EXPECT_EQ(read_file(program_), "old program");
}

// A package past the size bound is refused as soon as its declared length or its received bytes
// pass it, and nothing of it stays beside the program; one of exactly the bound installs.
TEST_F(UpdateTest, APackageOverTheSizeBoundIsRefusedAndLeavesNothing) {
  constexpr std::uint64_t kBound = 100000;
  struct Row {
    const char* name;
    std::size_t size;
    bool declared;  // a Content-Length is sent
    bool installs;
  } rows[] = {
      {"declared over the bound", kBound + 1, true, false},
      {"undeclared over the bound", 3 * kBound, false, false},
      {"exactly the bound", kBound, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(program_, "old program");
    const std::string package(r.size, 'b');
    serve(manifest(sign(package, "version:1.2.3")), package,
          r.declared ? Json::object() : Json{{"content_length", false}});
    update::Options options;
    options.current_version = "0.2.0";
    options.install_path = program_;
    options.ca_file = ctx_->updater_ca_file;
    options.max_package_bytes = kBound;
    auto updater = update::Updater::build(ctx_->updater, options);
    ASSERT_TRUE(updater.has_value()) << updater.error();
    auto release = updater->check();
    ASSERT_TRUE(release.has_value() && release->has_value());
    std::uint64_t received = 0;
    auto done = update::download_and_install(
        **release, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, [] {});
    EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1);
    if (r.installs) {
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(read_file(program_), package);
      continue;
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "the package is larger than 100000 bytes");
    EXPECT_LE(received, kBound);
    EXPECT_EQ(read_file(program_), "old program");
  }
}

TEST_F(UpdateTest, InstallRefusalsLeaveFlagAndSlotAlone) {
  // No check yet.
  auto first = install();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code, ErrorCode::InvalidInput);
  EXPECT_FALSE(state_.installing_update.load());

  // Pending transfers without permission to cancel them.
  const std::string package = "p";
  serve(manifest(sign(package, "version:1.2.3")), package);
  ASSERT_TRUE(check_for_update(state_).has_value());
  for (auto [n, text] : {std::pair{1, "1 transfer is still running. Wait for them to finish or cancel them before updating."},
                         std::pair{3, "3 transfers are still running. Wait for them to finish or cancel them before updating."}}) {
    transfers_->pending = n;
    auto r = install(false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::Conflict);
    EXPECT_EQ(r.error().message, text);
  }
  // Another install running.
  state_.installing_update = true;
  transfers_->pending = 0;
  auto busy = install();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message, "An update is already being installed.");
  EXPECT_TRUE(state_.installing_update.load());
  state_.installing_update = false;
  EXPECT_EQ(transfers_->cancels, 0);

  // With permission: transfers are cancelled and waited for at most 20 seconds, then it installs.
  transfers_->pending = 2;
  ASSERT_TRUE(install(true).has_value());
  EXPECT_EQ(transfers_->cancels, 1);
  ASSERT_EQ(transfers_->waits.size(), 1u);
  EXPECT_EQ(transfers_->waits[0], std::chrono::seconds(20));
}

TEST(ReleaseDate, DisplayForm) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"2024-03-01T09:05:00Z", "2024-03-01 9:05:00.0 +00:00:00"},
      {"2024-03-01T00:00:00Z", "2024-03-01 0:00:00.0 +00:00:00"},
      {"2024-12-31T23:59:59.120+02:30", "2024-12-31 23:59:59.12 +02:30:00"},
      {"2024-01-02t03:04:05.000000001-05:00", "2024-01-02 3:04:05.000000001 -05:00:00"},
      {"2024-01-02T03:04:05-00:00", "2024-01-02 3:04:05.0 +00:00:00"},
  };
  for (auto [in, out] : rows) EXPECT_EQ(update::release_date_text(in).value_or("none"), out) << in;
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-03-01 09:05", "2024-03-01T09:05:00", "2024-13-01T00:00:00Z"}) {
    EXPECT_FALSE(update::release_date_text(bad).has_value()) << bad;
  }
}

TEST(ReleaseVersion, Precedence) {
  const std::vector<std::tuple<const char*, const char*, int>> rows = {
      {"0.2.0", "0.2.0", 0},         {"0.10.0", "0.9.9", 1},         {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1}, {"1.0.0+build.5", "1.0.0", 0},
  };
  for (auto [a, b, want] : rows) EXPECT_EQ(update::compare_versions(a, b), want) << a << " vs " << b;
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "v1.0.0"}) EXPECT_FALSE(update::compare_versions(bad, "1.0.0")) << bad;
}

}  // namespace
}  // namespace ostrel::commands
