// Cancellable key derivations run in the helper program, one at a time in the whole program,
// with the password on its standard input only.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "profiles/backup_container.hpp"

namespace ostrel::profiles {
namespace {

using core::ErrorCode;

constexpr std::string_view kHelperPassword = "a helper's password";

// A /proc file of a process that ends while it is read fails with ESRCH; that reads as empty
// here (a stream would throw from its buffer).
std::string file_text(const std::filesystem::path& p) {
  std::string text;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    break;
  }
  ::close(fd);
  return text;
}

// The key derivation helpers running below this process, with their command lines and
// environments.
std::vector<std::string> running_helpers() {
  std::vector<std::string> found;
  // /proc changes while it is read: the error-code form never throws past the threads below.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = file_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ostrel-kdf)") == std::string::npos) continue;
    if (std::atoi(stat.c_str() + close + 4) != ::getpid()) continue;
    found.push_back(file_text(e.path() / "cmdline") + "\n" + file_text(e.path() / "environ"));
  }
  return found;
}

std::array<std::uint8_t, 16> salt_of(std::uint8_t seed) {
  std::array<std::uint8_t, 16> s{};
  s.fill(seed);
  return s;
}

TEST(KeyDerivationHelper, RunsOneDerivationAtATimeWithThePasswordOnItsInputOnly) {
  // Three derivations at once, as three tries on three files would start them.
  const KdfParams p{32768, 3, 1};
  std::array<BackupKey, 3> keys{};
  std::array<Status, 3> results;
  std::atomic<int> done{0};
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] {
      results[i] = derive_backup_key(kHelperPassword, salt_of(static_cast<std::uint8_t>(i)), p, keys[i], [] { return false; });
      ++done;
    });
  std::size_t most = 0;
  bool seen_secret = false;
  while (done < 3) {
    const auto helpers = running_helpers();
    most = std::max(most, helpers.size());
    for (const auto& h : helpers) seen_secret = seen_secret || h.find(kHelperPassword) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1u);
  EXPECT_FALSE(seen_secret);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message;
    BackupKey here;
    ASSERT_TRUE(derive_backup_key(kHelperPassword, salt_of(static_cast<std::uint8_t>(i)), p, here));
    EXPECT_EQ(keys[i], here) << i;
  }
}

TEST(KeyDerivationHelper, ACancelEndsARunningAndAWaitingDerivation) {
  // 256 MiB and 16 passes runs long; the second waits for its turn behind it.
  std::atomic<bool> stop_running{false}, stop_waiting{false};
  BackupKey running_key, waiting_key;
  running_key.fill(7);
  waiting_key.fill(7);
  Status running, waiting;
  std::jthread first([&] {
    running = derive_backup_key(kHelperPassword, salt_of(1), KdfParams{262144, 16, 1}, running_key, [&] { return stop_running.load(); });
  });
  while (running_helpers().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::jthread second([&] {
    waiting = derive_backup_key(kHelperPassword, salt_of(2), KdfParams{64, 1, 1}, waiting_key, [&] { return stop_waiting.load(); });
  });
  stop_waiting = true;
  second.join();
  // The waiting one ended on its cancel while the running one still runs.
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(running_helpers().size(), 1u);
  stop_running = true;
  first.join();
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(running_key, BackupKey{});
  EXPECT_EQ(waiting_key, BackupKey{});
  EXPECT_TRUE(running_helpers().empty());
}

// A derivation on the calling thread waits for its turn too.
TEST(KeyDerivationHelper, ADerivationOnTheCallingThreadWaitsForTheRunningOne) {
  std::atomic<bool> stop_running{false}, local_done{false};
  BackupKey running_key, local_key;
  std::jthread first([&] {
    (void)derive_backup_key(kHelperPassword, salt_of(1), KdfParams{262144, 16, 1}, running_key,
                            [&] { return stop_running.load(); });
  });
  while (running_helpers().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::jthread second([&] {
    EXPECT_TRUE(derive_backup_key(kHelperPassword, salt_of(2), KdfParams{64, 1, 1}, local_key));
    local_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(local_done) << "it ran beside the helper's derivation";
  stop_running = true;
  first.join();
  second.join();
  EXPECT_TRUE(local_done);
}

}  // namespace
}  // namespace ostrel::profiles
