/*
 * Checks the commands that queue downloads and pick the folder they go to. Both depend on the same
 * PathGrants: a destination must lie under a granted folder, and picking a folder in the dialog is
 * what grants it. The dialogs are scripted, so each pick consumes paths pushed beforehand, and the
 * default folder is read back from the settings in the test database. The held executor keeps
 * queued downloads from finishing while their views are compared.
 */
#include "commands/transfer_downloads.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "security/grants.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "support/command_call.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/store_fixture.hpp"
#include "transfers/manager.hpp"
#include "transfers/manager_fixture.hpp"

namespace ostrel::commands {

using transfers::TransferKind;

using storage::DbLock;
using storage::load_settings;

using core::AppError;
using core::ErrorCode;

using security::PathGrants;

namespace {

namespace fs = std::filesystem;
using testing_transfers::ManagerHarness;
using testing_transfers::settings_with;

class TransferDownloadCommands : public testing::StoreTest {
 protected:
  void SetUp() override {
    // Must run first: the base class provides dir_ and db_, which the lines below use.
    StoreTest::SetUp();
    fs::create_directories(dir_ / "dl/sub");
    fs::create_directories(dir_ / "elsewhere");
    h_.executor->hold = true;
    state_.db = db_;
    state_.transfers = h_.manager;
    // Starts without any grant, so each test has to grant or pick a folder before a download is
    // accepted.
    state_.grants = std::make_shared<PathGrants>();
    state_.dialogs = dialogs_;
    register_transfer_download_commands(table_);
  }
  CommandOutcome call(const std::string& name, Json args) {
    return testing::call_command(table_, state_, name, args);
  }
  CommandOutcome download(Json items, const fs::path& dest, std::string conflict = "rename") {
    return call("enqueue_downloads", {{"profileId", h_.profile.to_string()},
                                      {"bucket", "bk"},
                                      {"items", std::move(items)},
                                      {"destDir", dest.string()},
                                      {"conflict", conflict}});
  }
  // Reads the settings under the database lock. A failed load and an unset folder both return
  // nullopt; the EXPECT_TRUE tells them apart.
  std::optional<std::string> stored_download_dir() {
    DbLock lock = db_->lock();
    auto s = load_settings(lock.conn());
    EXPECT_TRUE(s);
    return s ? s->download_dir : std::nullopt;
  }

  ManagerHarness h_{settings_with(1)};
  std::shared_ptr<testing::ScriptedDialogs> dialogs_ = std::make_shared<testing::ScriptedDialogs>();
  AppState state_;
  CommandTable table_;
};

TEST_F(TransferDownloadCommands, ObjectsLandDirectlyInTheGrantedFolder) {
  const Json items = Json::array({{{"key", "a/b/c.txt"}, {"size", 7}}});
  // The folder exists, yet it is refused because nothing has been granted so far.
  auto refused = download(items, dir_ / "dl");
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<AppError>(refused.error()).code, ErrorCode::PathNotPermitted);
  ASSERT_TRUE(state_.grants->grant_download_folder(dir_ / "dl"));
  // Lies below the granted folder, so the grant covers it and the answer is NotFound because the
  // folder does not exist.
  auto missing = download(items, dir_ / "dl/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::get<AppError>(missing.error()).code, ErrorCode::NotFound);
  EXPECT_FALSE(download(items, dir_ / "dl", "ask"));  // refused by the decoding

  // The path is resolved before use: "dl/sub/../sub" ends up as the canonical "dl/sub", which the
  // destination below expects. The grant on "dl" covers this subfolder.
  auto r = download(items, dir_ / "dl/sub/../sub", "skip");
  ASSERT_TRUE(r) << std::get<AppError>(r.error()).message;
  const auto v = h_.manager->list_views(std::nullopt, 0, 10);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].batch_id->to_string(), std::get<Json>(*r));
  // Only the last segment of "a/b/c.txt" is kept, so no "a/b" folders appear in the destination.
  EXPECT_EQ(v[0].name, "c.txt");
  EXPECT_EQ(v[0].destination, (fs::canonical(dir_ / "dl/sub") / "c.txt").string());
  EXPECT_EQ(v[0].bytes_total, 7u);
  EXPECT_EQ(v[0].kind, TransferKind::Download);
}

TEST_F(TransferDownloadCommands, PickedFolderIsGrantedAndOptionallyTheDefault) {
  // No path has been pushed, so the dialog counts as cancelled. That is a success with a null
  // answer, and the default stays unset despite makeDefault.
  auto cancelled = call("pick_download_folder", {{"makeDefault", true}});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(std::get<Json>(*cancelled).is_null());
  EXPECT_FALSE(stored_download_dir());

  dialogs_->push_paths(std::vector<fs::path>{dir_ / "elsewhere"});
  auto kept = call("pick_download_folder", {{"makeDefault", false}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::get<Json>(*kept), fs::canonical(dir_ / "elsewhere").string());
  // The grant comes from the pick itself and does not depend on makeDefault; only the stored
  // default does.
  EXPECT_TRUE(state_.grants->check_download_path(dir_ / "elsewhere"));
  EXPECT_FALSE(stored_download_dir());

  // When the dialog returns several paths, the first one is used.
  dialogs_->push_paths(std::vector<fs::path>{dir_ / "dl", dir_ / "elsewhere"});
  auto made = call("pick_download_folder", {{"makeDefault", true}});
  ASSERT_TRUE(made);
  EXPECT_EQ(stored_download_dir(), fs::canonical(dir_ / "dl").string());

  // An existing path that is not a folder must be refused even though the user picked it.
  std::ofstream(dir_ / "file.txt") << "x";
  dialogs_->push_paths(std::vector<fs::path>{dir_ / "file.txt"});
  auto not_folder = call("pick_download_folder", {{"makeDefault", true}});
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(std::get<AppError>(not_folder.error()).message, "The download destination must be a folder.");
  const auto calls = dialogs_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].title, "Choose a download folder");
}

}  // namespace
}  // namespace ostrel::commands
