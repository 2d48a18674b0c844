// The update check and install commands against a local HTTPS update server with packages signed
// by the minisign command-line tool, whose verdict cross-checks ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "commands/app.hpp"
#include "platform/update/minisign.hpp"
#include "platform/update/updater.hpp"
#include "commands/state.hpp"
#include "support/fake_transfers.hpp"
#include "support/store_fixture.hpp"
#include "support/update_server.hpp"
#include "transfers/control.hpp"

namespace ostrel::commands {

using transfers::TransferControl;

using storage::TransferSettings;

using core::ErrorCode;
using core::Status;

namespace {

namespace fs = std::filesystem;

// Expected when a signature was readable as base64 but did not vouch for the package: wrong key,
// altered bytes, unknown algorithm or no signed version.
constexpr std::string_view kSignatureMessage =
    "The update was rejected because its signature could not be verified. It was not installed.";
// Expected when the failure is not a verdict on the signature: a failed download, a signed version
// that differs from the manifest's, or a signature whose base64 or line layout cannot be read.
constexpr std::string_view kGeneralMessage =
    "The update could not be downloaded or installed. Your current version is unchanged.";

using testing::b64;
using testing::read_file;
using testing::write_file;
using UpdateTransfers = testing::FakeTransfers;

// The update check and install commands against the update server.
class UpdateTest : public testing::UpdateServerTest {
 protected:
  // The base fixture runs first because the context is filled from its settings, program path and
  // CA file. The version 0.2.0 set here is what each manifest is compared with, so a manifest for
  // 1.2.3 counts as an update and one for 0.2.0 does not.
  void SetUp() override {
    UpdateServerTest::SetUp();
    auto ctx = std::make_shared<AppContext>();
    ctx->product_name = "Ostrel";
    ctx->version = "0.2.0";
    ctx->updater = settings();
    ctx->program_path = program_;
    ctx->updater_ca_file = ca_file();
    ctx_ = ctx;
    state_.app = ctx;
    // The test keeps its own pointer to the fake, so it can set the number of pending transfers
    // before a command and read the cancels and waits afterwards.
    state_.transfers = transfers_;
  }
  // Clears the events of the previous call first, so events_ describes only the latest install.
  // The cancel flag is the permission to cancel transfers that are still pending.
  Status install(bool cancel = false) {
    events_.clear();
    return install_update(state_, cancel, [this](const Json& e) { events_.push_back(e); });
  }

  // Kept as a non-const pointer so that a test can copy the context and alter the copy.
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<UpdateTransfers> transfers_ = std::make_shared<UpdateTransfers>();
  AppState state_;
  std::vector<Json> events_;
};

// Follows one release from check to installed file. The second argument of sign() is the comment
// covered by the signature, with tab-separated fields; its version field has to agree with the
// version in the manifest, here 1.2.3.
TEST_F(UpdateTest, GoodSignatureInstallsOverTheProgramAndReportsProgress) {
  const std::string package(300000, 'p');
  serve(manifest(sign(package, "timestamp:1709283900\tfile:ostrel\tversion:1.2.3")), package);
  auto info = check_for_update(state_);
  ASSERT_TRUE(info.has_value()) << info.error();
  // Comparing the whole dump pins the key order, the notes passed on with their markup unescaped,
  // and the date format, where the hour 9 has no leading zero.
  EXPECT_EQ(info->dump(), R"({"version":"1.2.3","currentVersion":"0.2.0","notes":"Faster <b>listing</b>",)"
                          R"("date":"2024-03-01 9:05:00.0 +00:00:00"})");
  auto done = install();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(program_), package);
  struct stat st{};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so the installed
  // file must be executable and carry none of them.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The program is the only entry left in its directory, so a temporary file left over from the
  // install would fail here.
  EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1);

  // The least possible sequence is started, one progress event and installing. The loop below
  // relies on it: it skips the first and last event and expects progress for everything between.
  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front().dump(), R"({"event":"started","contentLength":300000})");
  EXPECT_EQ(events_.back().dump(), R"({"event":"installing"})");
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
    ASSERT_EQ(events_[i]["event"], "progress");
    // The count is a running total that must grow with each event. Since last starts at 0, a
    // progress event reporting 0 bytes would fail too.
    EXPECT_GT(events_[i]["downloaded"].get<std::uint64_t>(), last);
    last = events_[i]["downloaded"].get<std::uint64_t>();
  }
  // The final progress event must reach the full 300000 bytes before installing is announced.
  EXPECT_EQ(last, package.size());
  EXPECT_FALSE(state_.installing_update.load());
  // The handle is used up.
  auto again = install();
  // A successful install empties the slot that the check filled, so a second install needs a new
  // check even though the server still offers the release.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "Check for updates first.");
}

// The name labels a failing row, and the message is compared only when installs is false.
struct SignatureCase {
  const char* name;
  bool installs;
  std::string_view message;  // when refused
};

// Each row goes through a check and an install. The check succeeds for all of them, even for a
// signature that is not base64, so the refusal has to come from the install, before the old
// program is touched.
TEST_F(UpdateTest, SignaturesAreVerifiedBeforeAnythingIsWritten) {
  const std::string package = "new program bytes";
  const std::string good = sign(package, "version:1.2.3");
  // The signature line with another algorithm name, otherwise intact.
  std::string other_alg;
  {
    // The signature travels as base64 of the whole minisign file, so it is decoded once to reach
    // the four lines and the second line is decoded again to reach the raw bytes. Base64 text has
    // no single quote, so it can stand between quotes in the shell command.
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
    // The first two bytes name the algorithm. Changing only them leaves the key id and the
    // signature bytes as they were, so the refusal can be put down to the algorithm alone.
    raw[0] = 'X';
    raw[1] = 'X';
    // getline dropped the line ends, so they are put back before the file is encoded again.
    other_alg = b64(l0 + "\n" + b64(raw) + "\n" + l2 + "\n" + l3 + "\n");
  }
  // The served bytes are separate from the signed ones so that the tampered row can sign one
  // package and deliver another. The last field is false where the outcome rests on our version
  // rule or on a signature that is no proper minisign file, since the tool's verdict says nothing
  // there.
  struct Row {
    SignatureCase c;
    std::string signature;
    std::string served;
    bool cli_verdict_applies;
  };
  // The two messages divide the refusals. Base64 that decodes to bytes that are not text gets the
  // signature message, while text that is not base64, or that decodes to too few lines, gets the
  // general one. A missing version is a signature refusal, but a signed 9.9.9 against the offered
  // 1.2.3 is a general one.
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
    // Written anew for each row because the first two rows replace the program. Without it the
    // later comparison with the old contents would fail after a successful install.
    write_file(program_, "old program");
    serve(manifest(row.signature), row.served);
    // Checking again for each row puts this row's release in the slot, so the install does not
    // work on the one before.
    ASSERT_TRUE(check_for_update(state_).has_value());
    auto done = install();
    // The flag must be cleared after a refusal as well as after a success, or later installs would
    // be turned away as already running.
    EXPECT_FALSE(state_.installing_update.load());
    if (row.c.installs) {
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(read_file(program_), row.served);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().code, ErrorCode::Update);
      EXPECT_EQ(done.error().message, row.c.message) << done.error().detail.value_or("");
      // Fetching the same release again would meet the same refusal, so the error is not offered
      // for retry, unlike a failed check.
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
  // Replaces the rules that serve() loaded, so the manifest address now answers 204 with no
  // release.
  ASSERT_TRUE(server_->load(R"({"rules":[{"path":"/releases/update.json","response":{"status":204}}]})"));
  auto none = check_for_update(state_);
  ASSERT_TRUE(none.has_value()) << none.error();
  // Having no update is a success holding JSON null, which keeps it apart from a check that
  // failed.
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
  // The prerelease 0.3.0-beta.1 still ranks above the running 0.2.0, and the entry for
  // linux-x86_64 is the one that counts on the platform the test runs on.
  EXPECT_EQ(info->dump(), R"({"version":"0.3.0-beta.1","currentVersion":"0.2.0","notes":null,"date":null})");

  // A failing check keeps the release found before.
  ASSERT_TRUE(server_->load(R"({"rules":[{"path":"/releases/update.json","response":{"status":500}}]})"));
  auto failed = check_for_update(state_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Could not check for updates. Check your connection and try again.");
  EXPECT_TRUE(failed.error().retryable);
  // The slot has its own mutex, which is held while the release is read. No command runs after
  // this point, so holding it to the end of the test blocks nothing.
  std::lock_guard lock(state_.pending_update.m);
  ASSERT_NE(state_.pending_update.release, nullptr);
  EXPECT_EQ(state_.pending_update.release->version, "0.3.0-beta.1");
}

// Each manifest is valid JSON but breaks one rule; the version 1.0, for example, lacks the third
// number. The package is empty because the check fails before a download is due.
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
  // The notes alone are as long as the cap, so the keys and the other fields around them push the
  // body above it.
  m["notes"] = std::string(update::kMaxManifestBytes, 'n');
  serve(m, "");
  auto r = check_for_update(state_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Could not check for updates. Check your connection and try again.");
  // The detail spells out the number, so changing the cap means changing this text as well.
  EXPECT_EQ(r.error().detail, "the release manifest is larger than 1048576 bytes");
  std::lock_guard lock(state_.pending_update.m);
  EXPECT_EQ(state_.pending_update.release, nullptr);
}

TEST_F(UpdateTest, UnusableSettingsAreNotConfigured) {
  // The unary plus turns each lambda into a plain function pointer. The lambdas have different
  // types, and the braced list needs a single one.
  for (auto change : {+[](AppContext& c) { c.updater.pubkey.clear(); },
                      +[](AppContext& c) { c.updater.endpoints = {"http://127.0.0.1/releases/update.json"}; },
                      +[](AppContext& c) { c.updater.endpoints.clear(); }}) {
    // Each change is made to a fresh copy, so the defects do not add up and ctx_ stays usable for
    // the check after the loop.
    auto ctx = std::make_shared<AppContext>(*ctx_);
    change(*ctx);
    state_.app = ctx;
    EXPECT_FALSE(updater_configured(ctx.get()));
    auto r = check_for_update(state_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "The updater is not configured.");
    EXPECT_FALSE(r.error().retryable);
    // An empty request log shows that the settings were refused before any connection to the
    // server.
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
    // The manifest is served normally and only the package request gets the failing response, so
    // the check passes and the download is what fails.
    serve(manifest(sig), package, response);
    ASSERT_TRUE(check_for_update(state_).has_value());
    auto r = install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kGeneralMessage);
    EXPECT_NE(r.error().detail.value_or("").find(detail), std::string::npos) << r.error().detail.value_or("");
    // The started event is tied to a usable response, so neither a 404 nor a refused redirect may
    // announce a download.
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(state_.installing_update.load());
  }
  for (const auto& req : server_->requests()) EXPECT_NE(req.path, "/plain");
}

TEST_F(UpdateTest, UnknownLengthStartsWithNull) {
  const std::string package(5000, 'z');
  // The server leaves out the content length, so the size is unknown until the body has ended.
  serve(manifest(sign(package, "version:1.2.3")), package, Json{{"content_length", false}});
  ASSERT_TRUE(check_for_update(state_).has_value());
  ASSERT_TRUE(install().has_value());
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.front().dump(), R"({"event":"started","contentLength":null})");
  // The last event is installing, so the one before it is the final progress event and must hold
  // all 5000 bytes.
  EXPECT_EQ(events_[events_.size() - 2]["downloaded"], package.size());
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
  // The two counts cover the singular and the plural wording of the refusal.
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
  // With nothing pending, the flag set above is the only reason left to refuse.
  transfers_->pending = 0;
  auto busy = install();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message, "An update is already being installed.");
  // The flag belongs to the install that is already running, so the refused call must not clear
  // it.
  EXPECT_TRUE(state_.installing_update.load());
  state_.installing_update = false;
  EXPECT_EQ(transfers_->cancels, 0);

  // With permission: transfers are cancelled and waited for at most 20 seconds, then it installs.
  transfers_->pending = 2;
  // No new check is made here: the install uses the release found before the refusals, which shows
  // that they left the slot filled.
  ASSERT_TRUE(install(true).has_value());
  EXPECT_EQ(transfers_->cancels, 1);
  ASSERT_EQ(transfers_->waits.size(), 1u);
  EXPECT_EQ(transfers_->waits[0], std::chrono::seconds(20));
}

}  // namespace
}  // namespace ostrel::commands
