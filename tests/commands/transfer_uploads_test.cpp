#include "commands/transfer_uploads.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "security/grants.hpp"
#include "commands/state.hpp"
#include "support/command_call.hpp"
#include "support/scripted_dialogs.hpp"
#include "transfers/manager_fixture.hpp"

namespace ostrel::commands {

using core::new_app_error;
using core::AppError;
using core::ErrorCode;
using core::json_dump;

using security::PathGrants;

namespace {

namespace fs = std::filesystem;
using testing_transfers::ManagerHarness;
using testing_transfers::settings_with;

class TransferUploadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-up-" + Uuid::new_v4().simple());
    fs::create_directories(dir_ / "granted/photos");
    std::ofstream(dir_ / "granted/photos/a.jpg") << "abc";
    std::ofstream(dir_ / "outside.txt") << "x";
    h_.executor->hold = true;
    state_.transfers = h_.manager;
    state_.grants = std::make_shared<PathGrants>();
    state_.dialogs = dialogs_;
    ASSERT_TRUE(state_.grants->grant_path(dir_ / "granted"));
    register_transfer_upload_commands(table_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  CommandOutcome call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(table_, state_, name, args);
  }
  CommandOutcome upload(std::vector<std::string> paths, std::string prefix = "backup") {
    return call("enqueue_uploads", {{"profileId", h_.profile.to_string()},
                                    {"bucket", "bk"},
                                    {"prefix", prefix},
                                    {"paths", paths},
                                    {"conflict", "skip"}});
  }
  static AppError error_of(const CommandOutcome& o) {
    EXPECT_FALSE(o);
    return std::get<AppError>(o.error());
  }

  ManagerHarness h_{settings_with(1)};
  std::shared_ptr<testing::ScriptedDialogs> dialogs_ = std::make_shared<testing::ScriptedDialogs>();
  AppState state_;
  CommandTable table_;
  fs::path dir_;
};

TEST_F(TransferUploadCommands, AdmitsScansAndQueuesOneBatch) {
  EXPECT_EQ(error_of(upload({})), new_app_error(ErrorCode::InvalidInput, "Nothing to upload."));
  const std::string outside = (dir_ / "outside.txt").string();
  EXPECT_EQ(error_of(upload({(dir_ / "granted/photos").string(), outside})).code, ErrorCode::PathNotPermitted);
  EXPECT_EQ(error_of(upload({(dir_ / "granted/none").string()})).code, ErrorCode::NotFound);
  EXPECT_EQ(h_.manager->summary().pending(), 0u);
  EXPECT_FALSE(call("enqueue_uploads", {{"profileId", h_.profile.to_string()},
                                        {"bucket", "bk"},
                                        {"prefix", ""},
                                        {"paths", Json::array()},
                                        {"conflict", "ask"}}));  // refused by the decoding

  // A granted link to a folder is admitted and scanned under its target's name.
  fs::create_symlink(dir_ / "granted/photos", dir_ / "granted/link");
  auto r = upload({(dir_ / "granted/link").string(), (dir_ / "granted/photos/a.jpg").string()});
  ASSERT_TRUE(r) << std::get<AppError>(r.error()).message;
  const Json answer = std::get<Json>(*r);
  EXPECT_EQ(json_dump(answer["stats"]),
            R"({"files":2,"folders":1,"bytes":6,"skippedLinks":0,"skippedSystemFiles":0})");
  const auto views = h_.manager->list_views(std::nullopt, 0, 10);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].key, "backup/photos/a.jpg");
  EXPECT_EQ(views[1].key, "backup/a.jpg");
  EXPECT_EQ(views[0].batch_id->to_string(), answer["batchId"]);
  EXPECT_EQ(views[0].created_at, views[1].created_at);

  auto again = upload({(dir_ / "granted/photos/a.jpg").string()});
  ASSERT_TRUE(again);
  EXPECT_NE(std::get<Json>(*again)["batchId"], answer["batchId"]);
}

TEST_F(TransferUploadCommands, PickersGrantWhatWasChosen) {
  auto cancelled = call("pick_upload_folders");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(std::get<Json>(*cancelled).empty());

  fs::create_directories(dir_ / "picked");
  dialogs_->push_paths(std::vector<fs::path>{dir_ / "picked", dir_ / "vanished", dir_ / "outside.txt"});
  auto r = call("pick_upload_files");
  EXPECT_EQ(error_of(r).code, ErrorCode::NotFound);
  EXPECT_TRUE(state_.grants->check_upload_path(dir_ / "picked"));  // granted before the failure
  EXPECT_FALSE(state_.grants->check_upload_path(dir_ / "outside.txt"));

  dialogs_->push_paths(std::vector<fs::path>{dir_ / "outside.txt"});
  r = call("pick_upload_folders");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Json>(*r), Json::array({fs::canonical(dir_ / "outside.txt").string()}));
  const auto calls = dialogs_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].title, "Choose files to upload");
  EXPECT_EQ(calls[2].title, "Choose folders to upload");
}

}  // namespace
}  // namespace ostrel::commands
