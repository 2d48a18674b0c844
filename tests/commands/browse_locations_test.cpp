/*
 * Runs the commands for favorites and visited locations through the command table, against a real
 * database in a temporary directory. The fixture stores one profile and each test sends JSON
 * arguments by name, the way a caller of the table would. Visits leave two traces that the tests
 * keep apart: a row in the recent list, read back through a command, and the last location, read
 * straight from the settings under the database lock.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include "commands/browse.hpp"
#include "commands/dispatch.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "support/command_call.hpp"

namespace ostrel::commands {

using storage::load_settings;
using storage::open_database;
using storage::save_settings;
using storage::Statement;

using core::AppError;

namespace {

class BrowseLocations : public ::testing::Test {
 protected:
  // The profile row is inserted with plain SQL because adding a favorite for an unknown profile is
  // refused. Its id appears both in the id column and inside the JSON, and the two have to match.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostrel-loc-" + Uuid::new_v4().simple());
    std::filesystem::create_directories(dir_);
    auto db = open_database(dir_ / "ostrel.db");
    ASSERT_TRUE(db) << db.error();
    state_.db = *db;
    profile_ = Uuid::new_v4().to_string();
    auto lock = state_.db->lock();
    auto stmt = Statement::prepare(lock.conn(), "INSERT INTO profiles (id, data, updated_at) VALUES (?1, ?2, 'x')");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, profile_));
    const std::string data = R"({"id":")" + profile_ +
                             R"(","name":"p","auth":{"type":"environment"},"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})";
    ASSERT_TRUE(stmt->bind_text(2, data));
    ASSERT_TRUE(stmt->run());
    register_browse_commands(table_);
  }
  void TearDown() override {
    // Lets go of the database before its directory is deleted, so the fixture does not hold the
    // file open while it is removed.
    state_.db.reset();
    std::filesystem::remove_all(dir_);
  }
  // Folds both kinds of failure, a refused argument and an error from the command, into an object
  // with an error key, so tests can compare plain JSON. A success must hold JSON, otherwise
  // std::get throws.
  Json call(const std::string& name, const Json& args) {
    auto r = testing::call_command(table_, state_, name, args);
    if (!r) {
      if (auto* e = std::get_if<AppError>(&r.error())) return Json{{"error", e->message}};
      return Json{{"error", std::get<ArgError>(r.error()).text}};
    }
    return std::get<Json>(*r);
  }
  Json location(const std::string& bucket, const std::string& prefix) {
    return Json{{"profileId", profile_}, {"bucket", bucket}, {"prefix", prefix}};
  }

  std::filesystem::path dir_;
  AppState state_;
  CommandTable table_;
  std::string profile_;
};

TEST_F(BrowseLocations, FavoritesAnswerTheStoredRow) {
  Json first = call("add_favorite", {{"location", location("b", "docs/")}, {"label", "  Reports "}});
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(first["label"], "Reports");
  // The same location updates the row that is there: the id and creation time stay, while a label
  // of blanks is trimmed to nothing and stored as null.
  Json second = call("add_favorite", {{"location", location("b", "docs/")}, {"label", "   "}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["createdAt"], first["createdAt"]);
  EXPECT_TRUE(second["label"].is_null());

  Json list = call("list_locations", Json::object());
  ASSERT_EQ(list["favorites"].size(), 1u);
  EXPECT_EQ(call("remove_favorite", {{"id", first["id"]}}), Json(nullptr));
  // Removing an id that is already gone answers null as well, so a repeated removal is no error.
  EXPECT_EQ(call("remove_favorite", {{"id", first["id"]}}), Json(nullptr));
  EXPECT_TRUE(call("list_locations", Json::object())["favorites"].empty());

  Json missing = call("add_favorite", {{"location", Json{{"profileId", Uuid::new_v4().to_string()}, {"bucket", "b"}}}});
  EXPECT_EQ(missing["error"], "That connection profile no longer exists.");
}

TEST_F(BrowseLocations, VisitsKeepOneRowPerBucketAndTheLastLocation) {
  EXPECT_EQ(call("record_visit", {{"location", location("b", "photos/2024/")}}), Json(nullptr));
  EXPECT_EQ(call("record_visit", {{"location", location("b", "docs/")}}), Json(nullptr));
  Json list = call("list_locations", Json::object());
  ASSERT_EQ(list["recents"].size(), 1u);
  // The recent list works per bucket, so two visits to different prefixes give one row with an
  // empty prefix. The full location of the latest visit, docs/, is found only in the settings.
  EXPECT_EQ(list["recents"][0]["prefix"], "");
  EXPECT_EQ(list["recents"][0]["bucket"], "b");
  auto lock = state_.db->lock();
  auto settings = load_settings(lock.conn());
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->last_location);
  EXPECT_EQ(settings->last_location->prefix, "docs/");
}

TEST_F(BrowseLocations, RecordingOffStillStoresLastLocation) {
  {
    // The block gives the lock back before call() runs, since the command works on the same
    // database.
    auto lock = state_.db->lock();
    auto s = load_settings(lock.conn()).value();
    // A limit of 0 switches the recent list off, but the last location must still be saved.
    s.recent_limit = 0;
    ASSERT_TRUE(save_settings(lock.conn(), s));
  }
  EXPECT_EQ(call("record_visit", {{"location", location("x", "docs/")}}), Json(nullptr));
  EXPECT_TRUE(call("list_locations", Json::object())["recents"].empty());
  auto lock = state_.db->lock();
  auto settings = load_settings(lock.conn());
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->last_location);
  EXPECT_EQ(settings->last_location->profile_id.to_string(), profile_);
  EXPECT_EQ(settings->last_location->bucket, "x");
  EXPECT_EQ(settings->last_location->prefix, "docs/");
}

// Tries each bound from both sides: a label of 1024 bytes is stored and one of 1025 is refused.
// The hidden characters cover NUL, a C1 control and U+202E, which reverses the text shown after
// it.
TEST_F(BrowseLocations, OverlongAndHiddenTextsAreRefusedBeforeAnythingIsStored) {
  // 10 * 1024 * 1024 is 10485760, the number the key length messages quote.
  const std::string big(10 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    const char* command;
    Json args;
    const char* answer;  // the refusal, or "" when stored
  };
  const Case cases[] = {
      {"10 MB label", "add_favorite", {{"location", location("b", "")}, {"label", big}}, "The name is too long."},
      {"label at the bound", "add_favorite", {{"location", location("b", "")}, {"label", std::string(1024, 'l')}}, ""},
      {"label one byte past it", "add_favorite", {{"location", location("b", "")}, {"label", std::string(1025, 'l')}},
       "The name is too long."},
      {"label with NUL", "add_favorite", {{"location", location("b", "")}, {"label", std::string("a\0b", 3)}},
       "Names cannot contain control characters."},
      {"label with U+202E", "add_favorite", {{"location", location("b", "")}, {"label", "invoice\u202Efdp.exe"}},
       "Names cannot contain control characters."},
      {"label with a C1 control", "add_favorite", {{"location", location("b", "")}, {"label", "a\u0085b"}},
       "Names cannot contain control characters."},
      {"10 MB favorite prefix", "add_favorite", {{"location", location("b", big)}}, "Object keys are limited to 1024 bytes (this one is 10485760)."},
      {"10 MB visit prefix", "record_visit", {{"location", location("b", big)}}, "Object keys are limited to 1024 bytes (this one is 10485760)."},
      {"visit prefix at the bound", "record_visit", {{"location", location("b", std::string(1023, 'p') + "/")}}, ""},
      {"visit prefix with NUL", "record_visit", {{"location", location("b", std::string("a\0/", 3))}},
       "Object keys must not contain NUL characters."},
      {"10 MB visit bucket", "record_visit", {{"location", location(big, "")}}, "The name is too long."},
  };
  for (const auto& c : cases) {
    Json r = call(c.command, c.args);
    if (*c.answer == '\0') {
      // An accepted visit answers null, so the type is tested before looking for the error key.
      EXPECT_FALSE(r.is_object() && r.contains("error")) << c.name << ": " << r.dump().substr(0, 200);
    } else {
      ASSERT_TRUE(r.is_object() && r.contains("error")) << c.name;
      EXPECT_EQ(r["error"], c.answer) << c.name;
    }
  }
  // Only the two accepted calls left anything behind.
  Json list = call("list_locations", Json::object());
  // The refused favorites use the same bucket as the accepted one, so both the count and the label
  // are checked: a refused label that was stored would replace the one of 1024 letters.
  ASSERT_EQ(list["favorites"].size(), 1u);
  EXPECT_EQ(list["favorites"][0]["label"], std::string(1024, 'l'));
  auto lock = state_.db->lock();
  auto settings = load_settings(lock.conn());
  ASSERT_TRUE(settings && settings->last_location);
  // The accepted prefix is 1023 letters and a slash, exactly 1024 bytes. The refused visits come
  // after it in the table, so finding it here shows that they did not overwrite it.
  EXPECT_EQ(settings->last_location->prefix, std::string(1023, 'p') + "/");
}

}  // namespace
}  // namespace ostrel::commands
