#include "commands/browse_preview.hpp"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "aws/errors.hpp"
#include "model/keys.hpp"
#include "commands/browse_common.hpp"
#include "commands/decoder_process.hpp"
#include "platform/base/limited_process.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/cancel_registry.hpp"

namespace ostrel::commands {

using model::validate_key;

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

using aws::classify_sdk_error;
using aws::S3Handle;


std::uint64_t preview_length(std::uint64_t max_bytes) {
  if (max_bytes == 0) return 1;
  return std::min(max_bytes, MAX_PREVIEW_BYTES);
}

namespace {

// A range request for an empty object is answered 416: with the Content-Range "bytes */0", or, by
// services that send no Content-Range, for an object whose HEAD reports no bytes. Any other 416
// stays an error.
bool empty_object_answer(const S3Handle& handle, const std::string& bucket, const std::string& key,
                         const s3::Failure& f) {
  if ((f.kind != s3::FailureKind::service && f.kind != s3::FailureKind::response) || f.status != 416) return false;
  auto cr = f.headers.get("content-range");
  if (cr) return *cr == "bytes */0";
  s3::HeadObjectRequest head;
  head.bucket = bucket;
  head.key = key;
  auto h = handle.client->head_object(head, {});
  return h && h->content_length.value_or(-1) == 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> preview_with(const S3Handle& handle, const std::string& bucket,
                                               const std::string& key, std::uint64_t max_bytes) {
  const std::uint64_t n = preview_length(max_bytes);
  TRY_VOID(validate_key(key));
  s3::GetObjectRequest req;
  req.bucket = bucket;
  req.key = key;
  req.range = "bytes=0-" + std::to_string(n - 1);
  auto body = handle.client->get_object(req, {});
  if (!body) {
    if (empty_object_answer(handle, bucket, key, body.error())) return std::vector<std::uint8_t>{};
    return fail(classify_sdk_error(body.error()));
  }
  std::vector<std::uint8_t> buf;
  buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kPreviewInitialCapacity)));
  while (buf.size() < n) {
    auto chunk = (*body)->next({});
    if (!chunk) {
      return fail(new_app_error(ErrorCode::Network, "The download was interrupted.").with_detail(chunk.error().display()));
    }
    if (!*chunk) break;
    const std::string_view c = **chunk;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(c.size(), n - buf.size()));
    buf.insert(buf.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return buf;
}

// What a 4096 x 4096 image needs several times over, and a wall bound far above the CPU bound,
// so that a busy machine slows a preview down but does not fail it. The decoder runs at a lower
// priority than the window, whose answers come first on a busy machine.
const ProcessLimits kDecoderLimits{.address_space = 512ull << 20,
                                   .cpu = std::chrono::seconds(10),
                                   .wall = std::chrono::milliseconds(60'000),
                                   .max_output = 32u << 20,
                                   .nice = 10};

namespace {

constexpr std::string_view kNotDrawn = "This image could not be drawn.";

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t j = std::min(line.find(' ', i), line.size());
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return words;
}

std::optional<int> number(std::string_view w) {
  int v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size() || v < 0) return std::nullopt;
  return v;
}

core::AppError not_drawn(std::string detail) {
  return new_app_error(ErrorCode::Io, std::string(kNotDrawn)).with_detail(std::move(detail));
}

// The decoder's answer line (after its peak memory) and the PNG after it.
Result<DrawnImage> read_answer(std::vector<std::uint8_t> out, long* peak_kb) {
  const auto nl = std::find(out.begin(), out.end(), std::uint8_t{'\n'});
  if (nl == out.end() || nl - out.begin() > 200) return fail(not_drawn("the decoder gave no answer"));
  const std::string line(out.begin(), nl);
  auto w = words_of(line);
  if (w.empty() || !number(w[0])) return fail(not_drawn("the decoder answered: " + line.substr(0, 80)));
  if (peak_kb != nullptr) *peak_kb = *number(w[0]);
  w.erase(w.begin());
  if (w.size() == 6 && w[0] == "ok") {
    auto width = number(w[1]), height = number(w[2]), drawn_w = number(w[4]), drawn_h = number(w[5]);
    if (width && height && drawn_w && drawn_h && (w[3] == "0" || w[3] == "1")) {
      DrawnImage img{*width, *height, w[3] == "1", std::vector<std::uint8_t>(nl + 1, out.end())};
      if (!img.png.empty()) return img;
    }
  }
  if (w.size() == 3 && w[0] == "too-large" && number(w[1]) && number(w[2]))
    return fail(new_app_error(ErrorCode::Unsupported,
                              "This image is too large to preview (" + std::string(w[1]) + " × " + std::string(w[2]) + ")."));
  if (w.size() == 1 && w[0] == "too-complex")
    return fail(new_app_error(ErrorCode::Unsupported, "This image is too complex to draw."));
  if (w.size() == 1 && w[0] == "unknown")
    return fail(new_app_error(ErrorCode::Unsupported, "This file is not an image that Ostrel can preview."));
  if (w.size() == 1 && w[0] == "damaged")
    return fail(new_app_error(ErrorCode::InvalidFormat,
                              "This image could not be shown: it is damaged or in a form Ostrel cannot decode."));
  return fail(not_drawn("the decoder answered: " + line.substr(0, 80)));
}

}  // namespace

std::filesystem::path image_decoder_path() { return own_executable_dir() / "ostrel-decode"; }

Result<DrawnImage> draw_image(const std::filesystem::path& decoder, std::span<const std::uint8_t> bytes,
                              int box_width, int box_height, std::stop_token stop, long* peak_kb) {
  const std::vector<std::string> args{std::to_string(std::clamp(box_width, 1, 8192)),
                                      std::to_string(std::clamp(box_height, 1, 8192))};
  ProcessRun run = run_decoder(decoder, args, bytes, -1, kDecoderLimits, stop);
  // ru_maxrss also counts the program's own pages the child had between fork and exec: the
  // decoder's own peak, which it reports with its answer, replaces it when it answers.
  if (peak_kb != nullptr) *peak_kb = run.peak_rss_kb;
  const bool past_cpu = run.signal == SIGXCPU ||
                        (run.signal == SIGKILL && run.cpu_seconds + 0.5 >= static_cast<double>(kDecoderLimits.cpu.count()));
  switch (run.ending) {
    case ProcessEnding::exited:
      if (run.exit_code != 0) return fail(not_drawn("the decoder ended with status " + std::to_string(run.exit_code)));
      break;
    case ProcessEnding::cancelled:
      return fail(new_app_error(ErrorCode::Cancelled, "The preview was cancelled."));
    case ProcessEnding::wall_killed:
      return fail(new_app_error(ErrorCode::Timeout, "This image took too long to draw."));
    case ProcessEnding::signalled:
      if (past_cpu) return fail(new_app_error(ErrorCode::Timeout, "This image took too long to draw."));
      return fail(not_drawn("the decoder was ended by signal " + std::to_string(run.signal)));
    case ProcessEnding::output_too_large:
      return fail(not_drawn("the decoder's picture was too large"));
    case ProcessEnding::not_started:
      return fail(not_drawn("the decoder could not be started: " + decoder.string()));
    case ProcessEnding::wait_failed:
      return fail(not_drawn("the decoder could not be waited for: " + std::string(std::strerror(run.error))));
  }
  return read_answer(std::move(run.output), peak_kb);
}

std::vector<std::uint8_t> drawn_image_answer(const DrawnImage& image) {
  std::vector<std::uint8_t> out;
  out.reserve(12 + image.png.size());
  for (std::uint32_t v : {static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height),
                          static_cast<std::uint32_t>(image.animated ? 1 : 0)})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  out.insert(out.end(), image.png.begin(), image.png.end());
  return out;
}

void register_preview_commands(CommandTable& table) {
  table.add("preview_object", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid profile_id = TRY(args.required<Uuid>("profileId"));
    const std::string bucket = TRY(args.required<std::string>("bucket"));
    const std::string key = TRY(args.required<std::string>("key"));
    const std::uint64_t max_bytes = TRY(args.required<std::uint64_t>("maxBytes"));
    S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
    auto bytes = TRY(preview_with(handle, bucket, key, max_bytes));
    return Answer{RawBytes{std::move(bytes)}};
  });

  // An image's preview: its bytes (within the preview's byte limit) go to the decoder process and
  // only the picture it drew comes back. One decode runs at a time: a new request ends the one
  // before, and cancel_image_preview ends it when the page moves on.
  table.add("preview_image", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid profile_id = TRY(args.required<Uuid>("profileId"));
    const std::string bucket = TRY(args.required<std::string>("bucket"));
    const std::string key = TRY(args.required<std::string>("key"));
    const std::string request_id = TRY(args.required<std::string>("requestId"));
    const std::uint64_t width = TRY(args.required<std::uint64_t>("width"));
    const std::uint64_t height = TRY(args.required<std::uint64_t>("height"));
    CancelToken token;
    auto running = state.image_previews;
    if (running) running->cancel_all_and_insert(request_id, token);
    struct Done {
      std::shared_ptr<CancelRegistry> reg;
      const std::string& id;
      const CancelToken& token;
      ~Done() {
        if (reg) reg->remove_if_same(id, token);
      }
    } done{running, request_id, token};
    S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
    auto bytes = TRY(preview_with(handle, bucket, key, MAX_PREVIEW_BYTES));
    if (token.is_cancelled()) return fail(new_app_error(ErrorCode::Cancelled, "The preview was cancelled."));
    auto drawn = TRY(draw_image(image_decoder_path(), bytes, static_cast<int>(std::min<std::uint64_t>(width, 8192)),
                                static_cast<int>(std::min<std::uint64_t>(height, 8192)), token.stop_token()));
    return Answer{RawBytes{drawn_image_answer(drawn)}};
  });

  table.add("cancel_image_preview", [](AppState& state, const Args& args) -> CommandOutcome {
    const std::string request_id = TRY(args.required<std::string>("requestId"));
    if (state.image_previews) state.image_previews->cancel(request_id);
    return null_answer();
  });
}

}  // namespace ostrel::commands
