// Core dumps of the program's process: off unless asked for.
#include "platform/base/core_dumps.hpp"
#include "support/temp_dir.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(CoreDumps, OnlyTheValueOneAsksForThem) {
  const std::pair<const char*, bool> rows[] = {
      {nullptr, false}, {"", false}, {"0", false}, {"true", false}, {" 1", false}, {"11", false}, {"1", true},
  };
  for (const auto& [value, want] : rows) EXPECT_EQ(core_dumps_requested(value), want) << (value ? value : "unset");
}

// A child that aborts in a fresh folder with an unlimited core size, after turning core dumps off
// or not; answers whether the kernel dumped its core.
bool child_dumped_core(bool turned_off, const fs::path& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) _exit(2);
    const struct rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &unlimited);
    if (turned_off) {
      if (!turn_off_core_dumps()) _exit(3);
      struct rlimit now {};
      if (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != 0) _exit(4);
      if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(5);
    }
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
    _exit(6);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return WIFSIGNALED(status) && WCOREDUMP(status);
}

TEST(CoreDumps, TurnedOffAProcessThatAbortsLeavesNoCore) {
  const fs::path dir = ostrel::testing::make_temp_dir("ostrel-core");
  const fs::path off = dir / "off";
  const fs::path on = dir / "on";
  fs::create_directories(off);
  fs::create_directories(on);
  EXPECT_FALSE(child_dumped_core(true, off));
  EXPECT_TRUE(fs::is_empty(off));
  // The control: the same child without the switch is dumped, where this machine dumps at all.
  if (!child_dumped_core(false, on)) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    GTEST_SKIP() << "this machine writes no core dumps (core_pattern), so the control shows nothing";
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ostrel
