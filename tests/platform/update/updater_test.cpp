// The updater against a local HTTPS server: a download that stalls or grows past its bound, and
// the release facts it reads (dates, version precedence).
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "platform/update/updater.hpp"
#include "support/update_server.hpp"

namespace ostrel::update {

namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;
using UpdaterTest = testing::UpdateServerTest;

TEST_F(UpdaterTest, StalledDownloadFails) {
  const std::string package(4000, 's');
  serve(manifest(sign(package, "version:1.2.3")), package, Json{{"stall_after", 100}});
  Options options;
  options.current_version = "0.2.0";
  options.install_path = program_;
  options.stall_timeout = std::chrono::milliseconds(1500);
  options.ca_file = ca_file();
  auto updater = Updater::build(settings(), options);
  ASSERT_TRUE(updater.has_value()) << updater.error();
  auto release = updater->check();
  ASSERT_TRUE(release.has_value() && release->has_value());
  auto r = download_and_install(**release, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("stalled"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("signature"), std::string::npos);
  EXPECT_EQ(read_file(program_), "old program");
}

// A package past the size bound is refused as soon as its declared length or its received bytes
// pass it, and nothing of it stays beside the program; one of exactly the bound installs.
TEST_F(UpdaterTest, APackageOverTheSizeBoundIsRefusedAndLeavesNothing) {
  constexpr std::uint64_t kBound = 100000;
  struct Row {
    const char* name;
    std::size_t size;
    bool declared;  // a Content-Length is sent
    bool installs;
  } rows[] = {
      {"declared over the bound", kBound + 1, true, false},
      {"undeclared over the bound", 3 * kBound, false, false},
      {"exactly the bound", kBound, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(program_, "old program");
    const std::string package(r.size, 'b');
    serve(manifest(sign(package, "version:1.2.3")), package,
          r.declared ? Json::object() : Json{{"content_length", false}});
    Options options;
    options.current_version = "0.2.0";
    options.install_path = program_;
    options.ca_file = ca_file();
    options.max_package_bytes = kBound;
    auto updater = Updater::build(settings(), options);
    ASSERT_TRUE(updater.has_value()) << updater.error();
    auto release = updater->check();
    ASSERT_TRUE(release.has_value() && release->has_value());
    std::uint64_t received = 0;
    auto done = download_and_install(
        **release, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, [] {});
    EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1);
    if (r.installs) {
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(read_file(program_), package);
      continue;
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "the package is larger than 100000 bytes");
    EXPECT_LE(received, kBound);
    EXPECT_EQ(read_file(program_), "old program");
  }
}

TEST(ReleaseDate, DisplayForm) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"2024-03-01T09:05:00Z", "2024-03-01 9:05:00.0 +00:00:00"},
      {"2024-03-01T00:00:00Z", "2024-03-01 0:00:00.0 +00:00:00"},
      {"2024-12-31T23:59:59.120+02:30", "2024-12-31 23:59:59.12 +02:30:00"},
      {"2024-01-02t03:04:05.000000001-05:00", "2024-01-02 3:04:05.000000001 -05:00:00"},
      {"2024-01-02T03:04:05-00:00", "2024-01-02 3:04:05.0 +00:00:00"},
  };
  for (auto [in, out] : rows) EXPECT_EQ(release_date_text(in).value_or("none"), out) << in;
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-03-01 09:05", "2024-03-01T09:05:00", "2024-13-01T00:00:00Z"}) {
    EXPECT_FALSE(release_date_text(bad).has_value()) << bad;
  }
}

TEST(ReleaseVersion, Precedence) {
  const std::vector<std::tuple<const char*, const char*, int>> rows = {
      {"0.2.0", "0.2.0", 0},         {"0.10.0", "0.9.9", 1},         {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1}, {"1.0.0+build.5", "1.0.0", 0},
  };
  for (auto [a, b, want] : rows) EXPECT_EQ(compare_versions(a, b), want) << a << " vs " << b;
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "v1.0.0"}) EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
}

}  // namespace
}  // namespace ostrel::update
