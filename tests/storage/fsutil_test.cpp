#include "storage/fsutil.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>

namespace ostrel::storage {

using core::ErrorCode;

namespace {

namespace fs = std::filesystem;

class FsUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-fsutil-" + Uuid::new_v4().simple());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  std::string read(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(FsUtil, NextFreePathNames) {
  struct Row {
    std::vector<std::string> present;
    std::string path;
    std::string want;
  };
  const Row rows[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"backup.tar.gz"}, "backup.tar.gz", "backup (1).tar.gz"},
      {{"Backup.TAR.GZ"}, "Backup.TAR.GZ", "Backup (1).TAR.GZ"},
      {{"logs.tar.zst"}, "logs.tar.zst", "logs (1).tar.zst"},
      {{"x.tar.bz2"}, "x.tar.bz2", "x (1).tar.bz2"},
      {{"x.tar.xz"}, "x.tar.xz", "x (1).tar.xz"},
      {{".tar.gz"}, ".tar.gz", ".tar (1).gz"},
      {{".tar.bz2"}, ".tar.bz2", ".tar (1).bz2"},
      {{"archive.tgz"}, "archive.tgz", "archive (1).tgz"},
      {{"a.b.c"}, "a.b.c", "a.b (1).c"},
      {{"Makefile"}, "Makefile", "Makefile (1)"},
      {{".bashrc"}, ".bashrc", ".bashrc (1)"},
      {{".config.json"}, ".config.json", ".config (1).json"},
  };
  for (const auto& r : rows) {
    for (const auto& p : r.present) touch(p);
    EXPECT_EQ(next_free_path(dir_ / r.path), dir_ / r.want) << r.path;
    for (const auto& p : r.present) fs::remove(dir_ / p);
  }
}

TEST_F(FsUtil, NextFreePathTreatsDanglingLinkAsFree) {
  fs::create_symlink(dir_ / "missing", dir_ / "link.txt");
  EXPECT_EQ(next_free_path(dir_ / "link.txt"), dir_ / "link.txt");
}

TEST_F(FsUtil, WriteAtomicallyReplacesWholeContent) {
  auto target = dir_ / "profiles.json";
  ASSERT_TRUE(write_file_atomically(target, std::string_view("a much longer first content")));
  ASSERT_TRUE(write_file_atomically(target, std::string_view("short")));
  EXPECT_EQ(read(target), "short");
  EXPECT_EQ(names(), std::vector<std::string>{"profiles.json"});
}

TEST_F(FsUtil, WriteAtomicallyIntoMissingFolderFailsWithNotFound) {
  auto r = write_file_atomically(dir_ / "nope" / "f.json", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);
  EXPECT_EQ(r.error().message, "File system error: No such file or directory (os error 2)");
  EXPECT_TRUE(names().empty());
}

TEST_F(FsUtil, FailedRenameKeepsOldContentAndLeavesNoTemporaryFile) {
  // The target is a non-empty folder: rename fails after the data was written.
  fs::create_directories(dir_ / "taken" / "inside");
  auto r = write_file_atomically(dir_ / "taken", std::string_view("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
}

}  // namespace
}  // namespace ostrel::storage
