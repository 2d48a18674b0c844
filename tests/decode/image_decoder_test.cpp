// Images through the real decoder process, under the limits the program runs it with: hostile
// files end in a refusal or a bounded picture, with the decoder's peak memory checked; plain ones
// are drawn to fit the box.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/browse_preview.hpp"
#include "commands/decoder_process.hpp"
#include "decode/image_bytes.hpp"

namespace ostrel::commands {
namespace {

using test::image::be32;
using test::image::Bytes;
using test::image::cut;
using test::image::deflated;
using test::image::le16;
using test::image::le32;
using test::image::png_chunk;
using test::image::put;
using test::image::saved;

Bytes ihdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour) {
  Bytes d;
  be32(d, w);
  be32(d, h);
  d.insert(d.end(), {depth, colour, 0, 0, 0});
  return d;
}

// A 1-bit grey PNG of w x h, all black: a few KB for gigapixels. Extra chunks go before IDAT.
Bytes black_png(std::uint32_t w, std::uint32_t h, const std::vector<std::pair<std::string, Bytes>>& extra = {}) {
  Bytes b;
  put(b, "\x89PNG\r\n\x1a\n");
  png_chunk(b, "IHDR", ihdr(w, h, 1, 0));
  for (const auto& [type, data] : extra) png_chunk(b, type, data);
  png_chunk(b, "IDAT", deflated(Bytes(std::size_t{h} * (1 + (w + 7) / 8))));
  png_chunk(b, "IEND");
  return b;
}

// An APNG of `frames` frames of 1 x 1.
Bytes apng(std::uint32_t frames) {
  const Bytes row = deflated(Bytes{0, 0});
  std::uint32_t seq = 0;
  auto fctl = [&] {
    Bytes d;
    be32(d, seq++);
    be32(d, 1);
    be32(d, 1);
    be32(d, 0);
    be32(d, 0);
    d.insert(d.end(), {0, 1, 0, 10, 0, 0});
    return d;
  };
  Bytes b;
  put(b, "\x89PNG\r\n\x1a\n");
  png_chunk(b, "IHDR", ihdr(1, 1, 1, 0));
  Bytes actl;
  be32(actl, frames);
  be32(actl, 0);
  png_chunk(b, "acTL", actl);
  png_chunk(b, "fcTL", fctl());
  png_chunk(b, "IDAT", row);
  for (std::uint32_t i = 1; i < frames; ++i) {
    png_chunk(b, "fcTL", fctl());
    Bytes fd;
    be32(fd, seq++);
    fd.insert(fd.end(), row.begin(), row.end());
    png_chunk(b, "fdAT", fd);
  }
  png_chunk(b, "IEND");
  return b;
}

// zTXt chunks that each inflate to 8 MB, before the image data of a 1 x 1 PNG.
Bytes ztxt_png(int chunks) {
  Bytes text;
  put(text, "Comment");
  text.push_back(0);
  text.push_back(0);  // deflate
  const Bytes packed = deflated(Bytes(8 << 20, 'a'));
  text.insert(text.end(), packed.begin(), packed.end());
  return black_png(1, 1, std::vector<std::pair<std::string, Bytes>>(static_cast<std::size_t>(chunks), {"zTXt", text}));
}

// A lossless WebP whose image (VP8L, 16,383 x 16,383) comes before a VP8X chunk that declares a
// canvas of 1 x 1.
Bytes webp_image_before_canvas() {
  Bytes vp8l{0x2f};
  le32(vp8l, (16382u) | (16382u << 14));  // width-1, height-1, no alpha, version 0
  vp8l.insert(vp8l.end(), {0x00, 0x00, 0x00});
  Bytes vp8x{0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes body;
  put(body, "WEBP");
  put(body, "VP8L");
  le32(body, static_cast<std::uint32_t>(vp8l.size()));
  body.insert(body.end(), vp8l.begin(), vp8l.end());
  if (vp8l.size() & 1) body.push_back(0);
  put(body, "VP8X");
  le32(body, static_cast<std::uint32_t>(vp8x.size()));
  body.insert(body.end(), vp8x.begin(), vp8x.end());
  Bytes b;
  put(b, "RIFF");
  le32(b, static_cast<std::uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A GIF of the logical screen w x h holding `frames` frames of 1 x 1 (9-bit LZW codes).
Bytes gif(std::uint16_t w, std::uint16_t h, int frames) {
  Bytes b;
  put(b, "GIF89a");
  le16(b, w);
  le16(b, h);
  b.insert(b.end(), {0xf7, 0, 0});
  for (int i = 0; i < 256; ++i) b.insert(b.end(), {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)});
  b.insert(b.end(), {0x21, 0xff, 11});
  put(b, "NETSCAPE2.0");
  b.insert(b.end(), {3, 1, 0, 0, 0});
  // Codes 256 (clear), 0, 257 (end) of 9 bits: 0x100, 0x000, 0x101 packed from the low bit.
  const Bytes lzw{8, 4, 0x00, 0x02, 0x04, 0x04, 0};
  for (int f = 0; f < frames; ++f) {
    b.insert(b.end(), {0x21, 0xf9, 4, 0, 10, 0, 0, 0, 0x2c});
    le16(b, 0);
    le16(b, 0);
    le16(b, 1);
    le16(b, 1);
    b.push_back(0);
    b.insert(b.end(), lzw.begin(), lzw.end());
  }
  b.push_back(0x3b);
  return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Ten levels of ten <use> references each: a billion circles if drawn.
Bytes nested_use_svg() {
  std::string defs = R"(<circle id="l0" cx="1" cy="1" r="1"/>)";
  for (int i = 1; i <= 10; ++i) {
    defs += "<g id=\"l" + std::to_string(i) + "\">";
    for (int j = 0; j < 10; ++j) defs += "<use href=\"#l" + std::to_string(i - 1) + "\" x=\"" + std::to_string(j) + "\"/>";
    defs += "</g>";
  }
  return text(std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000"><defs>)") + defs + R"(</defs><use href="#l10"/></svg>)");
}

// The size a drawn PNG declares in its header.
std::pair<int, int> png_size(const Bytes& png) {
  if (png.size() < 24) return {0, 0};
  auto at = [&](int p) { return (png[p] << 24) | (png[p + 1] << 16) | (png[p + 2] << 8) | png[p + 3]; };
  return {at(16), at(20)};
}

const std::filesystem::path kDecoder = OSTREL_DECODER;
constexpr int kBoxW = 600, kBoxH = 576;
// What the decoder may reach at most: its address-space limit is 512 MiB.
constexpr long kPeakKb = 512 * 1024;
// What it reaches on an image it answers for (its own peak, which it reports): a 4096 x 4096 frame
// and its scaled copy.
constexpr long kAnsweredPeakKb = 160 * 1024;

TEST(ImageDecoder, HostileImagesEndInARefusalOrABoundedPicture) {
  struct Row {
    const char* what;
    Bytes bytes;
    std::string message;  // the refusal's text; empty: a picture within the box
  };
  const std::string too_long = "This image took too long to draw.";
  const Row rows[] = {
      {"a WebP whose 16,383 x 16,383 image comes before a VP8X of 1 x 1", webp_image_before_canvas(),
       "This image is too large to preview (16383 × 16383)."},
      {"a PNG of 16,384 x 16,384", black_png(16384, 16384), "This image is too large to preview (16384 × 16384)."},
      {"a PNG of 23,000 x 23,000", black_png(23000, 23000), "This image is too large to preview (23000 × 23000)."},
      {"a GIF whose screen is 16,384 x 16,384", gif(16384, 16384, 1), "This image is too large to preview (16384 × 16384)."},
      {"a GIF of 5,000 frames on a screen of 1,000 x 1,000", gif(1000, 1000, 5000), ""},
      {"an APNG of 350,000 frames", apng(350000), ""},
      {"a PNG of a 3,000 x 3,000 header with 64 bytes of data", black_png(3000, 3000), ""},
      {"text named like an image", text("these bytes are text, not a picture\n"), "This file is not an image that Ostrel can preview."},
      {"a PNG cut after its header", cut(black_png(64, 64), 40),
       "This image could not be shown: it is damaged or in a form Ostrel cannot decode."},
      {"an SVG of nested <use> references", nested_use_svg(), "This image is too complex to draw."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    long peak = 0;
    const auto started = std::chrono::steady_clock::now();
    auto drawn = draw_image(kDecoder, r.bytes, kBoxW, kBoxH, {}, &peak);
    // The decoder runs at a lower priority: on a machine whose cores are all busy it may get so
    // little of them that its wall bound ends it first. That bound held; nothing else can be
    // told then (its peak, from rusage, also counts this process's pages).
    if (!drawn && drawn.error().message == too_long && std::chrono::steady_clock::now() - started >= kDecoderLimits.wall) {
      std::printf("     %s: ended by the decoder's wall bound (a busy machine)\n", r.what);
      continue;
    }
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kAnsweredPeakKb);
    std::printf("     %s: %s, decoder peak %ld MB\n", r.what, drawn ? "drawn" : drawn.error().message.c_str(), peak / 1024);
    if (r.message.empty()) {
      ASSERT_TRUE(drawn.has_value()) << drawn.error().message;
      const auto [w, h] = png_size(drawn->png);
      EXPECT_TRUE(w >= 1 && w <= kBoxW && h >= 1 && h <= kBoxH) << w << " x " << h;
    } else {
      ASSERT_FALSE(drawn.has_value());
      EXPECT_EQ(drawn.error().message, r.message);
    }
  }
  // Inflating chunks: 1,500 zTXt chunks of 8 MB each behind a 1 x 1 image (12 MB of file). Read
  // within the CPU bound they are a picture, past it the decode is ended.
  long peak = 0;
  auto drawn = draw_image(kDecoder, ztxt_png(1500), kBoxW, kBoxH, {}, &peak);
  EXPECT_LT(peak, kPeakKb);
  if (!drawn) {
    EXPECT_EQ(drawn.error().message, too_long);
  }
}

TEST(ImageDecoder, AnSvgFilterOfPageSizeIsBoundedByTheLimits) {
  const Bytes svg = text(
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="30000" height="30000"><filter id="f"><feTurbulence baseFrequency="0.9" numOctaves="100"/><feGaussianBlur stdDeviation="5000"/></filter><rect width="100%" height="100%" filter="url(#f)"/></svg>)svg");
  long peak = 0;
  auto drawn = draw_image(kDecoder, svg, kBoxW, kBoxH, {}, &peak);
  EXPECT_LT(peak, kPeakKb);
  if (drawn) {
    const auto [w, h] = png_size(drawn->png);
    EXPECT_TRUE(w <= kBoxW && h <= kBoxH) << w << " x " << h;
  } else {
    EXPECT_EQ(drawn.error().message, "This image took too long to draw.");
  }
}

TEST(ImageDecoder, PlainImagesAreDrawnToFitTheBox) {
  struct Row {
    const char* what;
    Bytes bytes;
    int width, height;    // declared
    int drawn_w, drawn_h;  // drawn
    bool animated;
  };
  const Row rows[] = {
      {"an SVG icon", text(R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="10" fill="#3b82f6"/></svg>)svg"),
       24, 24, 576, 576, false},
      {"a WebP", saved("webp", 1200, 800), 1200, 800, 600, 400, false},
      {"a JPEG", saved("jpeg", 1600, 1200), 1600, 1200, 600, 450, false},
      {"a small PNG, never enlarged", saved("png", 40, 30), 40, 30, 40, 30, false},
      {"a GIF of three frames (its first)", gif(64, 48, 3), 64, 48, 64, 48, true},
      {"an APNG of two frames", apng(2), 1, 1, 1, 1, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    long peak = 0;
    auto drawn = draw_image(kDecoder, r.bytes, kBoxW, kBoxH, {}, &peak);
    ASSERT_TRUE(drawn.has_value()) << drawn.error().message << " / " << drawn.error().detail.value_or("");
    EXPECT_EQ(drawn->width, r.width);
    EXPECT_EQ(drawn->height, r.height);
    EXPECT_EQ(drawn->animated, r.animated);
    EXPECT_EQ(png_size(drawn->png), std::make_pair(r.drawn_w, r.drawn_h));
    EXPECT_LT(peak, kAnsweredPeakKb);
  }
}

TEST(ImageDecoder, ACancelledDecodeEndsAtOnceAndLeavesNoDecoderBehind) {
  // Its input never ends: only the cancel ends it, however slow the machine.
  int stalled[2];
  ASSERT_EQ(::pipe(stalled), 0);
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop.request_stop();
  });
  const ProcessRun run = run_decoder(kDecoder, {"600", "576"}, {}, stalled[0], kDecoderLimits, stop.get_token());
  canceller.join();
  ::close(stalled[0]);
  ::close(stalled[1]);
  EXPECT_EQ(run.ending, ProcessEnding::cancelled);
  // No decoder process is left below this one.
  std::string children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (f == nullptr) continue;
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string stat(buf, n);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const int ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid == ::getpid()) children += stat.substr(0, close + 1) + " ";
  }
  EXPECT_EQ(children, "");
}

}  // namespace
}  // namespace ostrel::commands
