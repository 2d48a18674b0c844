// File-range request bodies and local file information.
#include "transfers/upload_body.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "data_fixture.hpp"

namespace ostrel::transfers {

using core::ErrorCode;

namespace {

namespace fs = std::filesystem;

// Reads the body to its end with buffers of `buf` bytes; the chunk sizes, or the error text.
std::expected<std::vector<std::size_t>, std::string> drain_body(s3::RequestBody& body, std::size_t buf = 1 << 20,
                                                                std::string* out = nullptr) {
  std::vector<std::size_t> chunks;
  // One buffer serves every read. The body may fill less of it than it offers, so each chunk is as
  // long as the returned count, not as long as `buf`.
  std::string b(buf, '\0');
  for (;;) {
    auto n = body.read(std::span<char>(b.data(), b.size()));
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes marks the end of the body, so an empty body gives an empty list rather
    // than a list holding one zero.
    if (*n == 0) return chunks;
    chunks.push_back(*n);
    if (out) out->append(b.data(), *n);
  }
}

TEST(FileRangeBody, ReadsTheRangeInChunksOfAtMost256KiBAndCountsThem) {
  test::DataTempDir dir;
  const std::string data = test::pattern_bytes(400'000, 1);
  test::write_bytes(dir / "f", data);
  std::atomic<std::int64_t> done{0};
  // The range ends at 320,000 of 400,000 bytes, so bytes lie on both sides of it and a wrong
  // offset or length shows in the comparison.
  auto body = file_range_stream(dir / "f", 20'000, 300'000, done);
  EXPECT_EQ(body->size(), 300'000u);
  std::string got;
  auto chunks = drain_body(*body, 1 << 20, &got);
  ASSERT_TRUE(chunks) << chunks.error();
  // The buffer holds 1 MiB, so the cap of 262,144 bytes is the body's own; 300,000 - 262,144
  // leaves 37,856.
  EXPECT_EQ(*chunks, (std::vector<std::size_t>{262'144, 37'856}));
  EXPECT_TRUE(got == data.substr(20'000, 300'000));
  EXPECT_EQ(done.load(), 300'000);

  auto empty = file_range_stream(dir / "f", 0, 0, done);
  auto none = drain_body(*empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(done.load(), 300'000);
}

TEST(FileRangeBody, ARewindTakesBackWhatWasCountedAndStartsAgainAtTheOffset) {
  test::DataTempDir dir;
  const std::string data = test::pattern_bytes(100'000, 2);
  test::write_bytes(dir / "f", data);
  std::atomic<std::int64_t> done{500};  // another part's bytes stay
  auto body = file_range_stream(dir / "f", 0, 100'000, done);
  std::string b(40'000, '\0');
  ASSERT_EQ(body->read(std::span<char>(b.data(), b.size())).value(), 40'000u);
  EXPECT_EQ(done.load(), 40'500);
  // The rewind subtracts the 40,000 bytes this body counted instead of zeroing the shared counter,
  // so 40,500 goes back to 500.
  ASSERT_TRUE(body->rewind());
  EXPECT_EQ(done.load(), 500);
  std::string got;
  ASSERT_TRUE(drain_body(*body, 1 << 20, &got));
  EXPECT_TRUE(got == data);
  EXPECT_EQ(done.load(), 100'500);
}

TEST(FileRangeBody, AFileThatShrinksOrCannotBeOpenedFailsTheRead) {
  test::DataTempDir dir;
  test::write_bytes(dir / "f", test::pattern_bytes(1000, 3));
  std::atomic<std::int64_t> done{0};
  auto body = file_range_stream(dir / "f", 0, 1000, done);
  // The file shrinks after the body took its size of 1000, so the lack shows only while reading:
  // the 10 bytes left are delivered and counted, then the next read fails.
  ASSERT_EQ(::truncate((dir / "f").c_str(), 10), 0);
  auto r = drain_body(*body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the file became shorter while it was being uploaded");
  EXPECT_EQ(done.load(), 10);

  // Making a body for a missing file succeeds; the open error surfaces at the first read.
  auto missing = file_range_stream(dir / "missing", 0, 10, done);
  auto m = drain_body(*missing);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("No such file"), std::string::npos) << m.error();
}

TEST(LocalFileInfo, FollowsLinksAndRefusesWhatIsNoRegularFile) {
  test::DataTempDir dir;
  test::write_bytes(dir / "f", std::string(1234, 'x'));
  fs::create_symlink(dir / "f", dir / "link");
  auto info = local_file_info(dir / "link");
  ASSERT_TRUE(info) << info.error();
  // 1234 is the size of the link's target, not that of the link itself.
  EXPECT_EQ(info->size, 1234u);
  EXPECT_TRUE(info->modified.has_value());

  auto folder = local_file_info(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(folder.error().message, "\"" + dir.path().string() + "\" is not a regular file.");

  auto missing = local_file_info(dir / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_TRUE(missing.error().message.starts_with("File system error: "));
}

}  // namespace
}  // namespace ostrel::transfers
