/*
 * Runs the application's commands against a state made of recording doubles and checks both their
 * answers and their side effects. The fixture takes a database and a temporary directory from its
 * base, fills the state and registers the commands; tests then go through the command table or
 * call the underlying function directly. The doubles are shared between fixture and state, so a
 * test can look at what a command did to transfers, clipboard or process exit. Environment
 * variables are replaced for the length of a test. Work that finishes in the background is awaited
 * with bounded polling.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "commands/app.hpp"
#include "credentials/store.hpp"
#include "platform/runtime/pool.hpp"
#include "platform/runtime/timer.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "support/command_call.hpp"
#include "support/fake_transfers.hpp"
#include "support/store_fixture.hpp"
#include "transfers/control.hpp"

namespace ostrel::commands {

using transfers::TransferControl;

using storage::AppSettings;
using storage::load_settings;
using storage::save_settings;
using storage::Statement;
using storage::TransferSettings;

using model::SecretMaterial;

using core::AppError;
using core::ErrorCode;
using core::Result;
using core::Status;

using credentials::CredentialStore;

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may not survive
  // the change.
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left empty, since programs can tell
  // the two apart.
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

using QuitTransfers = testing::FakeTransfers;

// Records what commands ask of the application instead of doing it. Both clipboard methods take
// the mutex, because a delayed clear can reach them from another thread while a test is looking.
class RecordingControl final : public AppControl {
 public:
  // Returns to the caller, so a test can go on and check the state after a quit.
  void exit(int code) override { exits.push_back(code); }
  Status restart() override { return {}; }
  std::expected<void, std::string> write_clipboard(const SecretString& text) override {
    std::lock_guard lock(m);
    // A refused write returns before it is recorded, so writes holds only texts that reached the
    // clipboard.
    if (refuse) return std::unexpected("The native clipboard is not accessible due to being held by another party.");
    writes.emplace_back(text.view());
    return {};
  }
  std::expected<SecretString, std::string> read_clipboard() override {
    std::lock_guard lock(m);
    // Counted before the empty check, so a failed read counts as well.
    ++reads;
    if (writes.empty()) return std::unexpected("empty");
    // The newest write stands for the current clipboard content.
    return SecretString(writes.back());
  }
  std::mutex m;
  std::vector<int> exits;
  // The whole history, newest last; a cleared clipboard shows as an empty string at the end.
  std::vector<std::string> writes;
  int reads = 0;
  bool refuse = false;
};

// Holds no secrets; the display name is what the app info test looks for.
class NamedStore final : public CredentialStore {
 public:
  Result<std::optional<SecretMaterial>> read(std::string_view) override { return std::optional<SecretMaterial>{}; }
  Status write(std::string_view, const SecretMaterial&) override { return {}; }
  Status remove(std::string_view) override { return {}; }
  std::string display_name() const override { return "Test Store"; }
};

class AppServicesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base goes first, because the lines below use its database and directory.
    StoreTest::SetUp();
    state_.db = db_;
    state_.data_dir = dir_ / "data";
    state_.credentials = std::make_shared<NamedStore>();
    state_.transfers = transfers_;
    state_.control = control_;
    auto ctx = std::make_shared<AppContext>();
    ctx->product_name = "Ostrel";
    ctx->version = "0.2.0";
    ctx->shell_version = "0.2.0";
    state_.app = ctx;
    register_app_commands(table_);
  }
  // The arguments are passed on by reference, so a test can check what the command left in them.
  CommandOutcome call(const std::string& name, Json& args) {
    return testing::call_command(table_, state_, name, args);
  }
  // Changes one field of the stored settings and keeps the rest. The lock is held from the load to
  // the save, so no other holder of it can write in between, and it is released on return.
  void store_download_dir(std::optional<std::string> dir) {
    auto lock = db_->lock();
    AppSettings s = *load_settings(lock.conn());
    s.download_dir = std::move(dir);
    ASSERT_TRUE(save_settings(lock.conn(), s).has_value());
  }

  AppState state_;
  CommandTable table_;
  std::shared_ptr<QuitTransfers> transfers_ = std::make_shared<QuitTransfers>();
  std::shared_ptr<RecordingControl> control_ = std::make_shared<RecordingControl>();
};

TEST_F(AppServicesTest, AppInfoAnswersItsKeysInOrder) {
  EnvVar home("HOME", (dir_ / "home").string());
  EnvVar config("XDG_CONFIG_HOME", (dir_ / "config").string());
  fs::create_directories(dir_ / "config");
  // The file's value is $HOME/Herunter\"laden in quotes. The home folder is put in and the
  // backslash dropped, which gives the name Herunter"laden expected below.
  std::ofstream(dir_ / "config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                       "XDG_DOWNLOAD_DIR=\"$HOME/Herunter\\\"laden\"\n";
  state_.downloads_dir = xdg_download_dir();  // as start-up reads it
  auto info = app_info(state_);
  ASSERT_TRUE(info.has_value()) << info.error();
  std::vector<std::string> keys;
  for (auto it = info->begin(); it != info->end(); ++it) keys.push_back(it.key());
  // Compares order as well as names, so a key that is added, dropped or moved has to be changed
  // here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "shellVersion", "os", "arch", "dataDir",
                                             "credentialStore", "credentialStoreAvailable", "website",
                                             "defaultDownloadDir", "updaterConfigured"}));
  EXPECT_EQ((*info)["name"], "Ostrel");
  EXPECT_EQ((*info)["version"], "0.2.0");
  EXPECT_EQ((*info)["os"], "linux");
  EXPECT_EQ((*info)["dataDir"], (dir_ / "data").string());
  EXPECT_EQ((*info)["credentialStore"], "Test Store");
  EXPECT_TRUE((*info)["credentialStoreAvailable"].is_boolean());
  EXPECT_EQ((*info)["website"], "https://www.quarvel.com/products/ostrel.html");
  EXPECT_EQ((*info)["defaultDownloadDir"], (dir_ / "home" / "Herunter\"laden").string());
  // A context without updater settings, as a build without the signing key.
  EXPECT_EQ((*info)["updaterConfigured"], false);

  // The settings' folder wins over the XDG one.
  store_download_dir("/srv/downloads");
  // The XDG folder is still in the state, so this shows which one has priority. The test does not
  // create /srv/downloads.
  EXPECT_EQ((*app_info(state_))["defaultDownloadDir"], "/srv/downloads");
}

TEST_F(AppServicesTest, DownloadFolderFromUserDirs) {
  EnvVar home("HOME", "/home/u");
  EnvVar config("XDG_CONFIG_HOME", (dir_ / "config").string());
  fs::create_directories(dir_ / "config");
  // The rows cover a trailing slash being dropped, spaces around the name and the equals sign, and
  // a later line replacing an earlier one. A relative path, a value without quotes and a name that
  // is merely similar give no folder.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"  XDG_DOWNLOAD_DIR = \"/data/dl\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/u"},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_DOWNLOADS=\"/x\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
  };
  for (const auto& [text, want] : rows) {
    // The temporary stream closes with the statement, so the row's text is on disk before the
    // folder is read.
    std::ofstream(dir_ / "config" / "user-dirs.dirs", std::ios::trunc) << text;
    auto got = xdg_download_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, want) << text;
  }
  fs::remove(dir_ / "config" / "user-dirs.dirs");
  EXPECT_FALSE(xdg_download_dir().has_value());
  state_.downloads_dir = xdg_download_dir();
  // With neither a setting nor an XDG folder the answer is null.
  EXPECT_TRUE((*app_info(state_))["defaultDownloadDir"].is_null());
}

// What is not a small regular file names no folder, and reading it never waits: a FIFO without a
// writer, a link to an endless device, a file past the bound whose last line names one.
TEST_F(AppServicesTest, DownloadFolderIgnoresUserDirsThatAreNotASmallFile) {
  EnvVar home("HOME", "/home/u");
  EnvVar config("XDG_CONFIG_HOME", (dir_ / "config").string());
  fs::create_directories(dir_ / "config");
  const fs::path file = dir_ / "config" / "user-dirs.dirs";
  const std::vector<std::pair<std::string, std::function<void()>>> rows = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
      {"over the bound", [&] {
         // The comment characters alone use up the bound, so the valid line lies beyond it. A
         // reader that ignored the bound would return /data/dl and fail the check.
         std::ofstream(file) << std::string(storage::kUserDirsMaxBytes, '#') << "\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n";
       }},
  };
  for (const auto& [name, make] : rows) {
    // Each row needs a free path: mkfifo and create_symlink fail on an existing name, and writing
    // through the leftover link would go to the device. Removing a link leaves its target alone.
    fs::remove(file);
    make();
    EXPECT_FALSE(xdg_download_dir().has_value()) << name;
  }
  fs::remove(file);
  std::ofstream(file) << "XDG_DOWNLOAD_DIR=\"/data/dl\"\n";
  // The counter-check: the same path and line do give a folder once the file is small and regular,
  // so the refusals above come from the kind and size of the file.
  EXPECT_EQ(xdg_download_dir(), fs::path("/data/dl"));
}

TEST_F(AppServicesTest, UnreadableSettingsStillAnswer) {
  {
    // The block ends before app_info is called, so the statement and the lock are gone by then.
    auto lock = db_->lock();
    auto st = Statement::prepare(lock.conn(), "INSERT OR REPLACE INTO settings (key, value) VALUES ('app', '{not json')");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->run().has_value());
  }
  EXPECT_TRUE(app_info(state_).has_value());
}

TEST_F(AppServicesTest, OpenExternalStartsTheOpenerWithTheFixedAddress) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path log = dir_ / "opened.txt";
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(bin / "xdg-open");
    // Logs the number of arguments and the first one, so a line that starts with 1| proves that
    // the address arrived as a single argument.
    script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n";
  }
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // The test's own directory comes first, so its xdg-open is found before an installed one; the
  // other two supply the shell.
  EnvVar path("PATH", bin.string() + ":/usr/bin:/bin");
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"website", "https://www.quarvel.com/products/ostrel.html"},
      {"docs", "https://www.quarvel.com/products/ostrel.html"},
      {"security", "https://www.quarvel.com/products/ostrel.html"},
      {"releases", "https://www.quarvel.com/products/ostrel.html#download"},
      {"contact", "https://www.quarvel.com/#contact"},
      {"sso-docs", "https://docs.aws.amazon.com/cli/latest/userguide/sso-configure-profile-token.html"},
  };
  std::string expected;
  for (const auto& [target, url] : rows) {
    Json args = {{"target", target}};
    auto r = call("open_external", args);
    ASSERT_TRUE(r.has_value()) << target;
    EXPECT_TRUE(std::get<Json>(*r).is_null());
    expected += "1|" + url + "\n";
  }
  // Target names must match exactly: a different case, an empty name, an address or a name
  // followed by shell text is refused.
  for (const char* bad : {"Website", "", "https://evil.example/", "website; rm -rf /"}) {
    Json args = {{"target", bad}};
    auto r = call("open_external", args);
    ASSERT_FALSE(r.has_value());
    const auto& e = std::get<AppError>(r.error());
    EXPECT_EQ(e.code, ErrorCode::InvalidInput);
    EXPECT_EQ(e.message, "Unknown link.");
  }
  // The opener runs detached: wait for its lines.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Counts line ends, so a half-written line is not taken as done. The loop gives up after 200
    // rounds of 25 ms, about five seconds, and the comparison below then reports what is missing.
    if (std::count(text.begin(), text.end(), '\n') >= static_cast<long>(rows.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  // Detached openers can finish in any order, so both sides are sorted. Duplicates stay: website,
  // docs and security share one address, so it must appear three times.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want;
  for (const auto& [t, url] : rows) want.push_back("1|" + url + "\n");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

TEST_F(AppServicesTest, QuitAsksOnlyWhileTransfersArePending) {
  struct Row {
    std::uint64_t pending;
    bool force;
    const char* answer;
    int cancels;
    std::vector<std::chrono::milliseconds> waits;
    bool exits;
    std::vector<std::string> calls;  // the manager's shutdown token is cancelled last, before the exit
  };
  // Without pending transfers the quit goes straight through. Three pending ones without force
  // only bring back a question, and nothing is cancelled. With force, two pending ones are
  // cancelled, given ten seconds, cancelled once more and shut down, and the answer counts zero
  // active.
  const std::vector<Row> rows = {
      {0, false, R"({"needsConfirmation":false,"activeTransfers":0})", 1, {}, true, {"cancel_all", "shutdown"}},
      {3, false, R"({"needsConfirmation":true,"activeTransfers":3})", 0, {}, false, {}},
      {2, true, R"({"needsConfirmation":false,"activeTransfers":0})", 2, {std::chrono::seconds(10)}, true,
       {"cancel_all", "wait", "cancel_all", "shutdown"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    auto transfers = std::make_shared<QuitTransfers>();
    transfers->pending = row.pending;
    auto control = std::make_shared<RecordingControl>();
    // Lets the fake ask whether the exit has already been recorded. The raw pointer stays valid
    // during the call, because control and state both hold the object until the round ends.
    transfers->exited = [c = control.get()] { return !c->exits.empty(); };
    // Each row gets its own state, since quit_confirmed and the recorded calls would otherwise
    // carry over.
    AppState state;
    state.transfers = transfers;
    state.control = control;
    Json args = {{"force", row.force}};
    const CommandFn* fn = table_.find("request_quit");
    auto r = (*fn)(state, Args("request_quit", args));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<Json>(*r).dump(), row.answer);
    EXPECT_EQ(transfers->cancels, row.cancels);
    EXPECT_EQ(transfers->waits, row.waits);
    EXPECT_EQ(transfers->calls, row.calls);
    EXPECT_EQ(control->exits, row.exits ? std::vector<int>{0} : std::vector<int>{});
    // The flag is set just in the rows that exit; asking for confirmation leaves it unset.
    EXPECT_EQ(state.quit_confirmed.load(), row.exits);
  }
  Json missing = Json::object();
  auto refused = call("request_quit", missing);
  ASSERT_FALSE(refused.has_value());
  // A missing force is an argument error and is not read as false.
  EXPECT_TRUE(std::holds_alternative<ArgError>(refused.error()));
}

TEST_F(AppServicesTest, CopySensitiveWipesTheArgumentAndReportsClipboardFailures) {
  Json args = {{"text", "https://bucket.example/key?X-Amz-Signature=abc"}, {"clearAfterSecs", 0}};
  auto r = call("copy_sensitive", args);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(control_->writes, std::vector<std::string>{"https://bucket.example/key?X-Amz-Signature=abc"});
  // Only the zeroed copy is left in the request's arguments.
  EXPECT_EQ(args["text"].get<std::string>().find("Signature"), std::string::npos);
  EXPECT_EQ(control_->reads, 0);

  control_->refuse = true;
  Json again = {{"text", "secret"}, {"clearAfterSecs", 5}};
  auto failed = call("copy_sensitive", again);
  ASSERT_FALSE(failed.has_value());
  const auto& e = std::get<AppError>(failed.error());
  EXPECT_EQ(e.code, ErrorCode::Internal);
  // The platform's own text follows a fixed prefix in the message, and the detail stays empty.
  EXPECT_EQ(e.message,
            "Could not copy to the clipboard: The native clipboard is not accessible due to being held by another party.");
  EXPECT_FALSE(e.detail.has_value());

  // A missing text, a text of the wrong type and a negative delay are all refused as argument
  // errors. The loop variable is a copy, because the call needs arguments it may change.
  for (Json bad : {Json{{"clearAfterSecs", 1}}, Json{{"text", 5}, {"clearAfterSecs", 1}},
                   Json{{"text", "x"}, {"clearAfterSecs", -1}}}) {
    auto refused = call("copy_sensitive", bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::holds_alternative<ArgError>(refused.error())) << bad.dump();
  }
}

TEST_F(AppServicesTest, WaitingClipboardClearsLeaveThePoolAnsweringCommands) {
  // The baseline for the thread check below, since the pool may already have threads from earlier
  // work.
  const std::size_t threads_before = task_pool().thread_count();
  for (int i = 0; i < 600; ++i) {
    // An hour's delay keeps all 600 clears waiting for the whole test.
    Json args = {{"text", "https://bucket.example/k" + std::to_string(i)}, {"clearAfterSecs", 3600}};
    ASSERT_TRUE(call("copy_sensitive", args).has_value()) << i;
  }
  // At least 600, because timers from elsewhere in the process may be waiting too.
  EXPECT_GE(pending_timers(), 600u);
  // A command body started now still runs, and the waiting clears hold no pool threads.
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> answered = ran->get_future();
  // The task shares ownership of the promise, so it can still set it if the wait below times out
  // and the test moves on.
  spawn([ran] { ran->set_value(); });
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Allows a few new threads for other work; if each waiting clear held one, there would be about
  // 600 more.
  EXPECT_LT(task_pool().thread_count(), threads_before + 16);

  // A short delay still clears the clipboard.
  Json args = {{"text", "https://bucket.example/soon"}, {"clearAfterSecs", 1}};
  ASSERT_TRUE(call("copy_sensitive", args).has_value());
  bool cleared = false;
  for (int i = 0; i < 200 && !cleared; ++i) {
    // Sleeps without the lock, because the clear needs the same mutex to write. The loop allows
    // 200 rounds of 100 ms, about 20 seconds, for a delay of one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(control_->m);
    cleared = control_->writes.back().empty();
  }
  EXPECT_TRUE(cleared);
  std::lock_guard lock(control_->m);
  ASSERT_GE(control_->writes.size(), 2u);
  // The entry just before the clear must be the text copied last, so nothing else was written
  // between that copy and its clear.
  EXPECT_EQ(control_->writes[control_->writes.size() - 2], "https://bucket.example/soon");
}

}  // namespace
}  // namespace ostrel::commands
