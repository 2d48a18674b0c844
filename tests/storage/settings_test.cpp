/*
 * Checks how application settings are written as JSON, read back strictly, clamped to their ranges
 * and kept as a single database row. The first tests work on text alone: they fix the exact
 * default document and which documents are refused. The store tests put text into the table,
 * partly behind the back of save_settings, and check what load_settings returns and logs.
 * Unreadable text falls back to defaults with a warning, while a value of the wrong column type is
 * an error.
 */
#include <gtest/gtest.h>

#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "support/store_fixture.hpp"

namespace ostrel::storage {

using core::ErrorCode;

namespace {

using testing::count_lines_containing;
using testing::log_output;

// The adjacent literals join into one line without spaces. Member order counts, and empty optional
// values appear as null instead of being left out, so a new, renamed or moved member changes this
// text.
constexpr std::string_view kDefaultDocument =
    R"({"theme":"system","language":"en","startup":"restore-last-location","recentLimit":20,)"
    R"("downloadDir":null,"defaultProfileId":null,"transfers":{"concurrency":3,)"
    R"("multipartThresholdMib":32,"partSizeMib":16,"partConcurrency":4,"maxRetries":3,)"
    R"("localConflict":"ask","remoteConflict":"ask","ignoreSystemFiles":true},)"
    R"("security":{"clipboardClearSecs":60,"presignDefaultSecs":3600},)"
    R"("updates":{"autoCheck":true,"channel":"stable"},"ui":{"viewMode":"list",)"
    R"("transferPanelOpen":true,"showStorageClass":true,"showCheckboxes":false,)"
    R"("sidebarWidth":248},"lastLocation":null})";

TEST(SettingsJson, DefaultDocumentIsExact) {
  auto text = settings_to_json(AppSettings{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 554u);
  EXPECT_EQ(*text, kDefaultDocument);
}

TEST(SettingsJson, NonAsciiTextIsWrittenAsUtf8) {
  AppSettings s;
  s.download_dir = "/home/zoë/\"dl\"\n";
  auto text = settings_to_json(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("downloadDir":"/home/zoë/\"dl\"\n")"), std::string::npos);
}

struct ReadCase {
  const char* name;
  const char* text;
  bool readable;
};

class SettingsReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReadTest, Reads) {
  auto r = read_settings_text(GetParam().text);
  // On a mismatch the message shows the reader's error, or "read" when a document was accepted
  // that should not have been.
  EXPECT_EQ(r.has_value(), GetParam().readable) << (r ? std::string("read") : r.error());
}

// One bad member makes the whole document unreadable. Numbers must be plain integers that fit 32
// bits: 4294967295 passes, 4294967296 does not, and 20.0 and 2e1 fail although both equal 20. null
// is accepted for the optional downloadDir but not for language or transfers. Undeclared members
// are ignored, whereas a repeated key is refused, nested ones included.
INSTANTIATE_TEST_SUITE_P(
    Documents, SettingsReadTest,
    ::testing::Values(
        ReadCase{"empty_object", "  {}\n", true},
        ReadCase{"max_u32", R"({"recentLimit":4294967295})", true},
        ReadCase{"above_u32", R"({"recentLimit":4294967296})", false},
        ReadCase{"negative", R"({"recentLimit":-1})", false},
        ReadCase{"fraction", R"({"recentLimit":20.0})", false},
        ReadCase{"exponent", R"({"recentLimit":2e1})", false},
        ReadCase{"string_number", R"({"recentLimit":"20"})", false},
        ReadCase{"capital_theme", R"({"recentLimit":5,"theme":"Dark"})", false},
        ReadCase{"null_download_dir", R"({"downloadDir":null})", true},
        ReadCase{"null_language", R"({"language":null})", false},
        ReadCase{"null_transfers", R"({"transfers":null})", false},
        ReadCase{"string_bool", R"({"updates":{"autoCheck":"true"}})", false},
        ReadCase{"other_channel", R"({"updates":{"channel":"beta"}})", false},
        ReadCase{"location_without_bucket",
                 R"({"lastLocation":{"profileId":"3b241101-e2bb-4255-8caf-4136c566a962"}})",
                 false},
        ReadCase{"location_without_anything", R"({"lastLocation":{}})", false},
        ReadCase{"bad_uuid", R"({"defaultProfileId":"not-a-uuid"})", false},
        ReadCase{"undeclared_members",
                 R"({"extra":[1,{"a":null}],"lastLocation":{"profileId":)"
                 R"("3b241101-e2bb-4255-8caf-4136c566a962","bucket":"b","label":"x"}})",
                 true},
        ReadCase{"repeated_key", R"({"theme":"dark","theme":"light"})", false},
        ReadCase{"repeated_nested_key", R"({"ui":{"viewMode":"list","viewMode":"grid"}})", false},
        ReadCase{"trailing_text", R"({} x)", false},
        ReadCase{"array_document", R"([])", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsJson, MissingMembersTakeTheirDefaults) {
  // transfers is given in part, so defaults must be filled in inside the nested object as well as
  // at the top.
  auto r = read_settings_text(R"({"theme":"dark","transfers":{"concurrency":8}})");
  ASSERT_TRUE(r.has_value());
  AppSettings expected;
  expected.theme = ThemePreference::Dark;
  expected.transfers.concurrency = 8;
  EXPECT_EQ(*r, expected);
}

TEST(SettingsJson, LocationIdsAreWrittenBackHyphenatedLowerCase) {
  // The id comes in upper case without hyphens and is still accepted. A missing prefix reads as
  // empty, although a missing bucket is refused.
  auto r = read_settings_text(
      R"({"lastLocation":{"profileId":"3B241101E2BB42558CAF4136C566A962","bucket":"b"}})");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->last_location.has_value());
  EXPECT_EQ(r->last_location->prefix, "");
  auto text = *settings_to_json(*r);
  EXPECT_NE(text.find(R"("lastLocation":{"profileId":"3b241101-e2bb-4255-8caf-4136c566a962",)"
                      R"("bucket":"b","prefix":""})"),
            std::string::npos);
}

TEST(SettingsNormalise, ClampsToTheNearerBound) {
  AppSettings s;
  s.language = "";
  s.recent_limit = 500;
  // Values go in by position: concurrency 0 rises to 1, the threshold 10000 falls to 5120, part
  // size 1 rises to 5, part concurrency 64 falls to 16 and 99 retries become 10. The conflict
  // policies have no range and pass through.
  s.transfers = {0, 10000, 1, 64, 99, LocalConflictPolicy::Skip, RemoteConflictPolicy::Skip, false};
  // One value above its range and one below: 4000 falls to 3600 and 0 rises to 60.
  s.security = {4000, 0};
  s.ui.sidebar_width = 1000;
  normalise_settings(s);
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.recent_limit, 100u);
  EXPECT_EQ(s.transfers.concurrency, 1u);
  EXPECT_EQ(s.transfers.multipart_threshold_mib, 5120u);
  EXPECT_EQ(s.transfers.part_size_mib, 5u);
  EXPECT_EQ(s.transfers.part_concurrency, 16u);
  EXPECT_EQ(s.transfers.max_retries, 10u);
  EXPECT_EQ(s.transfers.local_conflict, LocalConflictPolicy::Skip);
  EXPECT_EQ(s.security.clipboard_clear_secs, 3600u);
  EXPECT_EQ(s.security.presign_default_secs, 60u);
  EXPECT_EQ(s.ui.sidebar_width, 480u);

  // Neither an empty language nor one of 17 characters is kept or cut short; both are replaced by
  // "en".
  s.language = std::string(17, 'a');
  s.ui.sidebar_width = 0;
  // Zero is a valid limit for recents and stays, unlike the sidebar width, where 0 rises to the
  // minimum of 180.
  s.recent_limit = 0;
  normalise_settings(s);
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.ui.sidebar_width, 180u);
  EXPECT_EQ(s.recent_limit, 0u);
  s.language = "pt-BR";
  normalise_settings(s);
  EXPECT_EQ(s.language, "pt-BR");
}

class SettingsStoreTest : public testing::StoreTest {
 protected:
  // Writes the text straight into the row that load_settings reads, without passing through
  // save_settings, so a test can store a document that the program would not write.
  void store(const std::string& value) {
    auto lock = db_->lock();
    auto st = Statement::prepare(lock.conn(), "INSERT OR REPLACE INTO settings VALUES ('app', ?1)");
    ASSERT_TRUE(st->bind_text(1, value).has_value());
    ASSERT_TRUE(st->run().has_value());
  }
  std::int64_t rows() {
    auto lock = db_->lock();
    auto st = Statement::prepare(lock.conn(), "SELECT count(*) FROM settings");
    EXPECT_TRUE(*st->step());
    return *st->column_int64(0);
  }
};

TEST_F(SettingsStoreTest, EmptyTableGivesDefaultsSilentlyAndWritesNothing) {
  const std::string logs = log_output("trace", [&] {
    auto lock = db_->lock();
    auto s = load_settings(lock.conn());
    // Printing on a mismatch puts text into the captured output, so the one check for empty output
    // covers both the values and the silence.
    if (!s || *s != AppSettings{}) std::puts("unexpected settings");
  });
  EXPECT_EQ(logs, "");
}

TEST_F(SettingsStoreTest, UnreadableDocumentGivesDefaultsWithAWarningEveryLoad) {
  // recentLimit is fine by itself, but "Dark" is not a known theme. The load must give the default
  // 20, not 5: nothing is salvaged from a refused document.
  store(R"({"recentLimit":5,"theme":"Dark"})");
  for (int i = 0; i < 2; ++i) {
    auto lock = db_->lock();
    auto s = load_settings(lock.conn());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->recent_limit, 20u);
  }
  auto load_twice = [&] {
    for (int i = 0; i < 2; ++i) {
      auto lock = db_->lock();
      (void)load_settings(lock.conn());
    }
  };
  const std::string logs = log_output("ostrel_lib::storage::repo=warn", load_twice);
  // Two loads give two warnings: the fallback is not remembered, and the row is parsed again each
  // time. The loads above ran outside the capture and do not count.
  EXPECT_EQ(count_lines_containing(logs, " WARN settings unreadable; using defaults error="), 2) << logs;
  // The record has its target: a filter that turns the target off silences it.
  EXPECT_EQ(log_output("ostrel_lib::storage::repo=off,info", load_twice), "");
  // The row is left as it was until the next save.
  auto lock = db_->lock();
  auto st = Statement::prepare(lock.conn(), "SELECT value FROM settings");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_text(0), R"({"recentLimit":5,"theme":"Dark"})");
}

TEST_F(SettingsStoreTest, BlobValueIsADatabaseError) {
  // The value is stored as a blob. Unlike unreadable text, this does not fall back to defaults:
  // the caller gets an error with a general message.
  sql("INSERT INTO settings VALUES ('app', x'7b7d')");
  auto lock = db_->lock();
  auto s = load_settings(lock.conn());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, ErrorCode::Database);
  EXPECT_EQ(s.error().message, "Local database error.");
}

TEST_F(SettingsStoreTest, SaveReplacesTheOneRowAndLoadsBackEqual) {
  AppSettings a;
  a.theme = ThemePreference::Light;
  a.recent_limit = 4000;  // stored as given: no normalisation on save
  a.default_profile_id = Uuid::new_v4();
  // b differs from a in a nested member and gains a location, so loading the first save by mistake
  // would fail the comparison.
  AppSettings b = a;
  b.ui.view_mode = ViewMode::Grid;
  b.last_location = Location{Uuid::new_v4(), "bucket", "a/b/"};
  {
    auto lock = db_->lock();
    ASSERT_TRUE(save_settings(lock.conn(), a).has_value());
    ASSERT_TRUE(save_settings(lock.conn(), b).has_value());
  }
  // rows takes the lock itself, so it is called between the two locked scopes. One row after two
  // saves shows that the second replaced the first.
  EXPECT_EQ(rows(), 1);
  auto lock = db_->lock();
  EXPECT_EQ(*load_settings(lock.conn()), b);
}

}  // namespace
}  // namespace ostrel::storage
