// What bounds a preview's decode, and what the program accepts of the decoder's answer: camera
// photographs drawn at the box's scale in little memory, frames past the address space refused,
// inflating chunks never inflated, a cut image drawn and flagged; and a stand-in decoder whose
// answers the program checks before the page could decode them.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/browse_preview.hpp"
#include "decode/protocol.hpp"
#include "decode/image_bytes.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::commands::bounds {
namespace {

using test::image::be32;
using test::image::Bytes;
using test::image::cut;
using test::image::deflated;
using test::image::png_chunk;
using test::image::put;
using test::image::saved;

const std::filesystem::path kDecoder = OSTREL_DECODER;
constexpr int kBoxW = 600, kBoxH = 576;
const std::string kNotDrawn = "This image could not be drawn.";

struct PngForm {
  std::uint32_t width, height;
  std::uint8_t depth = 8, colour = 2, interlace = 0;
  std::size_t row_bytes = 0;       // 0: the rows the header names
  std::size_t extra_zero_rows = 0;  // rows more than the header names
  std::vector<std::pair<std::string, Bytes>> before_data = {};  // chunks between IHDR and IDAT
  bool bad_crc = false;
  Bytes after_end = {};
};

Bytes png(const PngForm& f) {
  Bytes b;
  put(b, "\x89PNG\r\n\x1a\n");
  Bytes ihdr;
  be32(ihdr, f.width);
  be32(ihdr, f.height);
  ihdr.insert(ihdr.end(), {f.depth, f.colour, 0, 0, f.interlace});
  png_chunk(b, "IHDR", ihdr);
  for (const auto& [type, data] : f.before_data) png_chunk(b, type, data);
  const std::size_t row = f.row_bytes ? f.row_bytes : 1 + std::size_t{f.width} * (f.colour == 6 ? 4 : 3) * (f.depth / 8);
  png_chunk(b, "IDAT", deflated(Bytes(row * (f.height + f.extra_zero_rows), 0)), f.bad_crc ? 1 : 0);
  png_chunk(b, "IEND");
  b.insert(b.end(), f.after_end.begin(), f.after_end.end());
  return b;
}

// Stand-in decoders: each reads its input, then answers `head` followed by `picture`. They are
// shell scripts, which the decoder's read-only view (no /bin) cannot run: they run under the
// allow-list form, where the program is executed as it is.
constexpr DecoderSandbox kStandInSandbox = DecoderSandbox::allow_list_only;

class StandIn {
 public:
  StandIn() : dir_(testing::make_temp_dir("ostrel-decoder")) {}
  ~StandIn() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path answering(const std::string& head, const Bytes& picture) {
    const auto answer = dir_ / ("answer-" + std::to_string(++n_));
    std::ofstream(answer, std::ios::binary) << head << std::string(picture.begin(), picture.end());
    const auto script = dir_ / ("decoder-" + std::to_string(n_));
    std::ofstream(script) << "#!/bin/sh\n/bin/cat >/dev/null\nexec /bin/cat '" << answer.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    return script;
  }

 private:
  std::filesystem::path dir_;
  int n_ = 0;
};

// 52 bytes of a lossy WebP that declares 16,383 x 16,383: a page that decoded it would allocate
// its frame.
Bytes webp_bomb() {
  Bytes b;
  put(b, "RIFF");
  b.insert(b.end(), {44, 0, 0, 0});
  put(b, "WEBPVP8 ");
  b.insert(b.end(), {32, 0, 0, 0, 0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0xff, 0x3f, 0xff, 0x3f});
  b.resize(52, 0);
  return b;
}

TEST(DecoderAnswer, OnlyThePngTheDecoderWritesReachesThePage) {
  StandIn stand_in;
  const Bytes picture = png({.width = 600, .height = 400});
  struct Row {
    const char* what;
    std::string head;
    Bytes picture;
    bool drawn;
  };
  const Row rows[] = {
      {"the decoder's own picture", "1000 ok 6000 4000 0 600 400\n", picture, true},
      {"an RGBA picture", "1000 ok 60 40 0 60 40\n", png({.width = 60, .height = 40, .colour = 6}), true},
      {"a 52-byte WebP bomb as the picture", "1000 ok 6000 4000 0 600 400\n", webp_bomb(), false},
      {"a PNG whose header names 20,000 x 20,000", "1000 ok 6000 4000 0 600 400\n", png({.width = 20000, .height = 20000, .row_bytes = 1}), false},
      {"a picture larger than the box, named so", "1000 ok 20000 20000 0 800 800\n", png({.width = 800, .height = 800}), false},
      {"a picture past 2 megapixels inside the box", "1000 ok 8000 8000 0 1500 1500\n", png({.width = 1500, .height = 1500}), false},
      {"a zTXt chunk", "1000 ok 6000 4000 0 600 400\n", png({.width = 600, .height = 400, .before_data = {{"zTXt", Bytes(40, 1)}}}), false},
      {"an iCCP chunk", "1000 ok 6000 4000 0 600 400\n", png({.width = 600, .height = 400, .before_data = {{"iCCP", Bytes(40, 1)}}}), false},
      {"a spoilt CRC", "1000 ok 6000 4000 0 600 400\n", png({.width = 600, .height = 400, .bad_crc = true}), false},
      {"data that inflates past its rows", "1000 ok 6000 4000 0 600 400\n", png({.width = 600, .height = 400, .extra_zero_rows = 5000}), false},
      {"data short of its rows", "1000 ok 6000 4000 0 600 400\n", png({.width = 600, .height = 400, .row_bytes = 1000}), false},
      {"bytes after IEND", "1000 ok 6000 4000 0 600 400\n", png({.width = 600, .height = 400, .after_end = Bytes(16, 0)}), false},
      {"16 bits a channel", "1000 ok 6000 4000 0 600 400\n", png({.width = 600, .height = 400, .depth = 16}), false},
      {"interlaced", "1000 ok 6000 4000 0 600 400\n", png({.width = 600, .height = 400, .interlace = 1}), false},
      {"a cut picture", "1000 ok 6000 4000 0 600 400\n", Bytes(picture.begin(), picture.end() - 20), false},
      {"a flag it never sends", "1000 ok 6000 4000 4 600 400\n", picture, false},
      {"an ok without its fields", "1000 ok\n", picture, false},
      {"a word it never sends", "1000 fine\n", {}, false},
      {"no line at all", "", {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto drawn = draw_image(stand_in.answering(r.head, r.picture), Bytes{1, 2, 3}, kBoxW, kBoxH, {}, nullptr, nullptr, kStandInSandbox);
    if (r.drawn) {
      ASSERT_TRUE(drawn.has_value()) << drawn.error().message << " / " << drawn.error().detail.value_or("");
      EXPECT_FALSE(drawn->partial);
    } else {
      ASSERT_FALSE(drawn.has_value());
      EXPECT_EQ(drawn.error().message, kNotDrawn);
    }
  }
}

TEST(DecoderAnswer, EveryWordTheDecoderSendsIsRead) {
  StandIn stand_in;
  struct Row {
    std::string head;
    std::string message;
  };
  const Row rows[] = {
      {"1000 too-large 30000 20000\n", "This image is too large to preview (30000 × 20000)."},
      {"1000 too-large-input\n", "This image is too large to preview (more than 25 MiB)."},
      {"1000 too-complex\n", "This image is too complex to draw."},
      {"1000 damaged\n", "This image could not be shown: it is damaged or in a form Ostrel cannot decode."},
      {"1000 unknown\n", "This file is not an image that Ostrel can preview."},
  };
  for (const auto& r : rows) {
    auto drawn = draw_image(stand_in.answering(r.head, {}), Bytes{1}, kBoxW, kBoxH, {}, nullptr, nullptr, kStandInSandbox);
    ASSERT_FALSE(drawn.has_value()) << r.head;
    EXPECT_EQ(drawn.error().message, r.message);
  }
  for (const auto& word : decode::kWords) EXPECT_EQ(decode::word_of(word.second), word.first) << word.second;
  // The flags of a picture drawn in part and of an animation reach the page's head.
  auto drawn = draw_image(stand_in.answering("1000 ok 60 40 3 60 40\n", png({.width = 60, .height = 40})), Bytes{1}, kBoxW, kBoxH, {}, nullptr, nullptr, kStandInSandbox);
  ASSERT_TRUE(drawn.has_value()) << drawn.error().message;
  EXPECT_TRUE(drawn->partial);
  EXPECT_TRUE(drawn->animated);
  EXPECT_EQ(drawn_image_answer(*drawn).at(8), 3);
}

TEST(DecodeBounds, PhotographsAreDrawnAtTheBoxScaleAndOtherFramesWhileTheyFit) {
  struct Row {
    const char* what;
    Bytes bytes;
    std::string refusal;  // empty: drawn
    int width, height;
    long peak_below_kb;
  };
  const Bytes jpeg24 = saved("jpeg", 6000, 4000), jpeg50 = saved("jpeg", 8660, 5773), png24 = saved("png", 6000, 4000);
  const Row rows[] = {
      // DCT scaling: an eighth of each side is decoded, not the 72 MB and 150 MB frames.
      {"a 24 MP JPEG", jpeg24, "", 6000, 4000, 48 << 10},
      {"a 50 MP JPEG", jpeg50, "", 8660, 5773, 48 << 10},
      // The whole frame of 72 MB, and no more than its copy's worth besides.
      {"a 24 MP PNG", png24, "", 6000, 4000, 160 << 10},
      {"a PNG whose frame does not fit the address space", png({.width = 12000, .height = 12000, .row_bytes = 1}),
       "This image is too large to preview (12000 × 12000).", 0, 0, 48 << 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    long peak = 0;
    auto drawn = draw_image(kDecoder, r.bytes, kBoxW, kBoxH, {}, &peak);
    std::printf("     %s: %s, decoder peak %ld MB\n", r.what, drawn ? "drawn" : drawn.error().message.c_str(), peak / 1024);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, r.peak_below_kb);
    if (r.refusal.empty()) {
      ASSERT_TRUE(drawn.has_value()) << drawn.error().message << " / " << drawn.error().detail.value_or("");
      EXPECT_EQ(drawn->width, r.width);
      EXPECT_EQ(drawn->height, r.height);
      EXPECT_FALSE(drawn->partial);
    } else {
      ASSERT_FALSE(drawn.has_value());
      EXPECT_EQ(drawn.error().message, r.refusal);
    }
  }
}

// A 1 x 1 PNG behind `chunks` compressed chunks (zTXt, iTXt, iCCP in turn) that each inflate to 8 MB.
Bytes inflating_chunks_png(int chunks) {
  const Bytes packed = deflated(Bytes(8 << 20, 'a'));
  std::vector<std::pair<std::string, Bytes>> extra;
  for (int i = 0; i < chunks; ++i) {
    Bytes d;
    static const char* const kTypes[] = {"zTXt", "iTXt", "iCCP"};
    const std::string type = kTypes[i % 3];
    put(d, type == "iCCP" ? "profile" : "Comment");
    d.push_back(0);
    if (type == "iTXt") d.insert(d.end(), {1, 0, 0, 0});  // compressed; no language, no translated keyword
    else d.push_back(0);                                   // deflate
    d.insert(d.end(), packed.begin(), packed.end());
    extra.emplace_back(type, std::move(d));
  }
  return png({.width = 1, .height = 1, .before_data = std::move(extra)});
}

TEST(DecodeBounds, InflatingChunksAreNeverInflated) {
  long peak = 0;
  double cpu = 0;
  auto drawn = draw_image(kDecoder, inflating_chunks_png(1200), kBoxW, kBoxH, {}, &peak, &cpu);
  std::printf("     1,200 inflating chunks: decoder peak %ld MB, %.2f CPU-s\n", peak / 1024, cpu);
  ASSERT_TRUE(drawn.has_value()) << drawn.error().message;
  EXPECT_EQ(drawn->width, 1);
  // Inflated, they took the decoder to its 10 s CPU bound.
  EXPECT_LT(cpu, 1.0);
  EXPECT_LT(peak, 96 << 10);
}

TEST(DecodeBounds, AnImageCutShortIsDrawnAndSaysSo) {
  const Bytes jpeg = saved("jpeg", 1600, 1200), whole_png = saved("png", 1600, 1200);
  struct Row {
    const char* what;
    Bytes bytes;
    bool drawn, partial;
  };
  const Row rows[] = {
      {"a whole JPEG", jpeg, true, false},
      {"half a JPEG", cut(jpeg, jpeg.size() / 2), true, true},
      {"a whole PNG", whole_png, true, false},
      {"half a PNG", cut(whole_png, whole_png.size() / 2), true, true},
      {"a PNG cut before its image data", cut(whole_png, 40), false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto drawn = draw_image(kDecoder, r.bytes, kBoxW, kBoxH, {});
    ASSERT_EQ(drawn.has_value(), r.drawn) << (drawn ? "drawn" : drawn.error().message);
    if (drawn) {
      EXPECT_EQ(drawn->partial, r.partial);
      EXPECT_EQ(drawn_image_answer(*drawn).at(8) & decode::kPartial, r.partial ? decode::kPartial : 0u);
    }
  }
}

}  // namespace
}  // namespace ostrel::commands::bounds
