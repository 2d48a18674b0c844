#include "commands/dialogs.hpp"

#include <gtest/gtest.h>

namespace ostrel::commands {

using core::ErrorCode;

namespace {

DialogEntry url(std::string u) { return DialogEntry{std::nullopt, std::move(u)}; }

TEST(DialogEntries, LocalUrlsBecomePaths) {
  struct Case { std::string url, path; };
  for (const auto& c : {Case{"file:///home/u/a%20b.txt", "/home/u/a b.txt"},
                        Case{"file://localhost/tmp/x", "/tmp/x"},
                        Case{"FILE:///tmp/%C3%A9", "/tmp/\xC3\xA9"}}) {
    auto r = into_local_path(url(c.url));
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->string(), c.path);
  }
}

TEST(DialogEntries, NonLocalEntriesAreRefused) {
  for (std::string u : {"file://server/share/a", "https://example.invalid/a", "sftp:///a", "file:///a%00b",
                        "file:///a%zz", "file:///a%4"}) {
    auto r = into_local_path(url(u));
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(r.error().message, "The selected item is not a local file.");
  }
}

TEST(DialogEntries, PathWithZeroByteIsRefusedNotTruncated) {
  DialogEntry e{std::filesystem::path(std::string("/tmp/a\0b", 8)), ""};
  EXPECT_FALSE(into_local_path(e));
}

TEST(DialogEntries, FirstBadEntryEndsTheList) {
  auto r = into_local_paths({DialogEntry{std::filesystem::path("/a"), ""}, url("http://x/y"), url("file:///b")});
  ASSERT_FALSE(r);
  auto ok = into_local_paths({DialogEntry{std::filesystem::path("/a"), ""}, url("file:///b")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
}

}  // namespace
}  // namespace ostrel::commands
