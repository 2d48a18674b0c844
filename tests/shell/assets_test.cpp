/*
 * Checks how embedded files are looked up, unpacked and served to the web view. serve_asset takes
 * a table, a path, the page's policy and the script hashes, and answers the body with its key, its
 * content type and, for pages, the policy text. An unknown path is answered with the main page, so
 * the tests compare the key to learn which entry was really found. Some tests read the tables
 * built into the program; others use small hand-made ones to pin down the fallbacks.
 */
#include "platform/shell/assets.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

namespace ostrel::shell {
namespace {

CspDirectives page_policy() {
  return {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"object-src", {"'none'"}}};
}

std::string text_of(const ServedAsset& a) { return std::string(a.body.begin(), a.body.end()); }

// Builds the source expression with which a script-src directive admits a script by its digest.
// The digest is taken over the unpacked body, since that is what the web view receives.
std::string sha256_source(const std::vector<unsigned char>& body) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(body.data(), body.size(), d);
  // 32 digest bytes become 44 base64 characters, and EVP_EncodeBlock adds a NUL that its count
  // leaves out, so 45 of the 64 bytes are used.
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(EmbeddedAssets, PageScriptAndStylesheetAreEmbedded) {
  const AssetIndex& table = embedded_asset_index();
  auto page = serve_asset(table, "/index.html", page_policy(), embedded_page_hashes());
  ASSERT_TRUE(page);
  std::string html = text_of(*page);
  std::smatch script, style;
  ASSERT_TRUE(std::regex_search(html, script, std::regex(R"re(<script[^>]*type="module"[^>]*src="(/assets/[^"]+\.js)")re")));
  ASSERT_TRUE(std::regex_search(html, style, std::regex(R"re(<link[^>]*href="(/assets/[^"]+\.css)")re")));
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "the page holds an inline script";
  // The key has to be compared: a path missing from the table would still be served, as the main
  // page.
  for (const std::string& path : {script[1].str(), style[1].str()}) {
    auto a = serve_asset(table, path, page_policy(), embedded_page_hashes());
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->key, path);
  }
}

TEST(EmbeddedAssets, PageHashIsTheServedScriptsDigest) {
  const AssetIndex& table = embedded_asset_index();
  auto page = serve_asset(table, "/", page_policy(), embedded_page_hashes());
  ASSERT_TRUE(page);
  std::smatch m;
  std::string html = text_of(*page);
  ASSERT_TRUE(std::regex_search(html, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re")));
  auto script = serve_asset(table, m[1].str(), page_policy(), embedded_page_hashes());
  ASSERT_TRUE(script);
  ASSERT_EQ(embedded_page_hashes().size(), 1u);
  std::string expected = sha256_source(script->body);
  EXPECT_EQ(embedded_page_hashes()[0], expected);
  // The opening quote with sha256- takes 8 characters, the base64 text 44 and the closing quote 1,
  // which makes 53.
  EXPECT_EQ(expected.size(), 53u);
  ASSERT_TRUE(page->csp);
  // The hash is expected behind the 'self' that page_policy() gives, so serve_asset extends
  // script-src rather than replacing it.
  EXPECT_NE(page->csp->find("script-src 'self' " + expected), std::string::npos) << *page->csp;
  EXPECT_FALSE(script->csp) << "only pages carry the policy";
}

TEST(EmbeddedAssets, LookupFallsBackToThePage) {
  const AssetIndex& table = embedded_asset_index();
  for (std::string_view path : {"", "/", "/index", "/nowhere/at/all", "/assets/missing.js"}) {
    auto a = serve_asset(table, path, page_policy(), embedded_page_hashes());
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->key, "/index.html") << path;
    EXPECT_EQ(a->content_type, "text/html");
  }
}

// A table of hand-made entries shows the order of the fallbacks.
TEST(EmbeddedAssets, FallbackOrderWithHtmlAndFolderPages) {
  static const unsigned char kEmpty[] = {0x06};  // Brotli stream of zero bytes
  const EmbeddedAsset table[] = {
      {"/index.html", kEmpty, sizeof(kEmpty), 0},
      {"/about.html", kEmpty, sizeof(kEmpty), 0},
      {"/docs/index.html", kEmpty, sizeof(kEmpty), 0},
  };
  struct Case { std::string_view path, key; };
  // /docs/x has neither /docs/x.html nor /docs/x/index.html in the table, so it ends at the main
  // page.
  for (auto c : {Case{"/about", "/about.html"}, Case{"/docs", "/docs/index.html"}, Case{"/docs/x", "/index.html"}}) {
    auto a = serve_asset(AssetIndex(table), c.path, page_policy(), {});
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
    ASSERT_TRUE(a->csp);
  }
}

// A path found as it is logs nothing; each fallback tried logs one line at debug level, and only
// there (the program's default filter leaves debug out).
TEST(EmbeddedAssets, EachFallbackIsLoggedAtDebugLevel) {
  static const unsigned char kEmpty[] = {0x06};
  const EmbeddedAsset table[] = {{"/index.html", kEmpty, sizeof(kEmpty), 0}, {"/about.html", kEmpty, sizeof(kEmpty), 0}};
  const AssetIndex index(table);
  auto previous = spdlog::default_logger();
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  sink->set_pattern("%l %v");
  auto logger = std::make_shared<spdlog::logger>("", sink);
  // Letting every level through makes a line logged at another level show up in the count and fail
  // the prefix check.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  struct Case { std::string_view path; std::size_t lines; };
  // /about is found at the first fallback, with .html added; /nowhere goes through that, the
  // folder page and the main page, hence three lines.
  for (auto c : {Case{"/index.html", 0}, Case{"/about", 1}, Case{"/nowhere", 3}}) {
    lines.str("");
    ASSERT_TRUE(serve_asset(index, c.path, page_policy(), {})) << c.path;
    std::istringstream text(lines.str());
    std::size_t n = 0;
    for (std::string line; std::getline(text, line); ++n) EXPECT_TRUE(line.starts_with("debug ")) << line;
    EXPECT_EQ(n, c.lines) << c.path << ": " << lines.str();
  }
  // The default logger is shared by the whole process and the sink writes to the local stream, so
  // the old one must be back before lines goes away.
  spdlog::set_default_logger(previous);
}

// Every embedded script, stylesheet and page is served with the type the web view requires of it
// (a module script or a worker of another type is refused); data the page reads as bytes (the
// PDF viewer's character maps and fonts) may be served as bytes.
TEST(EmbeddedAssets, EveryScriptStylesheetAndPageIsServedWithItsType) {
  std::size_t scripts = 0;
  for (const auto& asset : embedded_assets()) {
    const std::string_view p = asset.path;
    const char* want = p.ends_with(".js") || p.ends_with(".mjs") ? "text/javascript"
                       : p.ends_with(".css")                     ? "text/css"
                       : p.ends_with(".html")                    ? "text/html"
                       : p.ends_with(".wasm")                    ? "application/wasm"
                                                                 : nullptr;
    if (!want) continue;
    scripts += std::string_view(want) == "text/javascript";
    auto a = serve_asset(embedded_asset_index(), p, page_policy(), embedded_page_hashes());
    ASSERT_TRUE(a) << p;
    EXPECT_EQ(a->content_type, want) << p;
  }
  // Without this count the loop would also pass on a table that holds no scripts at all.
  EXPECT_GE(scripts, 2u) << "the page's script and the PDF viewer's worker";
}

TEST(EmbeddedAssets, CorruptStreamIsRefused) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decompress(junk, sizeof(junk), 10));
}

}  // namespace
}  // namespace ostrel::shell
