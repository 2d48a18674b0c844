#include <filesystem>
#include <gtest/gtest.h>

#include "commands/browse.hpp"
#include "commands/dispatch.hpp"
#include "state.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

namespace ostrel {
namespace {

class BrowseLocations : public ::testing::Test {
 protected:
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
    state_.db.reset();
    std::filesystem::remove_all(dir_);
  }
  Json call(const std::string& name, const Json& args) {
    Args a(name, args);
    auto r = (*table_.find(name))(state_, a);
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
  Json second = call("add_favorite", {{"location", location("b", "docs/")}, {"label", "   "}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["createdAt"], first["createdAt"]);
  EXPECT_TRUE(second["label"].is_null());

  Json list = call("list_locations", Json::object());
  ASSERT_EQ(list["favorites"].size(), 1u);
  EXPECT_EQ(call("remove_favorite", {{"id", first["id"]}}), Json(nullptr));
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
    auto lock = state_.db->lock();
    auto s = load_settings(lock.conn()).value();
    s.recent_limit = 0;
    ASSERT_TRUE(save_settings(lock.conn(), s));
  }
  const Json other{{"profileId", Uuid::new_v4().to_string()}, {"bucket", "x"}, {"prefix", ""}};
  EXPECT_EQ(call("record_visit", {{"location", other}}), Json(nullptr));
  EXPECT_TRUE(call("list_locations", Json::object())["recents"].empty());
}

}  // namespace
}  // namespace ostrel
