// The import and export commands through the command table: a real database file, scripted
// dialogs, and the real Secret Service where keys matter (an in-memory store only where a
// keyring failure must be injected).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "commands/import_export.hpp"
#include "commands/profiles.hpp"
#include "commands/shell_services.hpp"
#include "credentials/keyring.hpp"
#include "profiles/create.hpp"
#include "profiles/validation.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/repo_favorites.hpp"
#include "storage/repo_profiles.hpp"
#include "support/command_call.hpp"
#include "support/fake_transfers.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/secret_service.hpp"
#include "support/store_fixture.hpp"
#include "transfers/control.hpp"

namespace ostrel::commands {

using transfers::TransferControl;

using profiles::insert_new_profile;
using profiles::kImportFileMaxBytes;
using profiles::ProfileInput;

using storage::load_groups;
using storage::load_profiles;
using storage::load_settings;
using storage::Location;
using storage::TransferSettings;
using storage::upsert_favorite;
using storage::upsert_group;

using model::AuthConfig;
using model::Group;
using model::Profile;
using model::SecretMaterial;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::Status;

using credentials::KeyringStore;
using credentials::CredentialStore;

namespace {

namespace fs = std::filesystem;

constexpr const char* kBackupPassword = "a long backup password";

class ImpexpMemoryStore final : public CredentialStore {
 public:
  std::map<std::string, SecretMaterial> entries;
  int fail_write_at = 0;  // the n-th write fails (1-based); 0: never
  int writes = 0;
  Result<std::optional<SecretMaterial>> read(std::string_view id) override {
    auto it = entries.find(std::string(id));
    if (it == entries.end()) return std::optional<SecretMaterial>{};
    return std::optional<SecretMaterial>(it->second.clone());
  }
  Status write(std::string_view id, const SecretMaterial& keys) override {
    if (++writes == fail_write_at) return fail(new_app_error(ErrorCode::CredentialStore, "Keyring broken."));
    entries[std::string(id)] = keys.clone();
    return {};
  }
  Status remove(std::string_view id) override {
    entries.erase(std::string(id));
    return {};
  }
  std::string display_name() const override { return "memory"; }
};

using ImpexpTransfers = testing::FakeTransfers;

class ImpexpShell final : public ShellServices {
 public:
  std::vector<std::string> themes;
  void apply_theme(std::string_view t) override { themes.emplace_back(t); }
  void emit(std::string_view, const Json&) override {}
};

class ImportExportCommands : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    register_import_export_commands(table);
    state.db = db_;
    state.credentials = memory;
    state.dialogs = dialogs;
    state.pending_imports = std::make_shared<PendingImports>();
    state.transfers = transfers;
    state.shell = shell;
    files = dir_ / "files";
    fs::create_directories(files);
  }
  void TearDown() override {
    for (const auto& id : keyring_ids) (void)keyring.remove(id);
    StoreTest::TearDown();
  }
  // Puts the real keyring in place; false without a Secret Service (the test then skips itself:
  // a skip inside a helper would only leave the helper).
  [[nodiscard]] bool use_keyring() {
    if (!testing::have_secret_service()) return false;
    state.credentials = std::shared_ptr<CredentialStore>(&keyring, [](CredentialStore*) {});
    return true;
  }

  CommandOutcome call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(table, state, name, args);
  }
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    if (!r) {
      auto* e = std::get_if<AppError>(&r.error());
      ADD_FAILURE() << name << ": " << (e ? e->message : std::get<ArgError>(r.error()).text);
      return Json();
    }
    return std::get<Json>(*r);
  }
  AppError err(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name;
    if (r) return {};
    auto* e = std::get_if<AppError>(&r.error());
    EXPECT_NE(e, nullptr) << std::get<ArgError>(r.error()).text;
    return e ? *e : AppError{};
  }

  Profile add_profile(const std::string& name, std::optional<SecretMaterial> keys = {},
                      std::optional<std::string> endpoint = {}) {
    ProfileInput in;
    in.name = name;
    in.endpoint = std::move(endpoint);
    in.auth = keys ? AuthConfig{AuthConfig::Static{}} : AuthConfig{AuthConfig::Environment{}};
    auto p = insert_new_profile(*db_, *state.credentials, in, std::move(keys));
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    if (p) keyring_ids.push_back(p->id.to_string());
    return *p;
  }
  std::vector<Profile> stored() {
    auto lock = db_->lock();
    return load_profiles(lock.conn()).value();
  }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Json backup_args(std::vector<std::string> with_keys) {
    Json keys = Json::array();
    for (auto& k : with_keys) keys.push_back(k);
    return Json{{"args", {{"password", kBackupPassword}, {"passwordConfirmation", kBackupPassword},
                          {"includeCredentialsFor", keys}, {"includeFavorites", true}}}};
  }
  // Picks `path` and answers the token.
  std::string pick(const fs::path& path) {
    dialogs->push_paths(std::vector<fs::path>{path});
    Json r = ok("pick_import_file");
    return r.is_object() ? r["token"].get<std::string>() : std::string();
  }
  static Json decision(const std::string& id, const std::string& action, Json extra = Json::object()) {
    Json d = {{"incomingId", id}, {"action", action}};
    for (auto& [k, v] : extra.items()) d[k] = v;
    return d;
  }

  CommandTable table;
  AppState state;
  std::shared_ptr<ImpexpMemoryStore> memory = std::make_shared<ImpexpMemoryStore>();
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::shared_ptr<ImpexpTransfers> transfers = std::make_shared<ImpexpTransfers>();
  std::shared_ptr<ImpexpShell> shell = std::make_shared<ImpexpShell>();
  KeyringStore keyring;
  std::vector<std::string> keyring_ids;
  fs::path files;
};

SecretMaterial sample_keys(const char* id = "AKIAIOSFODNN7EXAMPLE") {
  return SecretMaterial(SecretString(id), SecretString("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"));
}

TEST_F(ImportExportCommands, ProfilesFileIsPrettyWithoutKeysAndAsksBeforeReplacingAnotherName) {
  Profile a = add_profile("Alpha", sample_keys());
  add_profile("Beta");
  {
    auto lock = db_->lock();
    ASSERT_TRUE(upsert_favorite(lock.conn(), Location{a.id, "bucket", "p/"}, std::nullopt));
  }
  dialogs->push_save(std::optional<fs::path>(files / "backup.json"));
  Json r = ok("export_profiles", Json{{"args", {{"profileIds", Json::array({a.id.to_string()})}, {"includeFavorites", true}}}});
  EXPECT_EQ(r, (Json{{"path", (files / "backup.ostrel.json").string()}, {"profiles", 1}, {"credentials", 0}}));
  std::string text = read_file(files / "backup.ostrel.json");
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_NE(text.find("\n  \"format\": \"ostrel-profiles\",\n"), std::string::npos);
  EXPECT_NE(text.find("\"bucket\": \"bucket\""), std::string::npos);
  EXPECT_EQ(text.find("Beta"), std::string::npos);
  EXPECT_EQ(text.find("credentials"), std::string::npos);
  EXPECT_EQ(text.find("wJalr"), std::string::npos);
  EXPECT_EQ(dialogs->calls().back().title, "Export Ostrel profiles");

  // The rule changed the chosen name and a file exists there: the user is asked; cancel is null.
  dialogs->push_save(std::optional<fs::path>(files / "backup.json"));
  dialogs->push_confirm(false);
  EXPECT_EQ(ok("export_profiles", Json{{"args", Json::object()}}), Json(nullptr));
  EXPECT_EQ(read_file(files / "backup.ostrel.json"), text);
  EXPECT_EQ(dialogs->calls().back().kind, "confirm");

  // The exact name chosen replaces the file without a question.
  dialogs->push_save(std::optional<fs::path>(files / "backup.ostrel.json"));
  EXPECT_EQ(ok("export_profiles", Json{{"args", Json::object()}})["profiles"], 2);
  EXPECT_EQ(dialogs->calls().back().kind, "save");

  EXPECT_EQ(err("export_profiles", Json{{"args", {{"profileIds", Json::array()}}}}).message,
            "Select at least one profile to export.");
  dialogs->push_save(std::optional<fs::path>{});
  EXPECT_EQ(ok("export_profiles", Json{{"args", Json::object()}}), Json(nullptr));
}

// Exports hold connection details, a backup also sealed keys: each file is the owner's alone,
// whatever the umask and whatever the mode of a file it replaces.
TEST_F(ImportExportCommands, ExportedFilesAreTheOwnersAlone) {
  add_profile("Alpha");
  struct Row {
    const char* command;
    const char* file;
    Json args;
  } rows[] = {
      {"export_profiles", "p.ostrel.json", Json{{"args", Json::object()}}},
      {"export_backup", "b.ostrel.enc",
       Json{{"args", {{"password", kBackupPassword}, {"passwordConfirmation", kBackupPassword}}}}},
  };
  const mode_t mask = ::umask(0);
  for (const auto& r : rows) {
    const fs::path target = files / r.file;
    for (const bool replacing : {false, true}) {
      SCOPED_TRACE(std::string(r.command) + (replacing ? " over a 0644 file" : " under umask 000"));
      if (replacing) fs::permissions(target, static_cast<fs::perms>(0644));
      dialogs->push_save(std::optional<fs::path>(target));
      EXPECT_EQ(ok(r.command, r.args)["path"], target.string());
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  ::umask(mask);
}

TEST(ExportFileNames, ExtensionRuleAndSuggestion) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"backup", "backup.ostrel.json"},           {"backup.json", "backup.ostrel.json"},
      {"backup.ostrel.json", "backup.ostrel.json"}, {"backup.JSON", "backup.JSON.ostrel.json"},
      {"backup.txt", "backup.txt.ostrel.json"},
  };
  for (const auto& [chosen, written] : cases)
    EXPECT_EQ(ensure_export_extension(fs::path("/tmp/x") / chosen, ".ostrel.json", ".json"),
              fs::path("/tmp/x") / written);
  EXPECT_EQ(ensure_export_extension("/tmp/x/b.enc", ".ostrel.enc", ".enc"), fs::path("/tmp/x/b.ostrel.enc"));
  std::string name = default_export_file_name("ostrel.enc");
  EXPECT_TRUE(name.starts_with("ostrel-profiles-20")) << name;
  EXPECT_TRUE(name.ends_with(".ostrel.enc")) << name;
  EXPECT_EQ(name.size(), std::string("ostrel-profiles-2025-03-09.ostrel.enc").size());
}

TEST_F(ImportExportCommands, BackupPasswordChecksComeFirst) {
  add_profile("Alpha");
  auto args = [](const char* pw, const char* conf) {
    return Json{{"args", {{"password", pw}, {"passwordConfirmation", conf}}}};
  };
  EXPECT_EQ(err("export_backup", args("short", "shorter")).message, "The passwords do not match.");
  EXPECT_EQ(err("export_backup", args("0123456789", "0123456789 ")).message, "The passwords do not match.");
  EXPECT_EQ(err("export_backup", args("123456789", "123456789")).message, "Use a password of at least 10 characters.");
  EXPECT_EQ(err("export_backup", args("          ", "          ")).message, "The password must not be blank.");
  EXPECT_TRUE(dialogs->calls().empty());
}

// The journey of a user moving to a new machine: a backup with keys, the profile deleted, the
// backup imported, the keys back in the keyring.
TEST_F(ImportExportCommands, BackupWithKeysRoundTripsThroughTheSecretService) {
  if (!use_keyring()) GTEST_SKIP() << "no Secret Service on the session bus";
  Profile a = add_profile("Keys", sample_keys());
  add_profile("Plain");
  dialogs->push_save(std::optional<fs::path>(files / "move.enc"));
  Json r = ok("export_backup", backup_args({a.id.to_string()}));
  EXPECT_EQ(r["credentials"], 1);
  EXPECT_EQ(r["profiles"], 2);
  fs::path file = files / "move.ostrel.enc";
  std::string bytes = read_file(file);
  EXPECT_TRUE(bytes.starts_with(std::string("OSTRBAK\0", 8)));
  EXPECT_EQ(bytes.find("wJalr"), std::string::npos);

  {
    auto lock = db_->lock();
    ASSERT_TRUE(lock.conn().exec("DELETE FROM profiles"));
  }
  ASSERT_TRUE(keyring.remove(a.id.to_string()));

  std::string token = pick(file);
  EXPECT_EQ(err("preview_import", Json{{"token", token}}).message, "Enter the backup password.");
  AppError wrong = err("preview_import", Json{{"token", token}, {"password", "not the right one"}});
  EXPECT_EQ(wrong.code, ErrorCode::WrongPassword);
  Json preview = ok("preview_import", Json{{"token", token}, {"password", kBackupPassword}});
  EXPECT_EQ(preview["kind"], "backup");
  ASSERT_EQ(preview["profiles"].size(), 2u);
  EXPECT_EQ(preview["profiles"][0]["hasCredentials"], true);
  EXPECT_EQ(preview["profiles"][0]["conflict"], (Json{{"type", "none"}}));
  EXPECT_EQ(preview["profiles"][1]["needsCredentials"], false);
  // A stored parse answers without a password.
  EXPECT_EQ(ok("preview_import", Json{{"token", token}})["profiles"].size(), 2u);

  Json summary = ok("apply_import", Json{{"token", token},
                                         {"decisions", Json::array({decision(a.id.to_string(), "import")})},
                                         {"options", Json::object()}});
  EXPECT_EQ(summary["imported"], 1);
  EXPECT_EQ(summary["skipped"], 1);
  EXPECT_EQ(summary["credentialsStored"], 1);
  auto back = keyring.read(a.id.to_string());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, sample_keys());
  auto profiles = stored();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].id, a.id);
  ASSERT_TRUE(profiles[0].credential_hint);
  EXPECT_EQ(profiles[0].credential_hint->access_key_id_hint, "AKIA\u2026MPLE");
  EXPECT_EQ(err("apply_import", Json{{"token", token}, {"decisions", Json::array()}, {"options", Json::object()}})
                .message,
            "The import expired. Choose the file again.");
}

// An import that replaces a profile whose edit waits in the keyring runs after the edit, so the
// hint stored is the hint of the keys stored.
TEST_F(ImportExportCommands, AnImportWaitsForAnEditOfTheProfileItReplaces) {
  if (!testing::have_secret_service()) GTEST_SKIP() << "no Secret Service on the session bus";
  auto gated = std::make_shared<testing::GatedKeyring>();
  state.credentials = gated;
  Profile target = add_profile("Target", sample_keys("AKIAIMPORTIMPORT0001"));
  const std::string id = target.id.to_string();
  dialogs->push_save(std::optional<fs::path>(files / "one.ostrel.enc"));
  ok("export_backup", backup_args({id}));
  std::string token = pick(files / "one.ostrel.enc");
  ok("preview_import", Json{{"token", token}, {"password", kBackupPassword}});

  gated->hold_next_write();
  auto edit = std::async(std::launch::async, [&] {
    ProfileInput in;
    in.name = "Edited";
    in.auth = AuthConfig{AuthConfig::Static{}};
    return update_profile(state, target.id, in,
                          profiles::CredentialUpdate{profiles::CredentialUpdate::Replace{sample_keys("AKIAEDITEDEDITED0002")}});
  });
  ASSERT_TRUE(gated->wait_held());
  auto import = std::async(std::launch::async, [&] {
    return call("apply_import", Json{{"token", token},
                                     {"decisions", Json::array({decision(id, "replace", {{"targetId", id}})})},
                                     {"options", Json::object()}});
  });
  // The import either ran to its end or waits for the profile.
  for (int i = 0; i < 3000 && state.profile_locks.users(target.id) < 2 &&
                  import.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++i) {
  }
  gated->release();
  auto edited = edit.get();
  EXPECT_TRUE(edited) << edited.error().message;
  EXPECT_TRUE(import.get().has_value());

  auto keys = gated->real.read(id);
  ASSERT_TRUE(keys && *keys);
  auto now = stored();
  ASSERT_EQ(now.size(), 1u);
  ASSERT_TRUE(now[0].credential_hint);
  EXPECT_EQ(now[0].credential_hint->access_key_id_hint, profiles::credential_hint_for(**keys).access_key_id_hint);
}

TEST_F(ImportExportCommands, FailedTransactionLeavesDatabaseAndKeyringAsBefore) {
  if (!use_keyring()) GTEST_SKIP() << "no Secret Service on the session bus";
  Profile target = add_profile("Target", sample_keys("AKIAOLDOLDOLDOLDOLD1"));
  Profile fresh = add_profile("Fresh", sample_keys("AKIAFRESHFRESHFRESH1"));
  {
    auto lock = db_->lock();
    ASSERT_TRUE(upsert_favorite(lock.conn(), Location{fresh.id, "b", ""}, std::string("fav")));
  }
  dialogs->push_save(std::optional<fs::path>(files / "all.ostrel.enc"));
  ok("export_backup", backup_args({target.id.to_string(), fresh.id.to_string()}));
  // The backup's keys differ from what is stored now.
  ASSERT_TRUE(keyring.write(target.id.to_string(), sample_keys("AKIANEWNEWNEWNEWNEW1")));
  {
    auto lock = db_->lock();
    ASSERT_TRUE(lock.conn().exec(("DELETE FROM profiles WHERE id = '" + fresh.id.to_string() + "'").c_str()));
  }
  ASSERT_TRUE(keyring.remove(fresh.id.to_string()));
  auto before = stored();
  sql("CREATE TRIGGER refuse_favorites BEFORE INSERT ON favorites BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  std::string token = pick(files / "all.ostrel.enc");
  ok("preview_import", Json{{"token", token}, {"password", kBackupPassword}});
  Json args = {{"token", token},
               {"decisions", Json::array({decision(target.id.to_string(), "replace", {{"targetId", target.id.to_string()}}),
                                          decision(fresh.id.to_string(), "import")})},
               {"options", {{"importFavorites", true}}}};
  AppError e = err("apply_import", args);
  EXPECT_EQ(e.code, ErrorCode::Database);
  EXPECT_EQ(stored(), before);
  auto kept = keyring.read(target.id.to_string());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, sample_keys("AKIANEWNEWNEWNEWNEW1"));
  EXPECT_EQ(keyring.read(fresh.id.to_string()).value(), std::nullopt);

  // The token still works once the cause is gone.
  sql("DROP TRIGGER refuse_favorites;");
  Json summary = ok("apply_import", args);
  EXPECT_EQ(summary["replaced"], 1);
  EXPECT_EQ(summary["imported"], 1);
  EXPECT_EQ(summary["favoritesImported"], 1);
  EXPECT_EQ(**keyring.read(fresh.id.to_string()), sample_keys("AKIAFRESHFRESHFRESH1"));
  EXPECT_EQ(**keyring.read(target.id.to_string()), sample_keys("AKIAOLDOLDOLDOLDOLD1"));
}

TEST_F(ImportExportCommands, KeyringFailureUndoesEarlierKeyWrites) {
  Profile a = add_profile("A", sample_keys("AKIAAAAAAAAAAAAAAAA1"));
  Profile b = add_profile("B", sample_keys("AKIABBBBBBBBBBBBBBB1"));
  Profile c = add_profile("C", sample_keys("AKIACCCCCCCCCCCCCCC1"));
  dialogs->push_save(std::optional<fs::path>(files / "abc.ostrel.enc"));
  ok("export_backup", backup_args({a.id.to_string(), b.id.to_string(), c.id.to_string()}));
  memory->entries.erase(b.id.to_string());  // b had no keys before the apply
  ASSERT_TRUE(memory->write(a.id.to_string(), sample_keys("AKIAPREVIOUSAAAAAAA1")));
  auto before = stored();
  std::string token = pick(files / "abc.ostrel.enc");
  ok("preview_import", Json{{"token", token}, {"password", kBackupPassword}});
  memory->writes = 0;
  memory->fail_write_at = 3;
  Json decisions = Json::array();
  for (const auto* p : {&a, &b, &c})
    decisions.push_back(decision(p->id.to_string(), "replace", {{"targetId", p->id.to_string()}}));
  Json args = {{"token", token}, {"decisions", decisions}, {"options", Json::object()}};
  EXPECT_EQ(err("apply_import", args).code, ErrorCode::CredentialStore);
  EXPECT_EQ(memory->entries.at(a.id.to_string()), sample_keys("AKIAPREVIOUSAAAAAAA1"));
  EXPECT_FALSE(memory->entries.contains(b.id.to_string()));
  EXPECT_EQ(memory->entries.at(c.id.to_string()), sample_keys("AKIACCCCCCCCCCCCCCC1"));
  EXPECT_EQ(stored(), before);
  memory->fail_write_at = 0;
  EXPECT_EQ(ok("apply_import", args)["credentialsStored"], 3);
}

TEST_F(ImportExportCommands, PreviewNamesEveryKindOfConflict) {
  Profile alpha = add_profile("Alpha", {}, "https://s3.example.com");
  Profile beta = add_profile("Beta");
  auto plain = [](const std::string& id, const std::string& name, const std::string& extra) {
    return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"auth\":{\"type\":\"environment\"}" + extra + "}";
  };
  std::string other = Uuid::new_v4().to_string(), equal = Uuid::new_v4().to_string(),
              named = Uuid::new_v4().to_string(), none = Uuid::new_v4().to_string();
  std::string file = R"({"format":"ostrel-profiles","schemaVersion":1,"exportedAt":"2025-01-01T00:00:00Z","profiles":[)" +
                     plain(alpha.id.to_string(), "Beta", "") + "," +
                     plain(equal, "Other", R"(,"endpoint":"HTTPS://S3.Example.com//")") + "," +
                     plain(named, "bETA", R"(,"region":"eu-west-1")") + "," +
                     plain(none, "Beta ", R"(,"region":"eu-west-1")") + "]}";
  {
    std::ofstream(files / "c.ostrel.json") << file;
  }
  std::string token = pick(files / "c.ostrel.json");
  Json p = ok("preview_import", Json{{"token", token}})["profiles"];
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0]["conflict"], (Json{{"type", "same-id"}, {"existingId", alpha.id.to_string()}, {"existingName", "Alpha"}}));
  EXPECT_EQ(p[1]["conflict"], (Json{{"type", "equivalent"}, {"existingId", alpha.id.to_string()}, {"existingName", "Alpha"}}));
  EXPECT_EQ(p[2]["conflict"], (Json{{"type", "same-name"}, {"existingId", beta.id.to_string()}, {"existingName", "Beta"}}));
  EXPECT_EQ(p[3]["conflict"], (Json{{"type", "none"}}));
  EXPECT_EQ(p[0]["hasCredentials"], false);

  // Decisions that cannot be carried out leave the import in place.
  auto apply = [&](Json d) { return Json{{"token", token}, {"decisions", Json::array({d})}, {"options", Json::object()}}; };
  EXPECT_EQ(err("apply_import", apply(decision(none, "rename", {{"newName", "  "}}))).message,
            "Profile name is required.");
  EXPECT_EQ(err("apply_import", apply(decision(none, "replace", {{"targetId", other}}))).message,
            "The profile to replace no longer exists.");
  EXPECT_EQ(err("apply_import", apply(decision(none, "merge", {{"targetId", other}}))).message,
            "The profile to merge into no longer exists.");
  Json s = ok("apply_import", apply(decision(alpha.id.to_string(), "import")));
  EXPECT_EQ(s["imported"], 1);
  EXPECT_EQ(s["skipped"], 3);
  auto all = stored();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[2].id, alpha.id);  // the id was taken: a new one
  EXPECT_EQ(all[2].sort_order, beta.sort_order + 1);
  EXPECT_EQ(all[2].name, "Beta");
}

// newName and targetId are read only for the actions that use them: there a wrong type refuses
// the arguments, elsewhere the member is ignored whatever it holds.
TEST_F(ImportExportCommands, DecisionsReadOnlyTheMembersTheirActionUses) {
  Profile target = add_profile("Target");
  const std::string incoming = Uuid::new_v4().to_string();
  {
    std::ofstream(files / "d.ostrel.json")
        << R"({"format":"ostrel-profiles","schemaVersion":1,"exportedAt":"2025-01-01T00:00:00Z","profiles":[)"
        << R"({"id":")" << incoming << R"(","name":"In","auth":{"type":"environment"}}]})";
  }
  const std::string token = pick(files / "d.ostrel.json");
  const Json bad = {{"newName", 5}, {"targetId", "not a uuid"}};
  struct Row {
    const char* action;
    Json extra;
    bool refused;
  } rows[] = {
      {"import", bad, false},
      {"skip", bad, false},
      {"rename", {{"newName", 5}}, true},
      {"rename", {{"newName", "Renamed"}, {"targetId", 7}}, false},
      {"replace", {{"targetId", "not a uuid"}}, true},
      {"replace", {{"targetId", target.id.to_string()}, {"newName", false}}, false},
      {"merge", {{"targetId", 7}}, true},
      {"merge", {{"targetId", target.id.to_string()}, {"newName", Json::array()}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.action) + " " + r.extra.dump());
    const Json args{{"token", token},
                    {"decisions", Json::array({decision(incoming, r.action, r.extra)})},
                    {"options", Json::object()}};
    // Arguments that read go on to the token (the first such call spends it, later ones find it
    // expired); only whether the arguments read is looked at here.
    auto out = call("apply_import", args);
    if (r.refused) {
      ASSERT_FALSE(out);
      EXPECT_TRUE(std::holds_alternative<ArgError>(out.error()));
    } else {
      EXPECT_FALSE(!out && std::holds_alternative<ArgError>(out.error()));
    }
  }
}

TEST_F(ImportExportCommands, GroupsMergeByNameAndPreferencesTakeEffect) {
  Group team{Uuid::new_v4(), "Team", 0, false};
  Group taken{Uuid::new_v4(), "Other", 1, false};
  {
    auto lock = db_->lock();
    ASSERT_TRUE(upsert_group(lock.conn(), team));
    ASSERT_TRUE(upsert_group(lock.conn(), taken));
  }
  std::string p1 = Uuid::new_v4().to_string(), p2 = Uuid::new_v4().to_string();
  std::string g1 = Uuid::new_v4().to_string();
  std::string file =
      R"({"format":"ostrel-profiles","schemaVersion":1,"exportedAt":"2025-01-01T00:00:00Z","profiles":[)"
      R"({"id":")" + p1 + R"(","name":"One","auth":{"type":"environment"},"groupId":")" + g1 + R"("},)"
      R"({"id":")" + p2 + R"(","name":"Two","auth":{"type":"environment"},"groupId":")" + taken.id.to_string() + R"("}],)"
      R"("groups":[{"id":")" + g1 + R"(","name":" tEAM "},{"id":")" + taken.id.to_string() + R"(","name":"New"}],)"
      R"("preferences":{"theme":"dark","transfers":{"concurrency":500}}})";
  {
    std::ofstream(files / "g.ostrel.json") << file;
  }
  std::string token = pick(files / "g.ostrel.json");
  Json s = ok("apply_import", Json{{"token", token},
                                   {"decisions", Json::array({decision(p1, "import"), decision(p2, "import")})},
                                   {"options", {{"importPreferences", true}}}});
  EXPECT_EQ(s["preferencesImported"], true);
  auto profiles = stored();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].group_id, team.id);
  ASSERT_TRUE(profiles[1].group_id);
  EXPECT_NE(*profiles[1].group_id, taken.id);
  {
    auto lock = db_->lock();
    auto groups = load_groups(lock.conn()).value();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(load_settings(lock.conn()).value().transfers.concurrency, 16u);
  }
  ASSERT_EQ(transfers->applied.size(), 1u);
  EXPECT_EQ(transfers->applied[0].concurrency, 16u);
  EXPECT_EQ(shell->themes, std::vector<std::string>{"dark"});
}

TEST_F(ImportExportCommands, PickReadsAtMostTheLimitAndPrunesOldEntries) {
  // A file whose metadata is too large is refused without being read.
  {
    std::ofstream big(files / "big.json");
    big.seekp(static_cast<std::streamoff>(kImportFileMaxBytes));
    big.put('x');
  }
  dialogs->push_paths(std::vector<fs::path>{files / "big.json"});
  EXPECT_EQ(err("pick_import_file").message, "The file is too large to be an Ostrel profile file.");

  // What is not a regular file is refused before it is read: a FIFO with no writer (opening it
  // for reading would wait for ever) and a folder.
  fs::path fifo = files / "pipe.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(files / "folder.json");
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {fifo, "File system error: not a regular file: " + fifo.string()},
      {files / "folder.json", "File system error: Is a directory (os error 21): " + (files / "folder.json").string()},
  };
  for (const auto& [path, message] : refused) {
    SCOPED_TRACE(path.string());
    dialogs->push_paths(std::vector<fs::path>{path});
    auto answer = std::async(std::launch::async, [this] { return err("pick_import_file"); });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the pick is still waiting on the file";
      int writer = ::open(path.c_str(), O_WRONLY);  // lets a reader blocked on the FIFO go on
      if (writer >= 0) ::close(writer);
    }
    AppError e = answer.get();
    EXPECT_EQ(e.code, ErrorCode::Io);
    EXPECT_EQ(e.message, message);
  }
  {
    std::lock_guard lock(state.pending_imports->m);
    EXPECT_TRUE(state.pending_imports->entries.empty());
  }

  std::string plain = R"({"format":"ostrel-profiles","schemaVersion":1,"exportedAt":"2025-01-01T00:00:00Z","profiles":[]})";
  {
    std::ofstream(files / "p.json") << plain;
  }
  dialogs->push_paths(std::vector<fs::path>{files / "p.json", files / "ignored.json"});
  Json picked = ok("pick_import_file");
  EXPECT_EQ(picked["fileName"], "p.json");
  EXPECT_EQ(picked["encrypted"], false);
  std::string old_token = picked["token"];
  std::string young_token = pick(files / "p.json");
  {
    std::lock_guard lock(state.pending_imports->m);
    auto now = std::chrono::steady_clock::now();
    state.pending_imports->entries.at(*Uuid::parse(old_token)).picked_at = now - std::chrono::seconds(900);
    state.pending_imports->entries.at(*Uuid::parse(young_token)).picked_at = now - std::chrono::seconds(899);
  }
  // Old entries stay usable until a later pick, even a cancelled one.
  EXPECT_TRUE(ok("preview_import", Json{{"token", old_token}}).is_object());
  EXPECT_EQ(ok("pick_import_file"), Json(nullptr));
  EXPECT_EQ(err("preview_import", Json{{"token", old_token}}).message, "The import expired. Choose the file again.");
  EXPECT_TRUE(ok("preview_import", Json{{"token", young_token}}).is_object());
  EXPECT_EQ(ok("cancel_import", Json{{"token", young_token}}), Json(nullptr));
  EXPECT_EQ(ok("cancel_import", Json{{"token", young_token}}), Json(nullptr));
  EXPECT_EQ(err("preview_import", Json{{"token", young_token}}).code, ErrorCode::NotFound);
}

TEST_F(ImportExportCommands, LockedBackupCannotBeApplied) {
  add_profile("A");
  dialogs->push_save(std::optional<fs::path>(files / "l.ostrel.enc"));
  ok("export_backup", backup_args({}));
  std::string token = pick(files / "l.ostrel.enc");
  Json args = {{"token", token}, {"decisions", Json::array()}, {"options", Json::object()}};
  EXPECT_EQ(err("apply_import", args).message, "Unlock the backup before importing.");
  EXPECT_EQ(err("apply_import", args).message, "The import expired. Choose the file again.");
  EXPECT_EQ(err("preview_import", Json{{"token", token}, {"password", kBackupPassword}}).message,
            "The import expired. Choose the file again.");
}

// The derivation processes below this test process (the backup's key derivation runs in one).
std::size_t child_processes() {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) ++n;
  }
  return n;
}

// A backup whose header asks for a costly key derivation (the tag then fails: a wrong password
// at those costs): the pick says it opens slowly; a second try replaces the running one instead
// of running beside it, and cancelling the import ends the derivation.
TEST_F(ImportExportCommands, CostlyBackupUnlocksOneAtATimeAndStopsOnCancel) {
  add_profile("A");
  dialogs->push_save(std::optional<fs::path>(files / "cheap.ostrel.enc"));
  ok("export_backup", backup_args({}));
  std::string bytes = read_file(files / "cheap.ostrel.enc");
  dialogs->push_paths(std::vector<fs::path>{files / "cheap.ostrel.enc"});
  EXPECT_EQ(ok("pick_import_file")["slowToOpen"], false);
  // 256 MiB, 16 passes.
  const std::uint32_t memory_kib = 262144, iterations = 16;
  for (int i = 0; i < 4; ++i) {
    bytes[11 + i] = static_cast<char>(memory_kib >> (8 * i));
    bytes[15 + i] = static_cast<char>(iterations >> (8 * i));
  }
  const fs::path costly = files / "costly.ostrel.enc";
  std::ofstream(costly, std::ios::binary) << bytes;
  dialogs->push_paths(std::vector<fs::path>{costly});
  Json picked = ok("pick_import_file");
  EXPECT_EQ(picked["slowToOpen"], true);
  const std::string token = picked["token"].get<std::string>();

  auto try_password = [&](const char* pw) {
    return std::async(std::launch::async, [this, token, pw] {
      auto r = call("preview_import", Json{{"token", token}, {"password", pw}});
      const auto* e = r ? nullptr : std::get_if<AppError>(&r.error());
      return e ? e->code : ErrorCode::Internal;
    });
  };
  auto wait_for_child = [] {
    for (int i = 0; i < 500 && child_processes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return child_processes();
  };
  auto first = try_password("the first wrong one");
  EXPECT_EQ(wait_for_child(), 1u);
  auto second = try_password("the second wrong one");
  EXPECT_EQ(first.get(), ErrorCode::Cancelled);
  std::size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, child_processes());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(most, 1u) << "the second try's derivation did not run alone";
  EXPECT_EQ(ok("cancel_import", Json{{"token", token}}), Json(nullptr));
  EXPECT_EQ(second.get(), ErrorCode::Cancelled);
  EXPECT_EQ(child_processes(), 0u);
}

}  // namespace
}  // namespace ostrel::commands
