// The start-up hook's failures: each names the system's or the database's reason.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/temp_dir.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// One application serves all the tests here, so setup_app runs on it many times; what differs
// between runs is the environment and the files on disk.
shell::App& setup_hook_app() {
  static shell::App app(build_context(false), shell::Hooks{});
  return app;
}

// Gives each test a fresh folder and points the cache there. The data folder is left to the test,
// which must call data_home before setup_app, because the start-up takes its location from the
// environment. An answer from setup_app is the failure's text; an empty one means it succeeded.
class SetupApp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ostrel::testing::make_temp_dir("ostrel-setup");
    fs::create_directories(dir_ / "cache");
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a failed removal cannot fail the test.
    fs::remove_all(dir_, ec);
  }
  void data_home(const fs::path& p) { ::setenv("XDG_DATA_HOME", p.c_str(), 1); }
  // Changes the database over a connection of its own. A failed assertion here leaves only this
  // helper; the calling test records the failure and goes on.
  void sql(const fs::path& db, const char* text) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  }
  fs::path dir_;
};

TEST_F(SetupApp, DataFolderThatCannotBeCreatedGivesTheSystemsReason) {
  std::ofstream(dir_ / "file") << "x";  // a file where a folder must be
  data_home(dir_ / "file");
  auto err = setup_app(setup_hook_app());
  ASSERT_TRUE(err);
  // Taken from the system's error category, so the comparison does not depend on the platform's
  // wording.
  const std::string reason = std::make_error_code(std::errc::not_a_directory).message();
  // Stops after the slash behind the file's name: the reported path must lie below the file,
  // whatever the folder there is called.
  EXPECT_TRUE(err->starts_with("File system error: " + reason + " [" + (dir_ / "file").string() + "/")) << *err;
}

TEST_F(SetupApp, NewerDatabaseAndUnreadableSettings) {
  data_home(dir_ / "data");
  ASSERT_FALSE(setup_app(setup_hook_app()));  // creates the folder and the database
  fs::path db;
  // Searched for by file name, so the test need not know the folder the program makes below the
  // data home.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "data"))
    if (e.path().filename() == "ostrel.db") db = e.path();
  ASSERT_FALSE(db.empty());

  // Unreadable settings are not a failure: the defaults apply.
  sql(db, "INSERT OR REPLACE INTO settings (key, value) VALUES ('app', '{\"theme\":\"Dark\"}')");
  EXPECT_FALSE(setup_app(setup_hook_app()));

  // Comes last, since no later start on this database would succeed. SQLite keeps this number in
  // the file for the application's use, and 2 is already too new for the program.
  sql(db, "PRAGMA user_version = 2");
  auto newer = setup_app(setup_hook_app());
  ASSERT_TRUE(newer);
  EXPECT_EQ(*newer, "The local database was created by a newer version of Ostrel. Update Ostrel to open it.");
}

TEST_F(SetupApp, FirstScreenAnswersAreTheCommandsOwnAnswers) {
  data_home(dir_ / "data");
  ASSERT_FALSE(setup_app(setup_hook_app()));
  auto state = registered_state();
  ASSERT_TRUE(state);
  const auto& table = program_commands(false);
  // Runs a command as the page would and gives its JSON. Any other result is recorded as a failure
  // and gives a null value, so the remaining comparisons still run. The name must be in the table,
  // as the entry found is called directly.
  auto run = [&](const char* name, const Json& args) {
    auto r = (*table.find(name))(*state, commands::Args(name, args));
    EXPECT_TRUE(r && std::holds_alternative<Json>(*r)) << name;
    return r && std::holds_alternative<Json>(*r) ? std::get<Json>(*r) : Json();
  };
  // Stored first so that the profile lists compared below are not merely both empty.
  run("create_profile", {{"input", {{"name", "Returning"}, {"region", "us-east-1"}, {"auth", {{"type", "default-chain"}}}}},
                         {"credentials", nullptr}});
  Json answers = first_screen_answers(*state);
  for (const char* name : {"get_settings", "list_profiles", "list_locations"}) {
    ASSERT_TRUE(answers.contains(name)) << name;
    EXPECT_EQ(answers[name], run(name, Json::object())) << name;
  }
  EXPECT_EQ(answers["list_profiles"]["profiles"][0]["name"], "Returning");
}

// The Downloads folder is read once, at start-up: the folder granted then is the one app_info
// offers, even when the user-folder settings name another one later.
TEST_F(SetupApp, TheDownloadsFolderOfferedIsTheOneGranted) {
  data_home(dir_ / "data");
  // Copied into strings because the setenv calls below may invalidate what getenv returned.
  // Afterwards the old_config pointer only tells whether the variable was set.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string old_config_text = old_config ? old_config : "";
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  // Both candidates exist, so the refusal of Later at the end cannot come from a missing folder.
  for (const char* d : {"home/Fetched", "home/Later", "config"}) fs::create_directories(dir_ / d);
  // Replaces the whole settings file on each call. $HOME is written literally and left to the
  // reader to expand, so "Fetched" stands for home/Fetched in the test folder.
  const auto user_dirs = [&](const char* folder) {
    std::ofstream(dir_ / "config" / "user-dirs.dirs", std::ios::trunc) << "XDG_DOWNLOAD_DIR=\"$HOME/" << folder << "\"\n";
  };
  user_dirs("Fetched");
  ASSERT_FALSE(setup_app(setup_hook_app()));
  // Changed between the start-up and the question, so an answer that read the settings again would
  // offer Later.
  user_dirs("Later");
  auto state = registered_state();
  ASSERT_TRUE(state);
  auto info = (*program_commands(false).find("app_info"))(*state, commands::Args("app_info", Json::object()));
  ASSERT_TRUE(info && std::holds_alternative<Json>(*info));
  const Json offered = std::get<Json>(*info)["defaultDownloadDir"];
  EXPECT_EQ(offered, (dir_ / "home" / "Fetched").string());
  EXPECT_TRUE(state->grants->check_download_path(offered.is_string() ? offered.get<std::string>() : std::string()))
      << "the folder offered was not granted";
  EXPECT_FALSE(state->grants->check_download_path(dir_ / "home" / "Later"));
  ::setenv("HOME", old_home.c_str(), 1);
  // A variable that was not set before is removed again rather than left empty.
  if (old_config) ::setenv("XDG_CONFIG_HOME", old_config_text.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

// The data folder and the database files are the user's alone after start-up, whether start-up
// made them or found them readable by everyone.
TEST_F(SetupApp, TheDataFolderAndTheDatabaseAreTheOwnersAlone) {
  // Under this mask a file created with 0666 ends as 0644, so the stricter modes expected below
  // must come from the program and not from the caller's mask.
  const mode_t old_mask = ::umask(022);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    // Keeps the permission bits and drops the file type. A file that cannot be read gives 0, which
    // matches none of the expected modes.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  data_home(dir_ / "data");
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "found open to everyone" : "new");
    fs::path folder;
    if (existing) {
      // The second pass reuses what the first one made, opened up again, so start-up has to
      // tighten existing files too.
      for (const auto& e : fs::recursive_directory_iterator(dir_ / "data")) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    }
    ASSERT_FALSE(setup_app(setup_hook_app()));
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "data"))
      if (e.path().filename() == "ostrel.db") folder = e.path().parent_path();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "ostrel.db"), 0600u);
    // SQLite keeps these beside the database only in write-ahead mode and may remove them on
    // closing, so they are checked only when present.
    for (const char* s : {"ostrel.db-wal", "ostrel.db-shm"}) {
      if (fs::exists(folder / s)) {
        EXPECT_EQ(mode_of(folder / s), 0600u) << s;
      }
    }
  }
  ::umask(old_mask);
}

}  // namespace
}  // namespace ostrel
