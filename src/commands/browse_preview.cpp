#include "commands/browse_preview.hpp"

#include <signal.h>

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "aws/error_document.hpp"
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
                         const s3::Failure& f, std::stop_token stop) {
  if ((f.kind != s3::FailureKind::service && f.kind != s3::FailureKind::response) || f.status != 416) return false;
  auto cr = f.headers.get("content-range");
  if (cr) return *cr == "bytes */0";
  s3::HeadObjectRequest head;
  head.bucket = bucket;
  head.key = key;
  auto h = handle.client->head_object(head, stop);
  return h && h->content_length.value_or(-1) == 0;
}

core::AppError preview_cancelled() { return new_app_error(ErrorCode::Cancelled, "The preview was cancelled."); }

// A whole answer (a 200: the range was ignored) of fewer bytes than were asked for is the object
// only when HeadObject agrees with its length: an S3 error document or a cut answer is not.
core::Status check_whole_answer(const S3Handle& handle, const std::string& bucket, const std::string& key,
                                const s3::ObjectHeaders& answer, const std::vector<std::uint8_t>& buf,
                                std::stop_token stop) {
  s3::HeadObjectRequest req;
  req.bucket = bucket;
  req.key = key;
  const auto head = handle.client->head_object(req, stop);
  if (stop.stop_requested()) return fail(preview_cancelled());
  if (aws::is_xml_type(answer.content_type) && buf.size() <= aws::kErrorDocumentBound) {
    const std::string_view doc(reinterpret_cast<const char*>(buf.data()), buf.size());
    if (auto e = aws::error_document_failure(doc, [&] { return aws::head_confirms(head, buf.size(), answer.etag); }))
      return fail(std::move(*e));
  }
  if (head && head->content_length && static_cast<std::uint64_t>(*head->content_length) != buf.size())
    return fail(new_app_error(ErrorCode::Integrity, fmt::format("The server answered with {} bytes but the object has {} bytes.",
                                                                buf.size(), *head->content_length)));
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> preview_with(const S3Handle& handle, const std::string& bucket,
                                               const std::string& key, std::uint64_t max_bytes, std::stop_token stop) {
  const std::uint64_t n = preview_length(max_bytes);
  TRY_VOID(validate_key(key));
  s3::GetObjectRequest req;
  req.bucket = bucket;
  req.key = key;
  req.range = "bytes=0-" + std::to_string(n - 1);
  auto body = handle.client->get_object(req, stop);
  if (!body) {
    if (body.error().cancelled || stop.stop_requested()) return fail(preview_cancelled());
    if (empty_object_answer(handle, bucket, key, body.error(), stop)) return std::vector<std::uint8_t>{};
    return fail(classify_sdk_error(body.error()));
  }
  std::vector<std::uint8_t> buf;
  buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kPreviewInitialCapacity)));
  while (buf.size() < n) {
    auto chunk = (*body)->next(stop);
    if (!chunk) {
      if (chunk.error().cancelled || stop.stop_requested()) return fail(preview_cancelled());
      return fail(new_app_error(ErrorCode::Network, "The download was interrupted.").with_detail(chunk.error().display()));
    }
    if (!*chunk) break;
    const std::string_view c = **chunk;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(c.size(), n - buf.size()));
    buf.insert(buf.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(take));
  }
  if ((*body)->status() == 200 && buf.size() < n) {
    const s3::ObjectHeaders answer = (*body)->headers();
    body->reset();
    TRY_VOID(check_whole_answer(handle, bucket, key, answer, buf, stop));
  }
  return buf;
}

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

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Whether `png` is exactly the picture the decoder writes (decode/protocol.hpp) of width x height:
// the signature, IHDR (8-bit RGB or RGBA, not interlaced), IDAT chunks whose data inflates to
// exactly the picture's filtered rows, an empty IEND, nothing after it, and every CRC right. So
// the page, which decodes it, is given nothing larger or other than what was checked here.
bool is_drawn_png(std::span<const std::uint8_t> png, int width, int height) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) return false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  std::uint64_t row = 0, at = 0, rows_bytes = 0;  // the filtered rows: a filter byte, then the pixels
  bool header = false, data = false, stream_end = false;
  std::uint8_t scratch[65536];
  std::size_t pos = sizeof kSignature;
  while (pos + 12 <= png.size()) {
    const std::uint32_t len = be32(png.data() + pos);
    if (len > png.size() - pos - 12) return false;
    const std::string_view type(reinterpret_cast<const char*>(png.data() + pos + 4), 4);
    const std::uint8_t* body = png.data() + pos + 8;
    if (be32(body + len) != crc32(0, png.data() + pos + 4, len + 4)) return false;
    pos += 12 + std::size_t{len};
    if (!header) {
      // IHDR: width, height, bit depth 8, colour type 2 (RGB) or 6 (RGBA), compression, filter and interlace 0.
      if (type != "IHDR" || len != 13 || be32(body) != std::uint32_t(width) || be32(body + 4) != std::uint32_t(height) ||
          body[8] != 8 || (body[9] != 2 && body[9] != 6) || body[10] != 0 || body[11] != 0 || body[12] != 0)
        return false;
      header = true;
      row = 1 + std::uint64_t(width) * (body[9] == 6 ? 4 : 3);
      rows_bytes = row * std::uint64_t(height);
    } else if (type == "IDAT") {
      if (stream_end) return false;
      data = true;
      z.next_in = const_cast<Bytef*>(body);
      z.avail_in = len;
      while (z.avail_in > 0 && !stream_end) {
        z.next_out = scratch;
        z.avail_out = sizeof scratch;
        const int r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) return false;
        const std::size_t got = sizeof scratch - z.avail_out;
        if (got > rows_bytes - std::min(rows_bytes, at)) return false;
        for (std::uint64_t i = (at + row - 1) / row * row; i < at + got; i += row)
          if (scratch[i - at] > 4) return false;  // filter types 0-4
        at += got;
        stream_end = r == Z_STREAM_END;
      }
      if (z.avail_in > 0) return false;
    } else if (type == "IEND") {
      return len == 0 && data && stream_end && at == rows_bytes && pos == png.size();
    } else {
      return false;
    }
  }
  return false;
}

// The decoder's answer line (after its peak memory) and the PNG after it, for a box of
// box_width x box_height.
Result<DrawnImage> read_answer(std::vector<std::uint8_t> out, int box_width, int box_height, long* peak_kb) {
  const auto nl = std::find(out.begin(), out.end(), std::uint8_t{'\n'});
  if (nl == out.end() || static_cast<std::size_t>(nl - out.begin()) > decode::kMaxHeadLine)
    return fail(not_drawn("the decoder gave no answer"));
  const std::string line(out.begin(), nl);
  auto w = words_of(line);
  if (w.empty() || !number(w[0])) return fail(not_drawn("the decoder answered: " + line.substr(0, 80)));
  if (peak_kb != nullptr) *peak_kb = *number(w[0]);
  w.erase(w.begin());
  const std::optional<decode::Word> word = w.empty() ? std::nullopt : decode::word_of(w[0]);
  const std::size_t fields = w.empty() ? 0 : w.size() - 1;
  using decode::Word;
  if (word == Word::ok && fields == 5) {
    auto width = number(w[1]), height = number(w[2]), flags = number(w[3]), drawn_w = number(w[4]), drawn_h = number(w[5]);
    if (!width || !height || !flags || !drawn_w || !drawn_h || (*flags & ~int(decode::kAllFlags)) != 0)
      return fail(not_drawn("the decoder answered: " + line.substr(0, 80)));
    if (*drawn_w < 1 || *drawn_h < 1 || *drawn_w > box_width || *drawn_h > box_height ||
        std::int64_t{*drawn_w} * *drawn_h > decode::kMaxDrawnPixels)
      return fail(not_drawn("the decoder's picture is not of the box's size: " + line.substr(0, 80)));
    const std::span<const std::uint8_t> png(&*nl + 1, static_cast<std::size_t>(out.end() - nl - 1));
    if (!is_drawn_png(png, *drawn_w, *drawn_h)) return fail(not_drawn("the decoder's picture is not the PNG it draws"));
    return DrawnImage{*width, *height, (*flags & decode::kAnimated) != 0, (*flags & decode::kPartial) != 0,
                      std::vector<std::uint8_t>(png.begin(), png.end())};
  }
  if (word == Word::too_large && fields == 2 && number(w[1]) && number(w[2]))
    return fail(new_app_error(ErrorCode::Unsupported,
                              "This image is too large to preview (" + std::string(w[1]) + " × " + std::string(w[2]) + ")."));
  if (word == Word::too_large_input && fields == 0)
    return fail(new_app_error(ErrorCode::Unsupported, fmt::format("This image is too large to preview (more than {} MiB).",
                                                                  decode::kMaxInput >> 20)));
  if (word == Word::too_complex && fields == 0)
    return fail(new_app_error(ErrorCode::Unsupported, "This image is too complex to draw."));
  if (word == Word::unknown && fields == 0)
    return fail(new_app_error(ErrorCode::Unsupported, "This file is not an image that Ostrel can preview."));
  if (word == Word::damaged && fields == 0)
    return fail(new_app_error(ErrorCode::InvalidFormat,
                              "This image could not be shown: it is damaged or in a form Ostrel cannot decode."));
  return fail(not_drawn("the decoder answered: " + line.substr(0, 80)));
}

}  // namespace

std::filesystem::path image_decoder_path() { return own_executable_dir() / "ostrel-decode"; }

Result<DrawnImage> draw_image(const std::filesystem::path& decoder, std::span<const std::uint8_t> bytes,
                              int box_width, int box_height, std::stop_token stop, long* peak_kb,
                              double* cpu_seconds, DecoderSandbox sandbox) {
  box_width = std::clamp(box_width, 1, decode::kMaxBox);
  box_height = std::clamp(box_height, 1, decode::kMaxBox);
  const std::vector<std::string> args{std::to_string(box_width), std::to_string(box_height)};
  ProcessRun run = run_decoder(decoder, args, bytes, -1, kDecoderLimits, stop, sandbox);
  // ru_maxrss also counts the program's own pages the child had before exec: the
  // decoder's own peak, which it reports with its answer, replaces it when it answers.
  if (peak_kb != nullptr) *peak_kb = run.peak_rss_kb;
  if (cpu_seconds != nullptr) *cpu_seconds = run.cpu_seconds;
  const bool past_cpu = run.signal == SIGXCPU ||
                        (run.signal == SIGKILL && run.cpu_seconds + 0.5 >= static_cast<double>(kDecoderLimits.cpu.count()));
  switch (run.ending) {
    case ProcessEnding::exited:
      if (run.exit_code != 0) return fail(not_drawn("the decoder ended with status " + std::to_string(run.exit_code)));
      break;
    case ProcessEnding::cancelled:
      return fail(preview_cancelled());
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
  return read_answer(std::move(run.output), box_width, box_height, peak_kb);
}

std::vector<std::uint8_t> drawn_image_answer(const DrawnImage& image) {
  std::vector<std::uint8_t> out;
  out.reserve(12 + image.png.size());
  for (std::uint32_t v : {static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height),
                          (image.animated ? decode::kAnimated : 0u) | (image.partial ? decode::kPartial : 0u)})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  out.insert(out.end(), image.png.begin(), image.png.end());
  return out;
}

namespace {

// A preview's place among the window's running previews, from its start to its end: starting it
// ends every other (one preview's download or decode runs per window), and cancel_image_preview
// or a reloaded page ends it.
class RunningPreview {
 public:
  RunningPreview(std::shared_ptr<CancelRegistry> registry, std::string id) : registry_(std::move(registry)), id_(std::move(id)) {
    if (registry_) registry_->cancel_all_and_insert(id_, token_);
  }
  ~RunningPreview() {
    if (registry_) registry_->remove_if_same(id_, token_);
  }
  RunningPreview(const RunningPreview&) = delete;
  RunningPreview& operator=(const RunningPreview&) = delete;
  const CancelToken& token() const { return token_; }

 private:
  std::shared_ptr<CancelRegistry> registry_;
  std::string id_;
  CancelToken token_;
};

}  // namespace

namespace {

struct PreviewObjectArgs {
  Uuid profile_id;
  std::string bucket;
  std::string key;
  std::uint64_t max_bytes = 0;
  std::optional<std::string> request_id;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("key", key);
    f("maxBytes", max_bytes);
    f("requestId", request_id);
  }
};

struct PreviewImageArgs {
  Uuid profile_id;
  std::string bucket;
  std::string key;
  std::string request_id;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("key", key);
    f("requestId", request_id);
    f("width", width);
    f("height", height);
  }
};

struct CancelImagePreviewArgs {
  std::string request_id;
  template <class F>
  void fields(F& f) {
    f("requestId", request_id);
  }
};

}  // namespace

void register_preview_commands(CommandTable& table) {
  // A request id, when given, makes the download one of the window's running previews.
  table.add<PreviewObjectArgs>("preview_object", "bytes",
                               [](AppState& state, const PreviewObjectArgs& a) -> CommandOutcome {
    std::optional<RunningPreview> running;
    if (a.request_id) running.emplace(state.image_previews, *a.request_id);
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, a.bucket));
    auto bytes = TRY(preview_with(handle, a.bucket, a.key, a.max_bytes,
                                  running ? running->token().stop_token() : std::stop_token{}));
    return Answer{RawBytes{std::move(bytes)}};
  });

  // An image's preview: its bytes (within the preview's byte limit) go to the decoder process and
  // only the picture it drew comes back. One runs at a time: a new request ends the one before,
  // and cancel_image_preview ends it when the page moves on.
  table.add<PreviewImageArgs>("preview_image", "bytes",
                              [](AppState& state, const PreviewImageArgs& a) -> CommandOutcome {
    const std::uint64_t width = a.width;
    const std::uint64_t height = a.height;
    const RunningPreview running(state.image_previews, a.request_id);
    const CancelToken& token = running.token();
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, a.bucket));
    auto bytes = TRY(preview_with(handle, a.bucket, a.key, MAX_PREVIEW_BYTES, token.stop_token()));
    if (token.is_cancelled()) return fail(preview_cancelled());
    auto drawn = TRY(draw_image(image_decoder_path(), bytes, static_cast<int>(std::min<std::uint64_t>(width, 8192)),
                                static_cast<int>(std::min<std::uint64_t>(height, 8192)), token.stop_token()));
    return Answer{RawBytes{drawn_image_answer(drawn)}};
  });

  table.add<CancelImagePreviewArgs>("cancel_image_preview", "null",
                                    [](AppState& state, const CancelImagePreviewArgs& a) -> CommandOutcome {
    if (state.image_previews) state.image_previews->cancel(a.request_id);
    return null_answer();
  });
}

}  // namespace ostrel::commands
