/*
 * Exercises free-name search, whole-file replacement and owner-only permissions against the real
 * file system. Each test gets its own folder under the system temp directory, and the folder is
 * removed with its content when the test ends. A test prepares entries there, calls the function
 * under check, then compares the returned path, the sorted folder listing, the file content or the
 * mode bits. Comparing the whole listing, not just the target, is what reveals a temporary file
 * left behind.
 */
#include "storage/fsutil.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <algorithm>

namespace ostrel::storage {

using core::ErrorCode;

namespace {

namespace fs = std::filesystem;

class FsUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random UUID keeps test processes that run at the same time out of each other's folders.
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
    // directory_iterator gives entries in no fixed order, so they are sorted before being
    // compared.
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
  // The number goes before the last extension, but a .tar.gz style pair moves as one, whatever its
  // case. With report.pdf and report (1).pdf present, the first free name is report (2).pdf. In
  // .tar.gz the pair would leave an empty stem, so just .gz counts as the extension; .bashrc has
  // no extension at all.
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
    // Empties the folder again, so that one row's files cannot occupy a name the next row expects
    // to be free.
    for (const auto& p : r.present) fs::remove(dir_ / p);
  }
}

TEST_F(FsUtil, NextFreePathTreatsDanglingLinkAsFree) {
  // The link exists but its target does not, which tells a check that follows links from one that
  // looks at the entry itself.
  fs::create_symlink(dir_ / "missing", dir_ / "link.txt");
  EXPECT_EQ(next_free_path(dir_ / "link.txt"), dir_ / "link.txt");
}

TEST_F(FsUtil, WriteAtomicallyReplacesWholeContent) {
  auto target = dir_ / "profiles.json";
  // The first content is longer on purpose: overwriting in place without truncating would leave
  // its tail after "short".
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
  // The missing parent is not created along the way either.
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

mode_t mode_of(const fs::path& p) {
  // stat follows links, and the mask drops the file type bits. A failed stat gives 0, which
  // matches none of the modes expected below.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Under the usual umask 022 a new folder or file would be readable by everyone; these are the
// owner's alone, and ones found wider are narrowed.
TEST_F(FsUtil, PrivateFoldersAndFilesAreTheOwnersAlone) {
  // The mask belongs to the whole process. With 022 a folder requested as 0777 comes out as 0755,
  // so a result of 0700 cannot be owed to a strict mask in the environment.
  const mode_t old_mask = ::umask(022);
  const fs::path fresh = dir_ / "a" / "b" / "data";
  ASSERT_TRUE(create_private_folder(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  const fs::path wide = dir_ / "wide";
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0755);
  ASSERT_TRUE(create_private_folder(wide));
  EXPECT_EQ(mode_of(wide), 0700u);

  // A missing file with create off is a success that leaves it missing. The 0400 row ends as 0600,
  // so the mode is set outright and not merely stripped of group and other bits.
  struct Row {
    const char* name;
    std::optional<mode_t> before;  // none: missing
    bool create;
    std::optional<mode_t> after;  // none: still missing
  } rows[] = {
      {"new.db", std::nullopt, true, 0600},
      {"missing-wal", std::nullopt, false, std::nullopt},
      {"wide.db", 0644, false, 0600},
      {"open.db", 0666, true, 0600},
      {"narrow.db", 0400, false, 0600},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path f = fresh / r.name;
    if (r.before) {
      // touch writes directly into dir_, so the file is made there and then moved into the private
      // folder.
      touch("x");
      fs::rename(dir_ / "x", f);
      ::chmod(f.c_str(), *r.before);
    }
    ASSERT_TRUE(make_private_file(f, r.create));
    if (r.after) {
      EXPECT_EQ(mode_of(f), *r.after);
    } else {
      EXPECT_FALSE(fs::exists(f));
    }
  }
  // A folder is refused even with create on, and the message must carry its path in square
  // brackets.
  auto folder = make_private_file(wide, true);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message.find("[" + wide.string() + "]"), std::string::npos) << folder.error().message;
  ::umask(old_mask);
}

}  // namespace
}  // namespace ostrel::storage
