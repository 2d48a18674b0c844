/*
 * Runs the settings commands by name through a command table, against a fixture database and
 * doubles that record what the transfers and the shell are told. The tests compare three things:
 * the command's answer, the settings read back from the database, and the calls the doubles saw.
 * An update is expected to normalise its input, keep certain stored members, save, and then apply
 * the result, so a refused argument or a failed save must leave both doubles untouched. Clearing
 * recent activity is checked for what it removes and for what it must leave.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/settings.hpp"
#include "commands/shell_services.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/repo_favorites.hpp"
#include "storage/repo_profiles.hpp"
#include "support/command_call.hpp"
#include "support/fake_transfers.hpp"
#include "support/store_fixture.hpp"
#include "transfers/control.hpp"

namespace ostrel::commands {

using transfers::TransferControl;

using storage::AppSettings;
using storage::insert_profile_row;
using storage::list_favorites;
using storage::load_settings;
using storage::Location;
using storage::save_settings;
using storage::settings_to_json;
using storage::Statement;
using storage::ThemePreference;
using storage::TransferSettings;
using storage::upsert_favorite;

using model::AuthConfig;
using model::Profile;

using core::AppError;
using core::ErrorCode;

namespace {

using RecordingTransfers = testing::FakeTransfers;

// Keeps the themes in the order they were applied and drops emitted events, which no test here
// looks at.
class FakeShell : public ShellServices {
 public:
  void apply_theme(std::string_view theme) override { themes.emplace_back(theme); }
  void emit(std::string_view, const Json&) override {}
  std::vector<std::string> themes;
};

class SettingsCommandsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first: db_ and dir_ are used on the next lines. The state then
    // shares transfers_ and shell_ with the fixture, which is how a test sees what a handler did
    // to them.
    StoreTest::SetUp();
    state_.db = db_;
    state_.cache_dir = dir_ / "cache";
    state_.transfers = transfers_;
    state_.shell = shell_;
    register_settings_commands(table_);
  }

  CommandOutcome call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(table_, state_, name, args);
  }
  // For calls meant to answer with JSON. EXPECT_TRUE does not stop the function, so an error
  // outcome would still be dereferenced on the next line.
  Json answer_json(const CommandOutcome& o) {
    EXPECT_TRUE(o.has_value());
    return std::get<Json>(*o);
  }
  void store(const AppSettings& s) {
    auto lock = db_->lock();
    ASSERT_TRUE(save_settings(lock.conn(), s).has_value());
  }
  // Reads the database again instead of relying on a command's answer. It takes the lock itself
  // and expects the load to succeed.
  AppSettings stored() {
    auto lock = db_->lock();
    return *load_settings(lock.conn());
  }

  AppState state_;
  CommandTable table_;
  std::shared_ptr<RecordingTransfers> transfers_ = std::make_shared<RecordingTransfers>();
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
};

TEST_F(SettingsCommandsTest, GetSettingsAnswersDefaultsForAnEmptyStore) {
  Json v = answer_json(call("get_settings"));
  // Compares the serialised text, so the order of the members counts as well as their values.
  EXPECT_EQ(v.dump(), *settings_to_json(AppSettings{}));
}

TEST_F(SettingsCommandsTest, UpdateKeepsTheStoredMembersItDoesNotOwn) {
  AppSettings before;
  before.download_dir = "/data/downloads";
  // Random ids here and in the sent settings, so a kept value cannot match an overwritten one by
  // chance.
  before.default_profile_id = Uuid::new_v4();
  before.last_location = Location{Uuid::new_v4(), "bucket", "x/"};
  store(before);

  AppSettings sent;
  sent.theme = ThemePreference::Dark;
  sent.download_dir = "/elsewhere";
  sent.default_profile_id = Uuid::new_v4();
  // Sent empty while the store holds a location: an absent value must not be taken as a request to
  // clear it.
  sent.last_location.reset();
  // Above the upper limit; 16 is what must be saved.
  sent.transfers.concurrency = 64;
  Json args = {{"settings", json_write(sent)}};
  args["settings"].erase("language");  // a missing member takes its default, not the stored one

  Json answer = answer_json(call("update_settings", args));
  AppSettings saved = stored();
  EXPECT_EQ(saved.download_dir, before.download_dir);
  EXPECT_EQ(saved.default_profile_id, before.default_profile_id);
  EXPECT_EQ(saved.last_location, before.last_location);
  EXPECT_EQ(saved.theme, ThemePreference::Dark);
  EXPECT_EQ(saved.transfers.concurrency, 16u);
  EXPECT_EQ(saved.language, "en");
  // The answer is what get_settings answers next.
  EXPECT_EQ(answer, answer_json(call("get_settings")));
  // One update makes one apply call, and it carries the normalised settings: concurrency 16, not
  // the 64 that was sent.
  ASSERT_EQ(transfers_->applied.size(), 1u);
  EXPECT_EQ(transfers_->applied[0], saved.transfers);
  EXPECT_EQ(shell_->themes, std::vector<std::string>{"dark"});

  // The shell is given the preference itself, "system", and not a light or dark theme worked out
  // from it.
  sent.theme = ThemePreference::System;
  ASSERT_TRUE(call("update_settings", {{"settings", json_write(sent)}}).has_value());
  EXPECT_EQ(shell_->themes, (std::vector<std::string>{"dark", "system"}));
}

TEST_F(SettingsCommandsTest, UpdateNormalisesWhatItSaves) {
  AppSettings sent;
  // A language of 17 characters is replaced by "en", not cut short. The numbers below move to the
  // nearest limit instead: part size 1 becomes 5, threshold 10000 becomes 5120, presign time 0
  // becomes 60 and sidebar width 0 becomes 180.
  sent.language = std::string(17, 'x');
  sent.transfers.part_size_mib = 1;
  sent.transfers.multipart_threshold_mib = 10000;
  sent.security.presign_default_secs = 0;
  sent.ui.sidebar_width = 0;
  ASSERT_TRUE(call("update_settings", {{"settings", json_write(sent)}}).has_value());
  AppSettings saved = stored();
  EXPECT_EQ(saved.language, "en");
  EXPECT_EQ(saved.transfers.part_size_mib, 5u);
  EXPECT_EQ(saved.transfers.multipart_threshold_mib, 5120u);
  EXPECT_EQ(saved.security.presign_default_secs, 60u);
  EXPECT_EQ(saved.ui.sidebar_width, 180u);
}

TEST_F(SettingsCommandsTest, UnreadableOrMissingArgumentIsRefusedAndStoresNothing) {
  AppSettings before;
  before.theme = ThemePreference::Light;
  store(before);
  struct Case {
    Json args;
    std::string text;
  };
  // The first case lacks the key altogether. The second has a theme spelled "Dark" where "dark" is
  // the accepted form, and its expected text stops before the parser's own wording.
  std::vector<Case> cases = {
      {Json::object(),
       "invalid args `settings` for command `update_settings`: command update_settings missing "
       "required key settings"},
      {{{"settings", {{"theme", "Dark"}}}}, "invalid args `settings` for command `update_settings`: "},
  };
  for (const auto& c : cases) {
    auto r = call("update_settings", c.args);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(std::holds_alternative<ArgError>(r.error()));
    // rfind with position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(std::get<ArgError>(r.error()).text.rfind(c.text, 0), 0u) << std::get<ArgError>(r.error()).text;
  }
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(transfers_->applied.empty());
  EXPECT_TRUE(shell_->themes.empty());
}

TEST_F(SettingsCommandsTest, FailedSaveAppliesNothing) {
  // Makes SQLite itself refuse the write. The trigger's message, "refused", must come back as the
  // error's detail.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = call("update_settings", {{"settings", json_write(AppSettings{})}});
  ASSERT_FALSE(r.has_value());
  auto& e = std::get<AppError>(r.error());
  EXPECT_EQ(e.code, ErrorCode::Database);
  EXPECT_EQ(e.detail, std::optional<std::string>("refused"));
  // Empty lists show that the save comes before applying; the other order would leave the running
  // program on settings that were never stored.
  EXPECT_TRUE(transfers_->applied.empty());
  EXPECT_TRUE(shell_->themes.empty());
}

TEST_F(SettingsCommandsTest, ClearRecentActivityRemovesTracesAndKeepsFavorites) {
  Profile p;
  // The favourite, the recent entry and the last location all refer to this id, so the profile row
  // is inserted before them.
  p.id = Uuid::new_v4();
  p.name = "p";
  p.auth = AuthConfig{AuthConfig::Static{}};
  AppSettings s;
  s.last_location = Location{p.id, "b", ""};
  s.theme = ThemePreference::Dark;
  {
    auto lock = db_->lock();
    ASSERT_TRUE(insert_profile_row(lock.conn(), p).has_value());
    ASSERT_TRUE(upsert_favorite(lock.conn(), Location{p.id, "b", ""}, std::nullopt).has_value());
    ASSERT_TRUE(save_settings(lock.conn(), s).has_value());
  }
  // No column list is given, so the four values must match the table's columns in number and
  // order.
  sql("INSERT INTO recents VALUES ('" + p.id.to_string() + "', 'b', '', 't')");
  // A file inside a subfolder means the folder can go only by a recursive removal.
  std::filesystem::create_directories(state_.cache_dir / "opened" / "sub");
  std::ofstream(state_.cache_dir / "opened" / "sub" / "f.txt") << "x";

  auto r = call("clear_recent_activity");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::get<Json>(*r).is_null());
  AppSettings after = stored();
  EXPECT_FALSE(after.last_location.has_value());
  // The theme survives, so the settings are saved again without the location rather than deleted
  // or reset.
  EXPECT_EQ(after.theme, ThemePreference::Dark);
  EXPECT_FALSE(std::filesystem::exists(state_.cache_dir / "opened"));
  EXPECT_TRUE(std::filesystem::exists(state_.cache_dir));
  EXPECT_EQ(transfers_->cleared, std::vector<bool>{true});
  // Taken after stored() has returned, since that function locks the database too.
  auto lock = db_->lock();
  auto st = Statement::prepare(lock.conn(), "SELECT count(*) FROM recents");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_int64(0), 0);
  EXPECT_EQ(list_favorites(lock.conn())->size(), 1u);
}

TEST_F(SettingsCommandsTest, ClearRecentActivityWithNothingToClearSucceeds) {
  // The test has added no recents and made no "opened" folder, so having nothing to remove must
  // not count as an error.
  auto r = call("clear_recent_activity");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::get<Json>(*r).is_null());
}

}  // namespace
}  // namespace ostrel::commands
