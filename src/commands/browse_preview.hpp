// Object preview: the first bytes of an object, answered as raw bytes; an image's preview drawn
// by the decoder process, answered as a small PNG.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "core/error.hpp"
#include "commands/decoder_process.hpp"
#include "decode/protocol.hpp"
#include "platform/base/limited_process.hpp"

namespace ostrel::commands {

using core::Result;

class CommandTable;

inline constexpr std::uint64_t MAX_PREVIEW_BYTES = decode::kMaxInput;
inline constexpr std::size_t kPreviewInitialCapacity = 4'194'304;

// 1 for 0, else at most 25 MiB.
std::uint64_t preview_length(std::uint64_t max_bytes);
// GetObject of bytes 0..n-1, reading no more than n bytes. An empty object answers no bytes. A
// stop ends the request or the body's read at once (the connection is closed), cancelled "The
// preview was cancelled.". A 200 (the range ignored) shorter than n is the whole object only when
// HeadObject agrees: a small XML S3 error document that it does not confirm fails as the
// downloads do, and a length other than the object's fails "The server answered with {} bytes
// but the object has {} bytes.".
Result<std::vector<std::uint8_t>> preview_with(const aws::S3Handle& handle, const std::string& bucket,
                                               const std::string& key, std::uint64_t max_bytes,
                                               std::stop_token stop = {});

// An image drawn for a preview by the decoder process: the size the image declares, whether it
// is animated (its first frame is drawn) or its data ended early (what came is drawn), and the
// picture drawn to fit the box, as a PNG checked to be exactly what the decoder writes.
struct DrawnImage {
  int width = 0;
  int height = 0;
  bool animated = false;
  bool partial = false;
  std::vector<std::uint8_t> png;
};

// The limits the decoder process runs under.
using decode::kDecoderLimits;

// The decoder program beside the running program's executable.
std::filesystem::path image_decoder_path();

// Draws `bytes` in the decoder process, under its limits, to fit a box of box_width x box_height
// device pixels. A refusal, a decoder past its CPU-time or wall bound and a decoder that crashed
// are failures whose message is the text to show; a stop ends the decoder at once (cancelled).
// A picture that is not exactly the PNG the decoder writes, of the drawn size its answer names
// within the box, is "This image could not be drawn.".
// peak_kb, when given, receives the decoder's peak resident memory (its own report when it
// answered; else its rusage, which also counts what it shared with the program before exec);
// cpu_seconds the CPU time the decoder used. `sandbox` is how it is confined (decoder_process.hpp).
Result<DrawnImage> draw_image(const std::filesystem::path& decoder, std::span<const std::uint8_t> bytes,
                              int box_width, int box_height, std::stop_token stop, long* peak_kb = nullptr,
                              double* cpu_seconds = nullptr,
                              DecoderSandbox sandbox = DecoderSandbox::namespaces_when_possible);

// The answer of preview_image: the declared width and height and the flags (1: animated, 2: drawn
// in part) as 32-bit little-endian numbers, then the PNG.
std::vector<std::uint8_t> drawn_image_answer(const DrawnImage& image);

void register_preview_commands(CommandTable& table);

}  // namespace ostrel::commands
