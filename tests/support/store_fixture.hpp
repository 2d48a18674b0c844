// A fresh database in a temporary folder, and capture of log records.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "storage/db.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

using storage::Database;
using storage::open_database;

using core::init_logging;

// Runs body in a child process whose logging starts with OSTREL_LOG set to filter (without
// colour) and answers what it wrote to standard output. The process must not have started its
// logging already.
inline std::string log_output(const std::string& filter, const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::setenv("OSTREL_LOG", filter.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    init_logging();
    body();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

inline int count_lines_containing(const std::string& output, const std::string& text) {
  int n = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (output.substr(start, end - start).find(text) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    auto db = open_database(dir_ / "ostrel.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Runs raw SQL (test set-up only).
  void sql(const std::string& text) {
    auto lock = db_->lock();
    auto r = lock.conn().exec(text.c_str());
    ASSERT_TRUE(r.has_value()) << r.error().detail.value_or("");
  }

  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
};

}  // namespace ostrel::testing
