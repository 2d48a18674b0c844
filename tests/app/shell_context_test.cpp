/*
 * Compares the built context with the package's identity, the updater's settings and the icon
 * files in the source tree. Each listed icon is opened and judged by its leading bytes, so a
 * missing file, a wrong format or a PNG of the wrong size fails.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib.hpp"

namespace ostrel {
namespace {

// Width and height of a PNG file (from its IHDR chunk); 0 when it is no PNG.
std::pair<unsigned, unsigned> png_size(const std::string& bytes) {
  // The signature takes 8 bytes, the chunk's length and type 8 more, so width starts at 16, height
  // at 20, and 24 bytes are enough.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    // The casts stop sign extension: the low byte of 128 is 0x80, negative where char is signed.
    return (unsigned char)bytes[at] << 24 | (unsigned char)bytes[at + 1] << 16 | (unsigned char)bytes[at + 2] << 8 |
           (unsigned char)bytes[at + 3];
  };
  return {static_cast<unsigned>(be32(16)), static_cast<unsigned>(be32(20))};
}

TEST(ShellContext, PackageInformationAndIconFiles) {
  auto c = build_context(false);
  EXPECT_EQ(c.package.name, "Ostrel");
  EXPECT_EQ(c.package.version, "0.2.0");
  EXPECT_EQ(c.package.package_name, "ostrel");
  EXPECT_EQ(c.package.description.size(), 80u);
  EXPECT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/releases/update.json"));
  EXPECT_TRUE(c.updater.require_signed_version);
  EXPECT_EQ(credential_service_name(), "com.quarvel.ostrel");

  const std::vector<std::pair<std::string, std::pair<unsigned, unsigned>>> pngs = {
      {"icons/32x32.png", {32, 32}}, {"icons/128x128.png", {128, 128}}, {"icons/128x128@2x.png", {256, 256}}};
  ASSERT_EQ(c.bundle_icons.size(), 5u);
  for (const auto& icon : c.bundle_icons) {
    std::ifstream in(std::filesystem::path(OSTREL_SOURCE_DIR) / icon, std::ios::binary);
    ASSERT_TRUE(in) << icon;
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (const auto& [name, size] : pngs)
      if (name == icon) {
        EXPECT_EQ(png_size(bytes), size) << icon;
      }
    if (icon.ends_with(".icns")) {
      EXPECT_EQ(bytes.substr(0, 4), "icns");
    }
    if (icon.ends_with(".ico")) {
      // The length is explicit because the literal begins with a zero byte, which would otherwise
      // end the string.
      EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\0", 4));
    }
  }
}

}  // namespace
}  // namespace ostrel
