// A FIFO made by a test where a program expects a file, and a guard that keeps a call that would
// block on it from hanging the suite.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <utility>

#include <gtest/gtest.h>

namespace ostrel::testing {

// A FIFO with no writer: opening it for reading without O_NONBLOCK blocks until one comes.
inline bool make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) == 0) return true;
  ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
  return false;
}

// A link to the zero device: a read without a bound never ends.
inline bool make_zero_device_link(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_symlink("/dev/zero", path);
  return true;
}

// What a program may find where it expects a small file of its own, and must neither block on nor
// read without end.
struct NotAFileCase {
  const char* name;
  bool (*make)(const std::filesystem::path&);
};
inline constexpr NotAFileCase kNotAFileCases[] = {
    {"a FIFO", make_fifo},
    {"a link to /dev/zero", make_zero_device_link},
};

// Runs `fn` on a thread of its own and answers its result. A call still blocked after a minute
// fails the test; the FIFO is then opened for writing and closed, which releases a reader blocked
// in open or read with an end of file.
template <class F>
auto call_beside_fifo(const std::filesystem::path& fifo, F fn) -> decltype(fn()) {
  auto done = std::async(std::launch::async, std::move(fn));
  while (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call blocked on the FIFO at " << fifo;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return done.get();
}

}  // namespace ostrel::testing
