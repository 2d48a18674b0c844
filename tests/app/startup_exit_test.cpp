// The program itself started with a data folder that cannot serve: it names the reason on
// standard error and exits with status 101 before the page loads.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace ostrel {

using storage::open_database;

namespace {

namespace fs = std::filesystem;

struct Exit {
  int status = -1;  // the exit status; -1 when it did not end by itself in time
  std::string err;
};

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void run_sql(const fs::path& db, const char* text) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);
}

class StartupExit : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display (run under xvfb-run)";
    dir_ = ostrel::testing::make_temp_dir("ostrel-startup");
    for (const char* d : {"home", "cache", "config"}) fs::create_directories(dir_ / d);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Runs the program on a private session bus (no running instance can take the start over)
  // with `data_home` as XDG_DATA_HOME; without `display`, with no X or Wayland display named.
  Exit run_program(const fs::path& data_home, bool display = true) { return wait_program(start_program(data_home, display)); }

  // Starts the program as run_program does, with `extra_env` added; answers the pid of the bus
  // runner (its own process group), whose child is the program; -1 when it could not be started.
  pid_t start_program(const fs::path& data_home, bool display = true, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CACHE_HOME=") ||
          v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        continue;
      }
      if (!display && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))) continue;
      env_text.emplace_back(v);
    }
    env_text.push_back("HOME=" + (dir_ / "home").string());
    env_text.push_back("XDG_DATA_HOME=" + data_home.string());
    env_text.push_back("XDG_CACHE_HOME=" + (dir_ / "cache").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env_text.push_back("NO_AT_BRIDGE=1");
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string runner = "dbus-run-session", dashes = "--", program = OSTREL_PROGRAM;
    std::vector<char*> argv = {runner.data(), dashes.data(), program.data(), nullptr};
    const fs::path err_file = dir_ / "stderr.txt", out_file = dir_ / "stdout.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: stopped whole
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, runner.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      ADD_FAILURE() << "dbus-run-session could not be started: " << std::strerror(rc);
      return -1;
    }
    return pid;
  }

  // Waits for a started program to end; past the deadline its whole group is stopped and the
  // status is -1.
  Exit wait_program(pid_t pid) {
    const fs::path err_file = dir_ / "stderr.txt";
    Exit out;
    if (pid < 0) return out;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        out.err = file_text(err_file);
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
    out.err = file_text(err_file);
    return out;
  }

  fs::path dir_;
};

TEST_F(StartupExit, UnusableDataFolderStopsWithTheReasonAndStatus101) {
  std::ofstream(dir_ / "file") << "x";  // a file where the data folder's parent must be
  // The database file below a data home named `home`, its folders made.
  const auto db_in = [&](const char* home) {
    const fs::path db = dir_ / home / "com.quarvel.ostrel" / "ostrel.db";
    fs::create_directories(db.parent_path());
    return db;
  };

  struct Case {
    std::string name;
    std::function<fs::path()> prepare;  // answers the XDG data home
    std::string want;                   // the line on standard error
  };
  const std::string not_dir = std::make_error_code(std::errc::not_a_directory).message();
  const std::vector<Case> cases = {
      {"data folder under a file", [&] { return dir_ / "file"; },
       "Failed to setup app: File system error: " + not_dir + " [" + (dir_ / "file").string() + "/com.quarvel.ostrel]"},
      {"database of a newer version",
       [&] {
         run_sql(db_in("newer"), "PRAGMA user_version = 1000");
         return dir_ / "newer";
       },
       "Failed to setup app: The local database was created by a newer version of Ostrel. Update Ostrel to open it."},
      {"settings that cannot be read",
       [&] {
         const fs::path db = db_in("nosettings");
         {
           auto opened = open_database(db);  // the current schema, as the program leaves it
           EXPECT_TRUE(opened) << opened.error();
         }
         run_sql(db, "DROP TABLE settings");
         return dir_ / "nosettings";
       },
       "Failed to setup app: Local database error."},
  };
  for (const auto& c : cases) {
    const fs::path home = c.prepare();
    const Exit e = run_program(home);
    EXPECT_EQ(e.status, 101) << c.name << "\n" << e.err;
    EXPECT_TRUE(e.err.starts_with(c.want + "\n") || e.err.find("\n" + c.want + "\n") != std::string::npos)
        << c.name << ": " << e.err;
  }
}

// Without a display, building the application fails: the program says so in its own words and
// exits with status 101, before any folder is made.
TEST_F(StartupExit, NoDisplayStopsWithTheBuildFailureAndStatus101) {
  const Exit e = run_program(dir_ / "data", false);
  EXPECT_EQ(e.status, 101) << e.err;
  // The program's own lines (the private bus's daemon may add its own).
  std::vector<std::string> said;
  std::istringstream lines(e.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("dbus-daemon[")) said.push_back(line);
  }
  EXPECT_EQ(said, std::vector<std::string>{"error while building Ostrel: cannot open display"}) << e.err;
  EXPECT_FALSE(fs::exists(dir_ / "data")) << "start-up went on past the failure";
}

// The program below the bus runner `runner`: its child whose command name starts with "ostrel".
pid_t program_below(pid_t runner) {
  std::ifstream children("/proc/" + std::to_string(runner) + "/task/" + std::to_string(runner) + "/children");
  for (pid_t child; children >> child;) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat, line);
    if (line.find("(ostrel") != std::string::npos) return child;
  }
  return -1;
}

// Something other than a file where the window-state file belongs (a FIFO without a writer, a
// link to the zero device): the window still appears, and SIGTERM still ends the program, whose
// last save replaces it with the program's own file.
TEST_F(StartupExit, WindowStateThatIsNoFileStallsNeitherTheWindowNorTheExit) {
  const fs::path state = dir_ / "config" / "com.quarvel.ostrel" / ".window-state.json";
  fs::create_directories(state.parent_path());
  for (const auto& c : testing::kNotAFileCases) {
    SCOPED_TRACE(c.name);
    fs::remove(state);
    c.make(state);
    const fs::path trace = dir_ / "trace.txt";
    fs::remove(trace);
    const pid_t runner = start_program(dir_ / "data", true, {"OSTREL_STARTUP_TRACE=" + trace.string()});
    ASSERT_GT(runner, 0);
    bool mapped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!mapped && std::chrono::steady_clock::now() < deadline) {
      mapped = file_text(trace).find("window-mapped ") != std::string::npos;
      if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(mapped) << "no window appeared";
    const pid_t program = program_below(runner);
    EXPECT_GT(program, 0);
    if (program > 0) ::kill(program, SIGTERM);
    const Exit e = wait_program(runner);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state)));
  }
}

// Tests reach the program's seams through its own values (for example the updater's CA file in
// the start-up record), never through hooks the program exports for a test binary to define.
TEST(ProgramSymbols, NoTestHookIsADynamicSymbol) {
  FILE* nm = ::popen("nm -DC '" OSTREL_PROGRAM "' 2>&1", "r");
  ASSERT_NE(nm, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, nm)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(nm), 0) << out;
  ASSERT_NE(out.find("curl_easy_init"), std::string::npos) << "nm listed no dynamic symbols:\n" << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.find("test_hook"), std::string::npos) << line;
}

}  // namespace
}  // namespace ostrel
