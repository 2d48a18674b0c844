/*
 * Checks the repository functions for profiles, groups and favorites, and the import that writes
 * all of them in one transaction, against a database supplied by the fixture. Tests seed rows
 * through the repository or with raw SQL when a row must be damaged, then read back through the
 * repository and compare records, error codes and log lines. Helpers that need the database take
 * its lock themselves, so tests call them outside their own locked scope. Import tests compare
 * text dumps of the tables before and after, which shows any partial write that survived a
 * failure.
 */
#include <gtest/gtest.h>

#include "storage/db.hpp"
#include "storage/repo_favorites.hpp"
#include "storage/repo_import.hpp"
#include "storage/repo_profiles.hpp"
#include "support/store_fixture.hpp"

namespace ostrel::storage {

using model::AuthConfig;
using model::Group;
using model::Profile;
using model::write_profile;

using core::ErrorCode;
using core::Status;

namespace {

using testing::count_lines_containing;
using testing::log_output;

// Times are fixed and the id is random: stored text can be compared exactly, while several
// profiles in one test never clash on their id.
Profile make_profile(std::string name, std::int64_t order = 0) {
  Profile p;
  p.id = Uuid::new_v4();
  p.name = std::move(name);
  p.auth = AuthConfig{AuthConfig::Static{}};
  p.sort_order = order;
  p.created_at = *parse_rfc3339("2026-01-02T03:04:05Z");
  p.updated_at = p.created_at;
  return p;
}

std::vector<std::string> names(const std::vector<Profile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name);
  return out;
}

class RepoTest : public testing::StoreTest {
 protected:
  // Inserts the profile under a lock of its own, released on return, and hands back the record for
  // later comparison. Call it before taking the lock in a test.
  Profile stored(std::string name, std::int64_t order = 0) {
    Profile p = make_profile(std::move(name), order);
    auto lock = db_->lock();
    EXPECT_TRUE(insert_profile_row(lock.conn(), p).has_value());
    return p;
  }
  // Every row of every table, as text: compares whole database states.
  std::string dump() {
    auto lock = db_->lock();
    std::string out;
    // ORDER BY makes two dumps of the same state equal. In SQL, joining with NULL gives NULL, so
    // without coalesce a favorite with no label would lose its whole line.
    for (const char* sql :
         {"SELECT id || data || updated_at FROM profiles ORDER BY id",
          "SELECT id || name || sort_order || collapsed FROM profile_groups ORDER BY id",
          "SELECT id || profile_id || bucket || prefix || coalesce(label, '-') || created_at FROM "
          "favorites ORDER BY id",
          "SELECT key || value FROM settings ORDER BY key"}) {
      auto st = Statement::prepare(lock.conn(), sql);
      EXPECT_TRUE(st.has_value());
      while (*st->step()) out += *st->column_text(0) + "\n";
      // Marks the end of each table, so that rows of neighbouring tables cannot run together and
      // compare equal.
      out += "--\n";
    }
    return out;
  }
};

TEST_F(RepoTest, ProfileRowRoundTripsAndStoresUpdatedAtWithOffset) {
  Profile p = stored("one");
  auto lock = db_->lock();
  auto back = load_profile(lock.conn(), p.id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  auto st = Statement::prepare(lock.conn(), "SELECT updated_at, data FROM profiles");
  ASSERT_TRUE(*st->step());
  // The column spells UTC as +00:00, although the time was parsed from a text ending in Z.
  EXPECT_EQ(*st->column_text(0), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(*st->column_text(1), write_profile(p));
}

TEST_F(RepoTest, MissingProfileIsNotFound) {
  Profile ghost = make_profile("ghost");
  auto lock = db_->lock();
  auto r = load_profile(lock.conn(), ghost.id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);
  EXPECT_EQ(r.error().message, "That connection profile no longer exists.");
  // Updating does not fall back to inserting: a profile without a row is an error here too.
  auto u = update_profile_row(lock.conn(), ghost);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().code, ErrorCode::NotFound);
}

TEST_F(RepoTest, UnreadableRowIsSkippedInListsAndRefusedAlone) {
  Profile good = stored("good");
  const std::string bad_id = "0f3c7c0e-2a43-4d5e-9a57-6a0c1f2b3d4e";
  // '{}' parses as JSON but lacks what a profile needs, so the row exists and yet cannot be turned
  // into a record.
  sql("INSERT INTO profiles VALUES ('" + bad_id + "', '{}', 'x')");
  auto load_all = [&] {
    auto lock = db_->lock();
    (void)load_profiles(lock.conn());
  };
  // The filter lets through just warnings with the repository's target, so the count below also
  // checks which target the record carries.
  const std::string logs = log_output("off,ostrel_lib::storage::repo=warn", load_all);
  EXPECT_EQ(count_lines_containing(logs, " WARN skipping unreadable profile row id=" + bad_id + " error="), 1) << logs;
  // Here other targets may log at info, but the storage target is off, and the warning must vanish
  // with it.
  EXPECT_EQ(log_output("ostrel_lib::storage=off,info", load_all), "");
  auto lock = db_->lock();
  auto all = load_profiles(lock.conn());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(names(*all), std::vector<std::string>{"good"});
  // Asked for by id, the same row is an error instead of a skip, so the caller learns that the
  // profile exists but is unreadable.
  auto one = load_profile(lock.conn(), *Uuid::parse(bad_id));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().code, ErrorCode::InvalidFormat);
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(one.error().message.rfind("Invalid data: ", 0), 0u);
}

// Turns bytes into the digits of an SQL X'..' literal, which can carry bytes that are not valid
// UTF-8. Byte 0xFF gives 15 and 15, so "FF". Looping with unsigned char matters: a signed char
// above 0x7F would be negative and index outside the digits.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Rows written by another tool next to a good one: each spoils only itself.
TEST_F(RepoTest, RowsWhoseColumnsCannotBeReadAreSkippedByName) {
  Profile good = stored("good");
  Profile damaged = make_profile("x");
  std::string json = write_profile(damaged);
  // The text "name":"x" with its quotes is 10 characters long. Its replacement holds 0xFF and
  // 0xFE, bytes that never occur in UTF-8, while the JSON around it stays well formed.
  json.replace(json.find("\"name\":\"x\""), 10, "\"name\":\"ba\xff\xfe\"");
  const std::string id = damaged.id.to_string();
  struct Case {
    const char* what;
    std::string values;  // the row's (id, data, updated_at) as SQL
    std::string named;   // how the warning names it
  };
  // CAST of a blob to TEXT keeps the bytes unchecked, which is how invalid UTF-8 gets into a text
  // column. The blob case holds a well-formed profile, so the column type is its one defect. In
  // the last case the id is unreadable too, and the warning must fall back to the rowid.
  const Case cases[] = {
      {"a name that is not UTF-8", "'" + id + "', CAST(X'" + hex(json) + "' AS TEXT), 'x'", id},
      {"data stored as a blob", "'" + id + "', X'" + hex(write_profile(make_profile("b"))) + "', 'x'", id},
      {"data stored as a number", "'" + id + "', 7, 'x'", id},
      {"an id that is not UTF-8 either", "CAST(X'FF' AS TEXT), CAST(X'" + hex(json) + "' AS TEXT), 'x'",
       "rowid "},
  };
  for (const auto& c : cases) {
    // Clears the previous case's row but keeps the good one. Three of the cases use the same id
    // and would otherwise collide on insert.
    sql("DELETE FROM profiles WHERE id <> '" + good.id.to_string() + "'");
    sql("INSERT INTO profiles VALUES (" + c.values + ")");
    const std::string logs = log_output("off,ostrel_lib::storage::repo=warn", [&] {
      auto lock = db_->lock();
      auto all = load_profiles(lock.conn());
      // The result is printed, not asserted, so that it lands in the captured output next to the
      // warnings and is counted there.
      if (all && names(*all) == std::vector<std::string>{"good"}) std::printf("listed the good one\n");
    });
    EXPECT_EQ(count_lines_containing(logs, "listed the good one"), 1) << c.what << "\n" << logs;
    EXPECT_EQ(count_lines_containing(logs, " WARN skipping unreadable profile row id=" + c.named), 1)
        << c.what << "\n" << logs;
  }
  // A group whose name cannot be read: its members stay listed, the other groups too.
  const Uuid bad_group = Uuid::new_v4();
  // 0xC3 opens a two-byte UTF-8 sequence, and nothing follows it, so the name is invalid although
  // the id is fine.
  sql("INSERT INTO profile_groups VALUES ('" + bad_group.to_string() + "', CAST(X'C3' AS TEXT), 0, 0)");
  sql("INSERT INTO profile_groups VALUES ('" + Uuid::new_v4().to_string() + "', 'fine', 1, 0)");
  const std::string logs = log_output("off,ostrel_lib::storage::repo=warn", [&] {
    auto lock = db_->lock();
    auto groups = load_groups(lock.conn());
    if (groups && groups->size() == 1 && (*groups)[0].name == "fine") std::printf("listed the good group\n");
  });
  EXPECT_EQ(count_lines_containing(logs, "listed the good group"), 1) << logs;
  EXPECT_EQ(count_lines_containing(logs, " WARN skipping unreadable group row id=" + bad_group.to_string()), 1)
      << logs;
}

TEST_F(RepoTest, ProfilesListBySortOrderThenLowerCasedName) {
  stored("b", 1);
  stored("A", 1);
  stored("z", 0);
  stored("neg", -1);
  auto lock = db_->lock();
  // Orders -1 and 0 come first; "A" and "b" share order 1 and are settled by name.
  EXPECT_EQ(names(*load_profiles(lock.conn())), (std::vector<std::string>{"neg", "z", "A", "b"}));
}

TEST_F(RepoTest, InsertingAStoredIdIsADatabaseError) {
  Profile p = stored("one");
  auto lock = db_->lock();
  // Inserting is not an upsert: the repeated id reaches the database and its refusal is passed on.
  auto r = insert_profile_row(lock.conn(), p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Database);
}

TEST_F(RepoTest, GroupsOrderBySortOrderThenNameBytes) {
  // This id is not a UUID, so the group can never be listed; the count of 3 below excludes it.
  sql("INSERT INTO profile_groups VALUES ('abc', 'bad id', 0, 0)");
  {
    auto lock = db_->lock();
    // "b" goes in before "B" with the same order, so insertion order alone would fail the check.
    // By bytes, "B" (0x42) sorts before "b" (0x62).
    for (auto [name, order] : {std::pair{"x", 2}, {"b", 1}, {"B", 1}})
      ASSERT_TRUE(upsert_group(lock.conn(), Group{Uuid::new_v4(), name, order, false}).has_value());
    auto groups = load_groups(lock.conn());
    ASSERT_TRUE(groups.has_value());
    ASSERT_EQ(groups->size(), 3u);
    EXPECT_EQ((*groups)[0].name, "B");
    EXPECT_EQ((*groups)[1].name, "b");
    EXPECT_EQ((*groups)[2].name, "x");
  }
  // Unlike an unreadable name, a malformed group id is skipped without a log line, even at trace
  // level.
  const std::string logs = log_output("trace", [&] {
    auto lock = db_->lock();
    (void)load_groups(lock.conn());
  });
  EXPECT_EQ(logs, "");
}

TEST_F(RepoTest, UpsertGroupReplacesAnExistingId) {
  Group g{Uuid::new_v4(), "first", 1, false};
  auto lock = db_->lock();
  ASSERT_TRUE(upsert_group(lock.conn(), g).has_value());
  g.name = "second";
  g.collapsed = true;
  ASSERT_TRUE(upsert_group(lock.conn(), g).has_value());
  auto groups = *load_groups(lock.conn());
  ASSERT_EQ(groups.size(), 1u);
  // Comparing the whole record shows that name and collapsed were both replaced, under the same
  // id.
  EXPECT_EQ(groups[0], g);
}

TEST_F(RepoTest, RemoveGroupUngroupsMembersThenDeletesTheRow) {
  Group g{Uuid::new_v4(), "g", 0, false};
  // Two members and one outsider: "c" shows that a profile which was never in the group comes
  // through as well.
  Profile a = make_profile("a"), b = make_profile("b"), c = make_profile("c");
  a.group_id = g.id;
  b.group_id = g.id;
  {
    auto lock = db_->lock();
    ASSERT_TRUE(upsert_group(lock.conn(), g).has_value());
    for (auto* p : {&a, &b, &c}) ASSERT_TRUE(insert_profile_row(lock.conn(), *p).has_value());
    ASSERT_TRUE(remove_group(lock.conn(), g.id).has_value());
    auto all = load_profiles(lock.conn());
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 3u);
    for (const auto& p : *all) {
      EXPECT_FALSE(p.group_id.has_value()) << p.name;
      // Losing the group does not count as an edit, so updated_at keeps the value from
      // make_profile.
      EXPECT_EQ(p.updated_at, a.updated_at);
    }
    EXPECT_TRUE(load_groups(lock.conn())->empty());
  }
  // An id no profile and no row uses: nothing rewritten, nothing deleted, no error.
  std::string before = dump();
  {
    // A scope of its own, because dump takes the lock again afterwards.
    auto lock = db_->lock();
    EXPECT_TRUE(remove_group(lock.conn(), Uuid::new_v4()).has_value());
  }
  EXPECT_EQ(dump(), before);
}

// ---- favorites ----

TEST_F(RepoTest, FavoriteForAPlaceIsRelabelledInPlace) {
  Profile p = stored("p");
  Location loc{p.id, "bucket", "a/"};
  auto lock = db_->lock();
  // Profile, bucket and prefix together identify a place. The second call finds the row of the
  // first, keeps its id and created_at and changes the label. The record it returns carries a new
  // id that is not the stored one, so callers that need the stored id must list the favorites.
  auto first = upsert_favorite(lock.conn(), loc, std::string("a"));
  ASSERT_TRUE(first.has_value());
  auto second = upsert_favorite(lock.conn(), loc, std::string("b"));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->id, first->id);  // the answer is the record built by the call
  auto list = *list_favorites(lock.conn());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, first->id);
  EXPECT_EQ(list[0].created_at, first->created_at);
  EXPECT_EQ(list[0].label, std::optional<std::string>("b"));

  // No label means clear it, not keep the old one.
  ASSERT_TRUE(upsert_favorite(lock.conn(), loc, std::nullopt).has_value());
  EXPECT_FALSE((*list_favorites(lock.conn()))[0].label.has_value());

  // The empty prefix is a place of its own within the same bucket, so this adds a second row.
  ASSERT_TRUE(upsert_favorite(lock.conn(), Location{p.id, "bucket", ""}, std::nullopt));
  EXPECT_EQ(list_favorites(lock.conn())->size(), 2u);
}

TEST_F(RepoTest, FavoriteForAnUnknownProfileIsADatabaseError) {
  auto lock = db_->lock();
  auto r = upsert_favorite(lock.conn(), Location{Uuid::new_v4(), "b", ""}, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Database);
  EXPECT_TRUE(list_favorites(lock.conn())->empty());
  // Deleting an id that is not stored counts as success, so a repeated delete does no harm.
  EXPECT_TRUE(delete_favorite_row(lock.conn(), Uuid::new_v4()).has_value());
}

TEST_F(RepoTest, FavoriteRowsWithBadIdsOrTimesAreSkippedOrEpoch) {
  Profile p = stored("p");
  const std::string pid = p.id.to_string();
  // Three rows: a good id with an unreadable time, a bad id, and an intact row with a two-hour
  // offset. The first is kept with the epoch as its time, the second is dropped, the third reads
  // normally.
  sql("INSERT INTO favorites VALUES ('7d444840-9dc0-11d1-b245-5ffdce74fad2', '" + pid +
      "', 'b1', '', NULL, 'yesterday');"
      "INSERT INTO favorites VALUES ('not-a-uuid', '" + pid + "', 'b2', '', NULL, '2026');"
      "INSERT INTO favorites VALUES ('8d444840-9dc0-11d1-b245-5ffdce74fad2', '" + pid +
      "', 'b3', '', 'l', '2026-03-01T10:00:00+02:00');");
  auto lock = db_->lock();
  auto list = *list_favorites(lock.conn());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].bucket, "b3");  // "2026-..." sorts before "yesterday"
  // The offset is resolved on output: 10:00 at +02:00 is written as 08:00Z.
  EXPECT_EQ(json_write(list[0]).dump(),
            R"({"id":"8d444840-9dc0-11d1-b245-5ffdce74fad2","profileId":")" + pid +
                R"(","bucket":"b3","prefix":"","label":"l","createdAt":"2026-03-01T08:00:00Z"})");
  EXPECT_EQ(list[1].bucket, "b1");
  EXPECT_EQ(list[1].created_at, SysTime{});
}

TEST_F(RepoTest, DeletingAProfileRemovesItsFavorites) {
  Profile p = stored("p");
  auto lock = db_->lock();
  ASSERT_TRUE(upsert_favorite(lock.conn(), Location{p.id, "b", ""}, std::nullopt));
  // Raw SQL touches the profiles table alone, so the favorites go through a rule in the database
  // and not through repository code.
  ASSERT_TRUE(lock.conn().exec(("DELETE FROM profiles WHERE id = '" + p.id.to_string() + "'").c_str()));
  EXPECT_TRUE(list_favorites(lock.conn())->empty());
}

// ---- import transaction ----

struct PlanParts {
  // Owns the values that an ImportPlan works on, so that a test can fill in what it needs and
  // leave the rest empty. The import reports back through favorites_imported and
  // preferences_imported, which tests read from here after apply.
  std::vector<Group> groups;
  std::set<Uuid> group_ids;
  std::vector<ImportProfileWrite> writes;
  std::vector<PortableFavorite> favorites;
  std::optional<PortablePreferences> preferences;
  std::unordered_map<Uuid, Uuid> id_map;
  std::uint64_t favorites_imported = 0;
  bool preferences_imported = false;
  bool import_favorites = false;
  bool import_preferences = false;

  Status apply(Connection& conn) {
    // Initialised by position, so the order here must follow the members of ImportPlan.
    ImportPlan plan{conn,      groups,      group_ids,          writes,
                    import_favorites, import_preferences, favorites, preferences,
                    id_map,    favorites_imported, preferences_imported};
    return apply_import_transaction(plan);
  }
};

TEST_F(RepoTest, EmptyImportCommitsAndChangesNothing) {
  stored("p");
  std::string before = dump();
  PlanParts parts;
  // Both switches are on while the lists and the preferences are empty, so the import runs through
  // without anything to write.
  parts.import_favorites = parts.import_preferences = true;  // nothing to import
  {
    auto lock = db_->lock();
    ASSERT_TRUE(parts.apply(lock.conn()).has_value());
    // Success must also close the transaction, or later work on this connection would run inside
    // it.
    EXPECT_FALSE(lock.conn().in_transaction());
  }
  EXPECT_EQ(dump(), before);
}

TEST_F(RepoTest, ImportWritesGroupsProfilesMappedFavoritesAndPreferences) {
  Profile existing = stored("existing");
  {
    AppSettings s;
    // Above the allowed 100. Saving keeps it as given, so the later value of 100 shows that the
    // import normalises the merged record.
    s.recent_limit = 500;
    s.language = "de";
    auto lock = db_->lock();
    ASSERT_TRUE(save_settings(lock.conn(), s));
    ASSERT_TRUE(upsert_favorite(lock.conn(), Location{existing.id, "b", ""}, std::string("old")));
  }
  PlanParts parts;
  Group kept{Uuid::new_v4(), "kept", 0, false}, skipped{Uuid::new_v4(), "skipped", 1, false};
  parts.groups = {kept, skipped};
  // Just the ids in this set are written: "skipped" is in the list of groups but not here, and
  // must not appear in the database.
  parts.group_ids = {kept.id};
  Profile fresh = make_profile("fresh");
  Profile changed = existing;
  changed.name = "changed";
  // The flag says whether the row is already stored: false inserts, true updates the existing
  // profile.
  parts.writes = {{false, fresh}, {true, changed}};
  Uuid incoming_existing = Uuid::new_v4(), incoming_fresh = Uuid::new_v4();
  // Maps the ids used in the imported data to the ids stored here; favorites are translated
  // through it.
  parts.id_map = {{incoming_existing, existing.id}, {incoming_fresh, fresh.id}};
  // The first maps to an existing place and relabels it from "old" to "new". The second has no
  // mapping and is dropped without an error. The third is new. That makes 2 imported, not 3.
  parts.favorites = {{incoming_existing, "b", "", std::string("new")},
                     {Uuid::new_v4(), "unmapped", "", std::nullopt},
                     {incoming_fresh, "c", "x/", std::nullopt}};
  UiSettings ui;
  ui.sidebar_width = 1000;
  // The empty second member leaves the stored transfer settings alone; theme and interface
  // settings replace the stored ones.
  parts.preferences = PortablePreferences{ThemePreference::Dark, std::nullopt, ui};
  parts.import_favorites = parts.import_preferences = true;

  auto lock = db_->lock();
  ASSERT_TRUE(parts.apply(lock.conn()).has_value());
  EXPECT_EQ(parts.favorites_imported, 2u);
  EXPECT_TRUE(parts.preferences_imported);
  auto groups = *load_groups(lock.conn());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "kept");
  // Both have sort order 0, so the names decide. The update is visible because "existing" is gone
  // from the list.
  EXPECT_EQ(names(*load_profiles(lock.conn())), (std::vector<std::string>{"changed", "fresh"}));
  auto favs = *list_favorites(lock.conn());
  ASSERT_EQ(favs.size(), 2u);
  // The relabelled favorite kept its older created_at, which puts it ahead of the one just
  // imported.
  EXPECT_EQ(favs[0].profile_id, existing.id);
  EXPECT_EQ(favs[0].label, std::optional<std::string>("new"));
  EXPECT_EQ(favs[1].profile_id, fresh.id);
  AppSettings s = *load_settings(lock.conn());
  EXPECT_EQ(s.theme, ThemePreference::Dark);
  EXPECT_EQ(s.ui.sidebar_width, 480u);
  EXPECT_EQ(s.recent_limit, 100u);  // the merged record is normalised
  EXPECT_EQ(s.language, "de");
  EXPECT_EQ(s.transfers, TransferSettings{});
}

TEST_F(RepoTest, PreferencesWantedButAbsentLeaveSettingsUntouched) {
  PlanParts parts;
  parts.import_preferences = true;
  auto lock = db_->lock();
  ASSERT_TRUE(parts.apply(lock.conn()).has_value());
  EXPECT_FALSE(parts.preferences_imported);
  // Not even a row of defaults may be written when there are no preferences to import.
  auto st = Statement::prepare(lock.conn(), "SELECT count(*) FROM settings");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_int64(0), 0);
}

TEST_F(RepoTest, FailingImportLeavesTheDatabaseExactlyAsBefore) {
  Profile existing = stored("existing");
  {
    auto lock = db_->lock();
    // Puts a settings row into the dump, so that an unwanted change of theme would show as a
    // difference.
    ASSERT_TRUE(save_settings(lock.conn(), AppSettings{}));
  }
  const std::string before = dump();

  struct Case {
    const char* name;
    std::function<void(PlanParts&)> setup;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"second of three profile writes fails",
       [&](PlanParts& p) {
         // "new1" is written before the second insert fails on a stored id. The import must take
         // "new1" back and must not go on to "new3".
         p.writes = {{false, make_profile("new1")}, {false, existing}, {false, make_profile("new3")}};
       },
       ErrorCode::Database},
      {"replaced profile whose row has gone",
       [&](PlanParts& p) { p.writes = {{false, make_profile("new1")}, {true, make_profile("gone")}}; },
       ErrorCode::NotFound},
      {"favorite mapped to a profile that is not stored",
       [&](PlanParts& p) {
         Uuid in = Uuid::new_v4();
         // The mapping succeeds, but it leads to an id without a profile row, so the database
         // refuses the reference.
         p.id_map = {{in, Uuid::new_v4()}};
         p.favorites = {{in, "b", "", std::nullopt}};
         p.import_favorites = true;
       },
       ErrorCode::Database},
  };
  for (const auto& c : cases) {
    PlanParts parts;
    // Each case also brings a valid group and a new theme. If parts of the import were committed
    // separately, these could survive the failure and change the dump.
    Group g{Uuid::new_v4(), "g", 0, false};
    parts.groups = {g};
    parts.group_ids = {g.id};
    parts.preferences = PortablePreferences{ThemePreference::Dark, std::nullopt, std::nullopt};
    parts.import_preferences = true;
    c.setup(parts);
    {
      auto lock = db_->lock();
      auto r = parts.apply(lock.conn());
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().code, c.code) << c.name;
      // A transaction left open would hold the partial writes and block the next case from
      // starting its own.
      EXPECT_FALSE(lock.conn().in_transaction()) << c.name;
    }
    EXPECT_EQ(dump(), before) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::storage
