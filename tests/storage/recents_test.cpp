/*
 * Checks the list of recently visited places against a real database file: its order, its
 * trimming, the stored time format and how damaged rows are treated. Setup opens a new database in
 * a folder of its own and inserts one profile, because a recents row must refer to a stored
 * profile. Tests then hold the database lock and pass its connection to the functions under check,
 * with fixed times so that results are exact.
 */
#include "storage/recents.hpp"

#include <filesystem>
#include <gtest/gtest.h>

#include "storage/db.hpp"

namespace ostrel::storage {

using core::ErrorCode;

namespace {

class RecentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostrel-recents-" + Uuid::new_v4().simple());
    std::filesystem::create_directories(dir_);
    auto db = open_database(dir_ / "ostrel.db");
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    profile_ = Uuid::new_v4();
    auto lock = db_->lock();
    // The profile's data is a bare '{}': listing recents works without a readable profile, the row
    // just has to exist.
    auto stmt = Statement::prepare(lock.conn(), "INSERT INTO profiles (id, data, updated_at) VALUES (?1, '{}', 'x')");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, profile_.to_string()));
    ASSERT_TRUE(stmt->run());
  }
  void TearDown() override {
    // Lets go of the database before the folder holding its file is removed.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
  Uuid profile_;
};

// Whole seconds after 2023-11-14T22:13:20Z, so at(0) has a known text form.
SysTime at(int secs) { return SysTime{} + std::chrono::seconds(1'700'000'000 + secs); }

TEST_F(RecentsTest, NewestFirstTrimmedAndRefreshed) {
  auto lock = db_->lock();
  auto& c = lock.conn();
  int t = 0;
  // Four visits at t = 1 to 4 with a limit of 3: once "d" is in, trimming drops "a", the oldest.
  for (const char* b : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(upsert_recent(c, profile_, b, "", at(++t)));
    ASSERT_TRUE(trim_recents(c, 3));
  }
  auto list = list_recents(c, 3);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].bucket, "d");
  EXPECT_EQ((*list)[1].bucket, "c");
  EXPECT_EQ((*list)[2].bucket, "b");

  // Visiting "b" again at t = 5 refreshes its row instead of adding one: the count stays 3 and "b"
  // moves to the front.
  ASSERT_TRUE(upsert_recent(c, profile_, "b", "", at(++t)));
  list = list_recents(c, 10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].bucket, "b");
  EXPECT_EQ((*list)[0].visitedAt, at(t));

  EXPECT_TRUE(list_recents(c, 0)->empty());
}

TEST_F(RecentsTest, StoredTimeUsesOffsetForm) {
  auto lock = db_->lock();
  auto& c = lock.conn();
  ASSERT_TRUE(upsert_recent(c, profile_, "a", "", at(0) + std::chrono::milliseconds(250)));
  auto stmt = Statement::prepare(c, "SELECT visited_at FROM recents");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0).value(), "2023-11-14T22:13:20.250+00:00");
}

TEST_F(RecentsTest, DamagedRowsAreSkippedOrEpoch) {
  auto lock = db_->lock();
  auto& c = lock.conn();
  ASSERT_TRUE(upsert_recent(c, profile_, "good", "", at(0)));
  // Runs before the bad row is inserted, so it hits just the good one. A time that cannot be
  // parsed reads as the epoch and the row stays listed.
  ASSERT_TRUE(c.exec("UPDATE recents SET visited_at = 'yesterday'"));
  // With enforcement on, the row for 'nope' would be refused. Its profile id is not a UUID, so the
  // listing leaves it out.
  ASSERT_TRUE(c.exec("PRAGMA foreign_keys = OFF"));
  ASSERT_TRUE(c.exec("INSERT INTO recents (profile_id, bucket, prefix, visited_at) VALUES ('nope', 'x', '', 'z')"));
  ASSERT_TRUE(c.exec("PRAGMA foreign_keys = ON"));
  auto list = list_recents(c, 10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].bucket, "good");
  EXPECT_EQ((*list)[0].visitedAt, SysTime{});
}

TEST_F(RecentsTest, UnknownProfileFailsTheReference) {
  auto lock = db_->lock();
  auto r = upsert_recent(lock.conn(), Uuid::new_v4(), "a", "", at(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Database);
}

}  // namespace
}  // namespace ostrel::storage
