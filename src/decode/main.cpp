// ostrel-decode: draws one image for a preview. The program starts it under limits of address
// space and CPU time, writes the image's bytes to its standard input and reads one answer from
// its standard output (decode/protocol.hpp).
// Usage: ostrel-decode <box width> <box height> (device pixels; the picture fits inside the box).
//
// Raster formats go through gdk-pixbuf's loaders for PNG, JPEG, GIF, BMP, ICO, WebP and AVIF only,
// named by the bytes' signature; the declared size is read in size-prepared, before any pixel is
// allocated, and the loader is told to scale down as it decodes. What bounds an image is the frame
// its loader allocates: JPEG is decoded at the scale the box needs (its DCT scaling), the others
// at their full size while that frame fits the address-space limit. A PNG reaches its loader
// without the ancillary chunks its picture does not need (text, profiles), which are never
// inflated. SVG goes through librsvg with its own limits, drawn straight at the box's size. The
// file rules are set before anything is loaded (decode/sandbox.hpp); the input is read, the one
// loader its signature names is loaded (librsvg only for SVG), then a system-call allow list is
// in place before a byte is parsed.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "decode/protocol.hpp"
#include "decode/sandbox.hpp"

#ifdef OSTREL_DECODE_PROBE
// The build the sandbox's tests run: its attacks in place of the decoding, their answer line.
std::string probe_attacks(const std::vector<std::uint8_t>& input);
#endif

namespace {

using ostrel::decode::kDecoderLimits;
using ostrel::decode::Word;
using ostrel::decode::word_text;

using ostrel::decode::kMaxDrawnPixels;
using ostrel::decode::kMaxInput;

// What the address-space limit leaves for the frame a loader allocates: the libraries, the heap,
// the input and the drawn picture with its PNG take the rest.
constexpr std::uint64_t kFrameBytes = kDecoderLimits.address_space - (176ull << 20);

// The process's own peak resident memory (VmHWM), in kB.
long peak_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(f);
  return kb;
}

// Writes the answer line, after the decoder's peak memory.
void say(const std::string& answer_line) {
  const std::string line = std::to_string(peak_kb()) + " " + answer_line;
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t w = ::write(1, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) std::_Exit(3);
    off += static_cast<std::size_t>(w);
  }
}

[[noreturn]] void answer(Word word, const std::string& fields = {}) {
  say(std::string(word_text(word)) + (fields.empty() ? "" : " ") + fields + "\n");
  std::_Exit(0);
}

[[noreturn]] void too_large(std::int64_t width, std::int64_t height) {
  answer(Word::too_large, std::to_string(width) + " " + std::to_string(height));
}

struct Box {
  int width;
  int height;
};

// The size drawn for a source of w x h inside the box: never larger than the source.
Box fit(double w, double h, Box box) {
  const double scale = std::min({1.0, box.width / w, box.height / h});
  return {std::max(1, static_cast<int>(std::lround(w * scale))), std::max(1, static_cast<int>(std::lround(h * scale)))};
}

bool starts(const std::vector<std::uint8_t>& b, std::size_t at, std::string_view sig) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

// The loader a file's signature names; null for none of ours.
const char* raster_type(const std::vector<std::uint8_t>& b) {
  if (starts(b, 0, "\x89PNG\r\n\x1a\n")) return "png";
  if (starts(b, 0, "\xff\xd8\xff")) return "jpeg";
  if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) return "gif";
  if (starts(b, 0, "BM")) return "bmp";
  if (starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return "webp";
  if (starts(b, 4, "ftyp")) return "avif";
  if (starts(b, 0, std::string_view("\0\0\1\0", 4)) || starts(b, 0, std::string_view("\0\0\2\0", 4))) return "ico";
  return nullptr;
}

// An SVG document: markup after an optional byte-order mark and blanks.
bool looks_svg(const std::vector<std::uint8_t>& b) {
  std::size_t i = starts(b, 0, "\xef\xbb\xbf") ? 3 : 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
  return i < b.size() && b[i] == '<';
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// An APNG declares its animation (acTL) before its first image data.
bool png_animated(const std::vector<std::uint8_t>& b) {
  std::size_t pos = 8;
  while (pos + 8 <= b.size()) {
    const std::uint32_t len = be32(b, pos);
    if (starts(b, pos + 4, "acTL")) return true;
    if (starts(b, pos + 4, "IDAT")) return false;
    pos += 12 + static_cast<std::size_t>(len);
  }
  return false;
}

// A PNG with only the chunks `keep` names, each as it came; `ended` tells whether its IEND came
// whole. The rest of a file cut inside a kept chunk is kept as it is (the loader reports the cut).
template <class Keep>
std::vector<std::uint8_t> png_chunks(const std::vector<std::uint8_t>& b, Keep keep, bool* ended = nullptr) {
  std::vector<std::uint8_t> out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(8, b.size())));
  out.reserve(b.size());
  if (ended != nullptr) *ended = false;
  std::size_t pos = 8;
  while (pos + 8 <= b.size()) {
    const std::string_view type(reinterpret_cast<const char*>(b.data() + pos + 4), 4);
    const std::uint64_t end = pos + 12 + std::uint64_t{be32(b, pos)};
    if (end > b.size()) {
      if (keep(type)) out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pos), b.end());
      return out;
    }
    if (keep(type))
      out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(end));
    pos = static_cast<std::size_t>(end);
    if (type == "IEND") {
      if (ended != nullptr) *ended = true;
      return out;
    }
  }
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(std::min(pos, b.size())), b.end());
  return out;
}

// What a PNG's picture needs: its critical chunks (IHDR, PLTE, IDAT, IEND, and any other, which
// its loader refuses) and transparency (tRNS). Text, colour profiles and every other ancillary
// chunk are left out before the loader could inflate them.
bool picture_chunk(std::string_view type) { return (type[0] & 0x20) == 0 || type == "tRNS"; }

// What the answer's PNG holds (decode/protocol.hpp): the writers' own extras (sBIT, bKGD) go.
bool answer_chunk(std::string_view type) { return type == "IHDR" || type == "IDAT" || type == "IEND"; }

// What a JPEG's frame header says of its decoding: progressive (its coefficients held whole while
// it loads) and how many components; and whether its end marker follows its first scan.
struct JpegFrame {
  bool progressive = false;
  int components = 3;
  bool ended = true;
};

// The end marker after the scan that starts at `pos`: coded data never holds 0xFF 0xD9.
bool jpeg_ended(const std::vector<std::uint8_t>& b, std::size_t pos) {
  static constexpr std::uint8_t kEnd[] = {0xff, 0xd9};
  return std::search(b.begin() + static_cast<std::ptrdiff_t>(std::min(pos, b.size())), b.end(), std::begin(kEnd),
                     std::end(kEnd)) != b.end();
}

JpegFrame jpeg_frame(const std::vector<std::uint8_t>& b) {
  JpegFrame f;
  std::size_t pos = 2;
  while (pos + 4 <= b.size() && b[pos] == 0xff) {
    const std::uint8_t m = b[pos + 1];
    if (m == 0xff) {
      ++pos;
      continue;
    }
    if (m == 0x01 || (m >= 0xd0 && m <= 0xd8)) {
      pos += 2;
      continue;
    }
    if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
      f.progressive = m == 0xc2 || m == 0xc6 || m == 0xca || m == 0xce;
      if (pos + 9 < b.size()) f.components = std::max<int>(1, b[pos + 9]);
    }
    if (m == 0xda) {
      f.ended = jpeg_ended(b, pos + 2);
      return f;
    }
    pos += 2 + ((std::size_t{b[pos + 2]} << 8) | b[pos + 3]);
  }
  f.ended = false;
  return f;
}

// What the drawing of `type` needs is loaded before the filter is in place: its loader module
// and the PNG writer for a raster type, librsvg's parser, text and drawing stacks for SVG.
void load_decoder(const char* type, bool svg) {
  if (type != nullptr) {
    if (GdkPixbufLoader* l = gdk_pixbuf_loader_new_with_type(type, nullptr)) {
      gdk_pixbuf_loader_close(l, nullptr);
      g_object_unref(l);
    }
    GdkPixbuf* dot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
    gdk_pixbuf_fill(dot, 0);
    gchar* png = nullptr;
    gsize len = 0;
    if (gdk_pixbuf_save_to_buffer(dot, &png, &len, "png", nullptr, nullptr)) g_free(png);
    g_object_unref(dot);
  }
  if (!svg) return;
  static const char kSvg[] = "<svg xmlns='http://www.w3.org/2000/svg' width='1' height='1'><text>a</text></svg>";
  if (RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(kSvg), sizeof kSvg - 1, nullptr)) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    RsvgRectangle vp{0, 0, 1, 1};
    rsvg_handle_render_document(h, cr, &vp, nullptr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    g_object_unref(h);
  }
}

std::vector<std::uint8_t> read_input() {
  std::vector<std::uint8_t> in;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t got = ::read(0, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (in.size() + static_cast<std::size_t>(got) > kMaxInput) answer(Word::too_large_input);
    in.insert(in.end(), buf, buf + got);
  }
  return in;
}

struct Load {
  Box box;
  const char* type;
  JpegFrame jpeg;
  int width = 0;
  int height = 0;
  bool too_large = false;
  int rows = 0;  // how far down the loader has filled its frame
};

// The memory of the frame the loader allocates for an image of w x h drawn at `to`.
std::uint64_t frame_bytes(const Load& load, std::uint64_t w, std::uint64_t h, Box to) {
  if (std::strcmp(load.type, "jpeg") == 0) {
    // libjpeg scales by 1/2, 1/4 or 1/8 while the result still covers the drawn size.
    std::uint64_t d = 1;
    while (d < 8 && (w + 2 * d - 1) / (2 * d) >= std::uint64_t(to.width) && (h + 2 * d - 1) / (2 * d) >= std::uint64_t(to.height))
      d *= 2;
    std::uint64_t bytes = ((w + d - 1) / d) * ((h + d - 1) / d) * 4;
    if (load.jpeg.progressive) bytes += w * h * 2 * std::uint64_t(load.jpeg.components);
    return bytes;
  }
  // An animation's composed frame and the one it is composed from; WebP's lossless transforms
  // and AVIF's planes of up to 16 bits before they are converted.
  const std::uint64_t per_pixel = std::strcmp(load.type, "avif") == 0                                       ? 12
                                  : std::strcmp(load.type, "gif") == 0 || std::strcmp(load.type, "webp") == 0 ? 8
                                                                                                                : 4;
  return w * h * per_pixel;
}

// The declared size, before the loader allocates a pixel: a frame past the memory bound stops
// the load (a size of 0 ends it); otherwise the loader scales down to the box as it decodes.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* load = static_cast<Load*>(data);
  load->width = width;
  load->height = height;
  const Box to = width >= 1 && height >= 1 ? fit(width, height, load->box) : Box{1, 1};
  if (width < 1 || height < 1 || frame_bytes(*load, width, height, to) > kFrameBytes) {
    load->too_large = width >= 1 && height >= 1;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  gdk_pixbuf_loader_set_size(loader, to.width, to.height);
}

void on_area_updated(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
  auto* load = static_cast<Load*>(data);
  load->rows = std::max(load->rows, y + height);
}

[[noreturn]] void write_png_answer(int w, int h, unsigned flags, int dw, int dh, const char* png, std::size_t len) {
  say(std::string(word_text(Word::ok)) + " " + std::to_string(w) + " " + std::to_string(h) + " " +
      std::to_string(flags) + " " + std::to_string(dw) + " " + std::to_string(dh) + "\n");
  std::size_t off = 0;
  while (off < len) {
    const ssize_t wr = ::write(1, png + off, len - off);
    if (wr < 0 && errno == EINTR) continue;
    if (wr <= 0) std::_Exit(3);
    off += static_cast<std::size_t>(wr);
  }
  std::_Exit(0);
}

// The loader's failure: past the memory it could have, the image is too large.
bool out_of_memory(const GError* err) {
  return err != nullptr && err->domain == GDK_PIXBUF_ERROR && err->code == GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
}

[[noreturn]] void draw_raster(const std::vector<std::uint8_t>& file, const char* type, Box box) {
  const bool is_png = std::strcmp(type, "png") == 0, is_jpeg = std::strcmp(type, "jpeg") == 0;
  bool png_ended = true;
  const std::vector<std::uint8_t> in = is_png ? png_chunks(file, picture_chunk, &png_ended) : std::vector<std::uint8_t>{};
  const std::vector<std::uint8_t>& bytes = is_png ? in : file;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
  if (loader == nullptr) answer(Word::unknown);
  Load load{box, type, is_jpeg ? jpeg_frame(file) : JpegFrame{}};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &load);
  g_signal_connect(loader, "area-updated", G_CALLBACK(on_area_updated), &load);
  // Written in pieces, so that a refusal in size-prepared stops the load before the rest.
  constexpr std::size_t kPiece = 65536;
  bool ok = true;
  GError* err = nullptr;
  for (std::size_t off = 0; ok && off < bytes.size() && !load.too_large; off += kPiece)
    ok = gdk_pixbuf_loader_write(loader, bytes.data() + off, std::min(kPiece, bytes.size() - off), &err);
  const bool closed = gdk_pixbuf_loader_close(loader, err == nullptr ? &err : nullptr);
  if (load.too_large || (out_of_memory(err) && load.width > 0)) too_large(load.width, load.height);
  GdkPixbufAnimation* anim = gdk_pixbuf_loader_get_animation(loader);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // Data that ends early is drawn as far as it came, when any of it did. Those loaders draw a
  // PNG cut before its IEND and a JPEG cut before its end marker without a word of it.
  const bool partial = !ok || !closed || !png_ended || !load.jpeg.ended;
  if (pixbuf == nullptr || (partial && load.rows == 0)) answer(Word::damaged);
  const int pw = gdk_pixbuf_get_width(pixbuf), ph = gdk_pixbuf_get_height(pixbuf);
  // A loader that sent no size-prepared, or an animation's frame, is checked and scaled here.
  if (load.width == 0) {
    load.width = pw;
    load.height = ph;
  }
  const Box to = fit(load.width, load.height, box);
  if (frame_bytes(load, pw, ph, to) > kFrameBytes) too_large(pw, ph);
  GdkPixbuf* drawn = (pw == to.width && ph == to.height) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                          : gdk_pixbuf_scale_simple(pixbuf, to.width, to.height, GDK_INTERP_BILINEAR);
  if (drawn == nullptr) answer(Word::damaged);
  const bool animated = (anim != nullptr && !gdk_pixbuf_animation_is_static_image(anim)) || (is_png && png_animated(file));
  gchar* png = nullptr;
  gsize len = 0;
  if (!gdk_pixbuf_save_to_buffer(drawn, &png, &len, "png", nullptr, "compression", "3", nullptr)) answer(Word::damaged);
  const std::vector<std::uint8_t> written(png, png + len);
  const std::vector<std::uint8_t> out = png_chunks(written, answer_chunk);
  write_png_answer(load.width, load.height, (animated ? ostrel::decode::kAnimated : 0u) | (partial ? ostrel::decode::kPartial : 0u),
                   to.width, to.height, reinterpret_cast<const char*>(out.data()), out.size());
}

// The buffer cairo's PNG writer appends to.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::string*>(closure);
  out->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

[[noreturn]] void draw_svg(const std::vector<std::uint8_t>& in, Box box) {
  GInputStream* stream = g_memory_input_stream_new_from_data(in.data(), static_cast<gssize>(in.size()), nullptr);
  GError* err = nullptr;
  // No base file: references outside the document are not followed. librsvg's own limits (of
  // elements, of referenced elements, of nesting) stay on.
  RsvgHandle* h = rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &err);
  g_object_unref(stream);
  if (h == nullptr) {
    const bool limit = err != nullptr && std::strstr(err->message, "limit") != nullptr;
    answer(limit ? Word::too_complex : Word::damaged);
  }
  rsvg_handle_set_dpi(h, 96);
  double w = 0, hh = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hh) || !(w > 0 && hh > 0)) {
    gboolean has_w, has_h, has_vb;
    RsvgLength lw, lh;
    RsvgRectangle vb;
    rsvg_handle_get_intrinsic_dimensions(h, &has_w, &lw, &has_h, &lh, &has_vb, &vb);
    if (has_vb && vb.width > 0 && vb.height > 0) {
      w = vb.width;
      hh = vb.height;
    } else {
      w = 300;  // the size a page gives an SVG of no size
      hh = 150;
    }
  }
  // A vector picture is drawn at the box's size whatever it declares.
  const double scale = std::min(box.width / w, box.height / hh);
  const Box to{std::max(1, static_cast<int>(std::lround(w * scale))), std::max(1, static_cast<int>(std::lround(hh * scale)))};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, to.width, to.height);
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, static_cast<double>(to.width), static_cast<double>(to.height)};
  const bool drawn = rsvg_handle_render_document(h, cr, &viewport, &err);
  cairo_destroy(cr);
  if (!drawn) answer(Word::too_complex);
  std::string png;
  if (cairo_surface_write_to_png_stream(surface, append, &png) != CAIRO_STATUS_SUCCESS) answer(Word::damaged);
  const std::vector<std::uint8_t> out = png_chunks(std::vector<std::uint8_t>(png.begin(), png.end()), answer_chunk);
  write_png_answer(static_cast<int>(std::lround(w)), static_cast<int>(std::lround(hh)), 0, to.width, to.height,
                   reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: ostrel-decode <box width> <box height>\n", stderr);
    return 2;
  }
  Box box{std::atoi(argv[1]), std::atoi(argv[2])};
  if (box.width < 1 || box.height < 1 || box.width > ostrel::decode::kMaxBox || box.height > ostrel::decode::kMaxBox) return 2;
  // About 2 megapixels at most, in the box's proportions.
  if (std::int64_t{box.width} * box.height > kMaxDrawnPixels) {
    const double s = std::sqrt(static_cast<double>(kMaxDrawnPixels) / (double(box.width) * box.height));
    box = {std::max(1, static_cast<int>(box.width * s)), std::max(1, static_cast<int>(box.height * s))};
  }
  // One malloc arena and one drawing thread: the address-space limit counts every reservation.
  mallopt(M_ARENA_MAX, 1);
  setenv("RAYON_NUM_THREADS", "1", 1);
  if (!ostrel::decode::restrict_files()) return 4;
  // The input is read (not parsed) first: its signature names the one loader to load.
  const std::vector<std::uint8_t> in = read_input();
  const char* type = raster_type(in);
  const bool svg = type == nullptr && looks_svg(in);
#ifdef OSTREL_DECODE_PROBE
  load_decoder("png", true);
#else
  load_decoder(type, svg);
#endif
  if (!ostrel::decode::restrict_calls()) return 4;
#ifdef OSTREL_DECODE_PROBE
  say(probe_attacks(in));
  std::_Exit(0);
#endif
  if (type != nullptr) draw_raster(in, type, box);
  if (svg) draw_svg(in, box);
  answer(Word::unknown);
}
