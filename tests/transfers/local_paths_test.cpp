// Keys to local paths, temporary download names, free names and media types: pure rules.
#include "transfers/local_paths.hpp"

#include <gtest/gtest.h>

#include "data_fixture.hpp"
#include "platform/base/utf8.hpp"
#include "storage/fsutil.hpp"
#include "transfers/download.hpp"
#include "transfers/media_types.hpp"
#include "transfers/multipart.hpp"

namespace ostrel::transfers {

using storage::next_free_path;

using core::ErrorCode;

namespace {

namespace fs = std::filesystem;

// Empty segments vanish, while a segment made only of dots keeps its place with each dot turned
// into an underscore. So "x/../../etc" becomes /d/x/__/__/etc, one level below the base per
// segment, and a key cannot climb out of the base with "..".
TEST(KeyToLocalPath, JoinsSanitizedSegmentsBelowTheBase) {
  struct Row {
    std::string key;
    fs::path want;
  };
  const std::vector<Row> rows = {
      {"a/b/c.txt", "/d/a/b/c.txt"}, {"a//b", "/d/a/b"},   {"/a/b/", "/d/a/b"},
      {"..", "/d/__"},               {"../x", "/d/__/x"},  {"./x", "/d/_/x"},
      {"a:b?.txt", "/d/a_b_.txt"},   {"con.txt", "/d/_con.txt"}, {"x/../../etc", "/d/x/__/__/etc"},
  };
  for (const auto& r : rows) {
    auto got = key_to_local_path("/d", r.key);
    ASSERT_TRUE(got) << r.key << ": " << got.error();
    EXPECT_EQ(*got, r.want) << r.key;
  }
  auto trailing = key_to_local_path("/d/", "a/b");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, fs::path("/d/a/b"));
}

TEST(KeyToLocalPath, KeysWithoutAUsableNameAreRefusedNamingTheKey) {
  // With empty segments dropped, these keys have nothing left to join, and the result would be the
  // base directory itself. They are refused instead.
  for (std::string key : {"", "/", "//"}) {
    auto got = key_to_local_path("/d", key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(got.error().message, "The key \"" + key + "\" has no usable file name.");
    EXPECT_FALSE(got.error().retryable);
  }
}

TEST(PartialDownloadPath, NamesTheFileBesideTheTargetWithTheJobIdPrefix) {
  const Uuid id = *Uuid::parse("3f2a9c1e-0000-4000-8000-000000000000");
  EXPECT_EQ(partial_download_path("/dl/a.txt", id), fs::path("/dl/.a.txt.3f2a9c1e.ostrel-partial"));
  // The file name ".." contributes nothing here: the two dots in the result are the leading dot
  // and the one before the id prefix.
  EXPECT_EQ(partial_download_path("/dl/..", id), fs::path("/dl/..3f2a9c1e.ostrel-partial"));
}

TEST(PartialDownloadPath, LongNamesAreCutOnACharacterBoundaryToStayWithin255Bytes) {
  const Uuid id = Uuid::new_v4();
  std::string name;
  while (name.size() < 250) name += "\xc3\xa9";  // é, two bytes each
  // The fixed parts take 25 bytes: the leading dot, a dot with 8 id digits and the 15-byte suffix.
  // That leaves 230 bytes for the name, so the 250-byte name is cut, while the 230-byte one below
  // fits whole and gives exactly 255.
  const fs::path temp = partial_download_path(fs::path("/dl") / name, id);
  const std::string got = temp.filename().native();
  EXPECT_LE(got.size(), 255u);
  EXPECT_TRUE(utf8_valid(got));
  EXPECT_TRUE(got.ends_with(".ostrel-partial"));
  EXPECT_EQ(temp, partial_download_path(fs::path("/dl") / name, id));  // a retry reuses it
  const std::string fits(230, 'x');
  EXPECT_EQ(partial_download_path(fs::path("/dl") / fits, id).filename().native().size(), 255u);
}

TEST(NextFreePath, ShortensTheStemOnlyWhereTheNumberedNameWouldPass255Bytes) {
  test::DataTempDir dir;
  const std::string long_stem(250, 'a');
  test::write_bytes(dir / (long_stem + ".txt"), "x");
  const fs::path got = next_free_path(dir / (long_stem + ".txt"));
  const std::string name = got.filename().native();
  // The file has 250 + 4 = 254 bytes, and " (1)" would make it 258, so the stem loses 3 bytes: 247
  // + 4 + 4 = 255.
  EXPECT_EQ(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(" (1).txt"));
  test::write_bytes(dir / "short.txt", "x");
  EXPECT_EQ(next_free_path(dir / "short.txt").filename(), fs::path("short (1).txt"));
}

TEST(ContentTypeForPath, LooksUpTheLastExtensionWithoutRegardToCase) {
  // A leading dot starts no extension, a trailing dot leaves an empty one, and bytes that are not
  // UTF-8 match nothing. These give no type rather than a default.
  const std::vector<std::pair<fs::path, std::optional<std::string>>> rows = {
      {"/x/report.PDF", "application/pdf"},
      {"archive.tar.gz", "application/gzip"},
      {"photo.JpG", "image/jpeg"},
      {"notes.txt", "text/plain"},
      {".bashrc", std::nullopt},
      {"Makefile", std::nullopt},
      {"name.", std::nullopt},
      {"file.\xff\xfe", std::nullopt},
      {"file.nosuchextension", std::nullopt},
      {"/x/..", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& [path, want] : rows) EXPECT_EQ(content_type_for_path(path), want) << path;
}

TEST(ContentTypeForPath, TheGeneratedTableIsSortedAndLowerCase) {
  ASSERT_GT(kMediaTypeTableSize, 500u);
  for (std::size_t i = 1; i < kMediaTypeTableSize; ++i) {
    // Strictly less also rules out an extension listed twice.
    EXPECT_LT(std::string_view(kMediaTypeTable[i - 1].extension), std::string_view(kMediaTypeTable[i].extension));
  }
  for (std::size_t i = 0; i < kMediaTypeTableSize; ++i) {
    for (const char* c = kMediaTypeTable[i].extension; *c; ++c) EXPECT_FALSE(*c >= 'A' && *c <= 'Z');
    EXPECT_EQ(media_type_for_extension(kMediaTypeTable[i].extension), std::string_view(kMediaTypeTable[i].type));
  }
}

TEST(PlanParts, PartSizeKeepsTheCountWithinTenThousand) {
  struct Row {
    std::uint64_t size;
    std::uint32_t part_mib, concurrency;
    PartPlan want;
    std::uint64_t last;
  };
  // 1 TiB in 16 MiB parts would need 65,536 of them, so the part size grows to 105 MiB: 9,986 full
  // parts and a last one of 46 MiB. Part sizes of 0 and 1 MiB rise to 5 MiB, a concurrency of 0
  // becomes 1, and an empty file still gets one part, of length 0.
  const std::vector<Row> rows = {
      {33'554'432, 16, 4, {16 * kMiB, 2, 4}, 16 * kMiB},
      {34'603'008, 16, 4, {16 * kMiB, 3, 4}, 1'048'576},
      {107'374'182'400, 16, 4, {16 * kMiB, 6400, 4}, 16 * kMiB},
      {1'099'511'627'776, 16, 4, {110'100'480, 9987, 4}, 48'234'496},
      {10 * kMiB, 0, 0, {5 * kMiB, 2, 1}, 5 * kMiB},
      {10 * kMiB, 1, 2, {5 * kMiB, 2, 2}, 5 * kMiB},
      {0, 16, 4, {16 * kMiB, 1, 4}, 0},
  };
  for (const auto& r : rows) {
    const PartPlan got = plan_parts(r.size, r.part_mib, r.concurrency);
    EXPECT_EQ(got, r.want) << r.size;
    EXPECT_LE(got.part_count, kMaxUploadParts);
    // Parts are numbered from 1, so part_count is the number of the last part.
    EXPECT_EQ(got.length(got.part_count, r.size), r.last) << r.size;
  }
}

}  // namespace
}  // namespace ostrel::transfers
