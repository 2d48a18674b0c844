/*
 * Runs the upload scan on real directory trees and checks the requests it plans and its totals.
 * The fixture gives each test its own temporary directory, and its helpers create entries there,
 * run the scan with a fixed bucket and conflict action, and reduce the result to its keys. Covered
 * are key building and order, markers for folders with nothing to upload, entries passed over,
 * refused names and paths, and the limit on requests.
 */
#include "transfers/scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/uuid.hpp"

namespace ostrel::transfers {

using core::new_app_error;
using core::ErrorCode;
using core::Result;

namespace {

namespace fs = std::filesystem;

class UploadScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tmpfs when there is one: the large scans create many files.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // A fresh id in the name keeps tests that run at the same time out of each other's trees.
    dir_ = base / ("ostrel-scan-" + Uuid::new_v4().simple());
    fs::create_directories(dir_);
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the links made in the
  // tests are no trouble here.
  void TearDown() override { fs::remove_all(dir_); }

  // Creates missing parent folders first. The temporary stream closes at the end of its statement,
  // so the content is on disk, with its final size, before the path is returned.
  fs::path file(const fs::path& rel, std::string_view content = "x") {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }
  fs::path folder(const fs::path& rel) {
    fs::create_directories(dir_ / rel);
    return dir_ / rel;
  }
  Result<UploadScan> scan(std::vector<fs::path> paths, std::string_view prefix = "", bool ignore = true) {
    return scan_upload_selection(paths, "bk", prefix, RemoteConflictAction::Skip, ignore);
  }
  // Keeps the order of the requests, because the tests compare the sequence and not just the set
  // of keys.
  static std::vector<std::string> keys(const UploadScan& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests) out.push_back(r.key);
    return out;
  }

  fs::path dir_;
};

TEST_F(UploadScanTest, KeysOrderAndMarkers) {
  file("sel/b.txt");
  file("sel/B.txt");
  file("sel/a.txt", "hello");
  file("sel/a/deep/x.bin", "12");
  folder("sel/a/empty");
  auto r = scan({dir_ / "sel"}, "backup");
  ASSERT_TRUE(r) << r.error().message;
  // Each folder's entries go in byte order of their names: "B.txt" before "a", and "a" before
  // "a.txt". Sorting whole keys instead would put "a.txt" before "a/deep", since '.' sorts below
  // '/'.
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"backup/sel/B.txt", "backup/sel/a/deep/x.bin", "backup/sel/a/empty/",
                                                "backup/sel/a.txt", "backup/sel/b.txt"}));
  // Four files, four folders (sel, a, deep and empty) and 1 + 1 + 5 + 2 = 9 bytes. The marker
  // request is not counted as a file.
  EXPECT_EQ(r->stats, (UploadStats{4, 4, 9, 0, 0}));
  const JobRequest& marker = r->requests[2];
  EXPECT_EQ(marker.name, "empty");
  EXPECT_EQ(marker.size, 0u);
  EXPECT_EQ(std::get<CreateFolderSpec>(marker.spec), (CreateFolderSpec{"bk", "backup/sel/a/empty/"}));
  EXPECT_EQ(marker.source, dir_ / "sel/a/empty");
  const JobRequest& up = r->requests[3];
  EXPECT_EQ(up.name, "a.txt");
  EXPECT_EQ(up.size, 5u);
  EXPECT_EQ(up.destination, "backup/sel/a.txt");
  EXPECT_EQ(std::get<UploadSpec>(up.spec),
            (UploadSpec{dir_ / "sel/a.txt", "bk", "backup/sel/a.txt", RemoteConflictAction::Skip}));

  // A selected file: the prefix in folder form; the same path twice is queued twice.
  for (std::string_view prefix : {"photos", "photos/"}) {
    auto one = scan({dir_ / "sel/a.txt", dir_ / "sel/a.txt"}, prefix);
    ASSERT_TRUE(one);
    // Both spellings of the prefix give one slash between it and the name, and no duplicate is
    // dropped.
    EXPECT_EQ(keys(*one), (std::vector<std::string>{"photos/a.txt", "photos/a.txt"}));
  }
  EXPECT_EQ(keys(*scan({dir_ / "sel/a.txt"})), std::vector<std::string>{"a.txt"});
}

TEST_F(UploadScanTest, EmptyFoldersGiveOneMarker) {
  folder("docs");
  auto r = scan({dir_ / "docs"});
  ASSERT_TRUE(r);
  EXPECT_EQ(keys(*r), std::vector<std::string>{"docs/"});
  EXPECT_EQ(r->requests[0].name, "docs");
  EXPECT_EQ(r->stats, (UploadStats{0, 1, 0, 0, 0}));

  folder("a/b");
  r = scan({dir_ / "a"});
  ASSERT_TRUE(r);
  // Only the innermost empty folder gets a marker: "a" holds "b", so "a/b/" already implies it.
  // Both still count as folders.
  EXPECT_EQ(keys(*r), std::vector<std::string>{"a/b/"});
  EXPECT_EQ(r->stats.folders, 2u);
}

TEST_F(UploadScanTest, LinksPipesAndSystemFiles) {
  file("s/.DS_Store");
  // Here a folder bears the system name, so its whole content must be passed over with it.
  file("s/Thumbs.db/inner.txt");
  file("s/thumbs.db");
  file("target/t.txt");
  fs::create_symlink(dir_ / "target", dir_ / "s/link-dir");
  fs::create_symlink(dir_ / "target/t.txt", dir_ / "s/link-file");
  ASSERT_EQ(::mkfifo((dir_ / "s/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "only-pipe").c_str(), 0600), 0);
  folder("p");
  ASSERT_EQ(::mkfifo((dir_ / "p/fifo").c_str(), 0600), 0);

  auto r = scan({dir_ / "s"});
  ASSERT_TRUE(r);
  EXPECT_EQ(keys(*r), std::vector<std::string>{"s/thumbs.db"});
  // One file, one folder and one byte. The two links are counted as skipped, and .DS_Store and the
  // Thumbs.db folder as ignored; that folder is missing from the folder count. The pipe inside the
  // folder adds to neither number. The lower-case thumbs.db is uploaded, as the match is exact in
  // case.
  EXPECT_EQ(r->stats, (UploadStats{1, 1, 1, 2, 2}));

  r = scan({dir_ / "s"}, "", false);
  ASSERT_TRUE(r);
  // Turning the filter off brings back the system files but not the links or the pipe.
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"s/.DS_Store", "s/Thumbs.db/inner.txt", "s/thumbs.db"}));

  // A folder holding only a pipe gets a marker; a selected pipe counts as skipped.
  r = scan({dir_ / "p", dir_ / "only-pipe"});
  ASSERT_TRUE(r);
  EXPECT_EQ(keys(*r), std::vector<std::string>{"p/"});
  // Only the pipe that was selected itself is counted; the one inside "p" is passed over silently.
  EXPECT_EQ(r->stats.skipped_links, 1u);

  // System names count only inside selected folders.
  const fs::path ini = file("desktop.ini");
  EXPECT_EQ(keys(*scan({ini})), std::vector<std::string>{"desktop.ini"});
}

TEST_F(UploadScanTest, RefusedNamesAndKeys) {
  // The byte 0xFF can never occur in UTF-8. The message shows it as the replacement character, EF
  // BF BD, so the error text itself stays valid.
  const std::string bad_name = "bad\xff";
  file("u/" + bad_name);
  auto r = scan({dir_ / "u"});
  ASSERT_FALSE(r);
  // One bad name fails the whole scan rather than leaving that file out. A bad name selected
  // directly, below, is refused with different wording.
  EXPECT_EQ(r.error(), new_app_error(ErrorCode::InvalidInput,
                                           "\"bad\xEF\xBF\xBD\" is not valid UTF-8 and cannot be used as an S3 key."));
  const fs::path selected_bad = file(bad_name);
  r = scan({selected_bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
  EXPECT_TRUE(r.error().message.ends_with("has a name that is not valid UTF-8.")) << r.error().message;

  r = scan({dir_ / "missing"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);
  EXPECT_TRUE(r.error().message.starts_with("File system error: ")) << r.error().message;
}

// A key longer than S3 allows is no reason to refuse the selection: its file is planned with the
// rest and its own job fails (upload jobs).
TEST_F(UploadScanTest, AKeyTooLongForS3IsPlannedWithTheRest) {
  file("k/a.txt");
  // A name of 200 bytes fits the usual limit of 255 for a file name, so the long prefix must do
  // the rest to pass S3's 1024 bytes. With the same prefix, a.txt needs only 823 + 3 + 5 = 831.
  file("k/" + std::string(200, 'n'));
  file("k/z.txt");
  auto r = scan({dir_ / "k"}, std::string(823, 'p'));  // 823 + "/k/" + 200 = 1026 bytes
  ASSERT_TRUE(r) << r.error();
  const std::string base = std::string(823, 'p') + "/k/";
  EXPECT_EQ(keys(*r), (std::vector<std::string>{base + "a.txt", base + std::string(200, 'n'), base + "z.txt"}));
  EXPECT_EQ(r->stats.files, 3u);
}

TEST_F(UploadScanTest, RequestCap) {
  const fs::path big = folder("big");
  // One file short of the limit, so that "extra1" lands exactly on it and is accepted, while
  // "extra2" goes one over and the scan is refused with no partial plan.
  for (std::size_t i = 0; i < kMaxUploadRequests - 1; ++i) {
    std::ofstream(big / std::to_string(i));
  }
  const fs::path extra = file("extra1");
  const fs::path extra2 = file("extra2");
  auto r = scan({big, extra});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->requests.size(), kMaxUploadRequests);
  r = scan({big, extra, extra2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), new_app_error(ErrorCode::InvalidInput,
                                           "That selection has more than 200000 files. Upload it in smaller parts."));
}

}  // namespace
}  // namespace ostrel::transfers
