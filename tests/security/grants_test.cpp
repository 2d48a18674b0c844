/*
 * Checks which local paths a PathGrants object lets through for uploads and downloads, on a real
 * directory tree built for each test. A test first grants files or folders, then asks the check
 * functions, which answer either the resolved path or an error with a code and a message. Grants
 * add up within one test, so the order of grants and checks matters.
 */
#include "security/grants.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/uuid.hpp"

namespace ostrel::security {

using core::ErrorCode;

namespace {

namespace fs = std::filesystem;

class Grants : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check answers a resolved path and the tests compare it with paths under root_, so root_
    // has to be free of symbolic links itself.
    root_ = fs::canonical(fs::temp_directory_path()) / ("ostrel-grants-" + Uuid::new_v4().simple());
    fs::create_directories(root_ / "data" / "in" / "sub");
    // inbox begins with the letters of in, so a plain text prefix test would wrongly admit
    // data/inbox once data/in is granted.
    fs::create_directories(root_ / "data" / "inbox");
    fs::create_directories(root_ / "etc");
    for (auto p : {"data/in/sub/x.bin", "data/inbox/x.bin", "etc/x", "data/file.txt"}) std::ofstream(root_ / p) << "x";
    fs::create_symlink(root_ / "etc" / "x", root_ / "data" / "in" / "link");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  PathGrants grants_;
};

TEST_F(Grants, UploadChecksCompareComponents) {
  ASSERT_TRUE(grants_.grant_path(root_ / "data" / "in"));
  struct Row {
    const char* rel;
    bool admitted;
  };
  const Row rows[] = {
      {"data/in/sub/x.bin", true}, {"data/in", true},          {"data/in/../in/sub/x.bin", true},
      {"data/inbox/x.bin", false}, {"data", false},            {"data/in/link", false},
  };
  for (const auto& r : rows) {
    auto res = grants_.check_upload_path(root_ / r.rel);
    EXPECT_EQ(res.has_value(), r.admitted) << r.rel;
    if (!r.admitted) {
      EXPECT_EQ(res.error().code, ErrorCode::PathNotPermitted);
      // The refusal quotes the path as it was asked: for data/in/link it names the link, not
      // etc/x.
      EXPECT_EQ(res.error().message, "Ostrel was not given access to \"" + (root_ / r.rel).string() +
                                         "\". Choose it with the file picker or drag it onto the window.");
    }
  }
  EXPECT_EQ(*grants_.check_upload_path(root_ / "data/in/../in/sub/x.bin"), root_ / "data/in/sub/x.bin");
  // The link's target decides, not the folder the link lies in: refused above, the same path
  // passes once etc is granted.
  ASSERT_TRUE(grants_.grant_path(root_ / "etc"));
  EXPECT_EQ(*grants_.check_upload_path(root_ / "data/in/link"), root_ / "etc/x");
}

TEST_F(Grants, MissingPathIsNotFoundWhateverIsGranted) {
  ASSERT_TRUE(grants_.grant_path(root_ / "data"));
  auto r = grants_.check_upload_path(root_ / "data" / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);
  EXPECT_EQ(r.error().message, "The local path \"" + (root_ / "data/missing").string() + "\" does not exist.");
  EXPECT_FALSE(r.error().retryable);
}

TEST_F(Grants, GrantedFileAdmitsOnlyItselfAndKindsStayApart) {
  ASSERT_TRUE(grants_.grant_path(root_ / "data" / "file.txt"));
  EXPECT_TRUE(grants_.check_upload_path(root_ / "data" / "file.txt"));
  EXPECT_FALSE(grants_.check_upload_path(root_ / "data" / "inbox" / "x.bin"));
  EXPECT_FALSE(grants_.check_download_path(root_ / "data" / "file.txt"));
  ASSERT_TRUE(grants_.grant_download_folder(root_ / "data" / "inbox"));
  EXPECT_TRUE(grants_.check_download_path(root_ / "data" / "inbox" / "x.bin"));
  EXPECT_FALSE(grants_.check_upload_path(root_ / "data" / "inbox" / "x.bin"));
}

TEST_F(Grants, GrantPathsStopsAtFirstFailure) {
  // Paths are granted in order without rollback: data/in stays granted, while etc after the
  // missing one is not reached.
  auto r = grants_.grant_paths({root_ / "data" / "in", root_ / "nope", root_ / "etc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);
  EXPECT_TRUE(grants_.check_upload_path(root_ / "data" / "in" / "sub"));
  EXPECT_FALSE(grants_.check_upload_path(root_ / "etc" / "x"));
  auto ok = grants_.grant_paths({root_ / "data" / "in" / "sub" / ".." / "sub"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::vector<std::string>{(root_ / "data/in/sub").string()});
}

TEST_F(Grants, DownloadFolderMustBeAFolder) {
  auto r = grants_.grant_download_folder(root_ / "data" / "file.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(r.error().message, "The download destination must be a folder.");
  // The refused grant must leave nothing behind, not even for the file itself.
  EXPECT_FALSE(grants_.check_download_path(root_ / "data" / "file.txt"));
}

}  // namespace
}  // namespace ostrel::security
