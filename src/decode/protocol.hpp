// The image decoder's protocol, shared by ostrel-decode and the program that runs it.
//
// The program starts `ostrel-decode <box width> <box height>` (device pixels, 1..kMaxBox; the
// picture fits inside the box, at most kMaxDrawnPixels) under kDecoderLimits, writes at most
// kMaxInput bytes of the image to its standard input and reads one answer from its standard
// output: a head line of at most kMaxHeadLine bytes, "<peak kB> <word> <fields>\n", where the
// peak is the decoder's own peak resident memory:
//   ok <width> <height> <flags> <drawn width> <drawn height>   then the drawn PNG
//   too-large <width> <height>                                  the frame does not fit the limits
//   too-large-input                                             more than kMaxInput bytes
//   too-complex | damaged | unknown
// The drawn PNG holds exactly: the signature, IHDR (the drawn size, 8-bit RGB or RGBA, not
// interlaced), one or more IDAT chunks and an empty IEND, nothing after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/base/limited_process.hpp"

namespace ostrel::decode {

enum class Word { ok, too_large, too_large_input, too_complex, damaged, unknown };

inline constexpr std::array<std::pair<Word, std::string_view>, 6> kWords{{
    {Word::ok, "ok"},
    {Word::too_large, "too-large"},
    {Word::too_large_input, "too-large-input"},
    {Word::too_complex, "too-complex"},
    {Word::damaged, "damaged"},
    {Word::unknown, "unknown"},
}};

constexpr std::string_view word_text(Word w) {
  for (const auto& [word, text] : kWords)
    if (word == w) return text;
  return {};
}

constexpr std::optional<Word> word_of(std::string_view text) {
  for (const auto& [word, t] : kWords)
    if (t == text) return word;
  return std::nullopt;
}

// The flags of an ok answer.
inline constexpr unsigned kAnimated = 1;  // an animation: its first frame is drawn
inline constexpr unsigned kPartial = 2;   // the data ended early: what arrived is drawn
inline constexpr unsigned kAllFlags = kAnimated | kPartial;

// The most input read: the preview's byte limit.
inline constexpr std::size_t kMaxInput = 26'214'400;
// The largest box side and the most pixels drawn (about 2 megapixels).
inline constexpr int kMaxBox = 8192;
inline constexpr std::int64_t kMaxDrawnPixels = 2'097'152;
inline constexpr std::size_t kMaxHeadLine = 200;

// Address space for the largest frame a loader allocates and its scaled copy; CPU time as the
// bound of work, and a wall bound far above it, so that a busy machine slows a preview down but
// does not fail it. The decoder runs at a lower priority than the window.
inline constexpr ProcessLimits kDecoderLimits{.address_space = 512ull << 20,
                                              .cpu = std::chrono::seconds(10),
                                              .wall = std::chrono::milliseconds(60'000),
                                              .max_output = 32u << 20,
                                              .nice = 10};

}  // namespace ostrel::decode
