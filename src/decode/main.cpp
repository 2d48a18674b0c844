// ostrel-decode: draws one image for a preview. The program starts it under limits of address
// space and CPU time, writes the image's bytes to its standard input and reads one answer from
// its standard output, after its peak resident memory in kB and a blank:
//   "ok <width> <height> <animated 0|1> <drawn width> <drawn height>\n" and the drawn PNG,
//   "too-large <width> <height>\n", "too-complex\n", "damaged\n" or "unknown\n".
// Usage: ostrel-decode <box width> <box height> (device pixels; the picture fits inside the box).
//
// Raster formats go through gdk-pixbuf's loaders for PNG, JPEG, GIF, BMP, ICO, WebP and AVIF only,
// named by the bytes' signature; the declared size is read in size-prepared, before any pixel is
// allocated, and the loader is told to scale down as it decodes. SVG goes through librsvg with
// its own limits, drawn straight at the box's size. File rules are set before anything is loaded
// (decode/sandbox.hpp); the loaders are loaded, then a system-call allow list is in place before a
// byte is read.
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

#include "decode/sandbox.hpp"

#ifdef OSTREL_DECODE_PROBE
// The build the sandbox's tests run: its attacks in place of the decoding, their answer line.
std::string probe_attacks(const std::vector<std::uint8_t>& input);
#endif

namespace {

// The largest frame decoded: 4096 x 4096 (64 MB of pixels before it is scaled down).
constexpr std::int64_t kMaxFramePixels = 16'777'216;
// The most input read: the preview's byte limit.
constexpr std::size_t kMaxInput = 26'214'400;
// The drawn picture: about 2 megapixels at most.
constexpr std::int64_t kMaxDrawnPixels = 2'097'152;

const char* const kRasterTypes[] = {"png", "jpeg", "gif", "bmp", "ico", "webp", "avif"};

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

[[noreturn]] void answer(const std::string& line) {
  say(line);
  std::_Exit(0);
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

// An APNG declares its animation (acTL) before its first image data.
bool png_animated(const std::vector<std::uint8_t>& b) {
  std::size_t pos = 8;
  while (pos + 8 <= b.size()) {
    const std::uint32_t len = (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) | (std::uint32_t{b[pos + 2]} << 8) | b[pos + 3];
    if (starts(b, pos + 4, "acTL")) return true;
    if (starts(b, pos + 4, "IDAT")) return false;
    pos += 12 + static_cast<std::size_t>(len);
  }
  return false;
}

// Every loader module and the PNG writer are loaded before the filter is in place.
void load_decoders() {
  for (const char* type : kRasterTypes) {
    if (GdkPixbufLoader* l = gdk_pixbuf_loader_new_with_type(type, nullptr)) {
      gdk_pixbuf_loader_close(l, nullptr);
      g_object_unref(l);
    }
  }
  GdkPixbuf* dot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
  gdk_pixbuf_fill(dot, 0);
  gchar* png = nullptr;
  gsize len = 0;
  if (gdk_pixbuf_save_to_buffer(dot, &png, &len, "png", nullptr, nullptr)) g_free(png);
  g_object_unref(dot);
  // librsvg's parser, text and drawing stacks, started on a document of their own.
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
    if (in.size() + static_cast<std::size_t>(got) > kMaxInput) answer("too-large-input\n");
    in.insert(in.end(), buf, buf + got);
  }
  return in;
}

struct Load {
  Box box;
  int width = 0;
  int height = 0;
  bool too_large = false;
};

// The declared size, before the loader allocates a pixel: past the bound the load stops
// (a size of 0 ends it); otherwise the loader scales down to the box as it decodes.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* load = static_cast<Load*>(data);
  load->width = width;
  load->height = height;
  if (width < 1 || height < 1 || std::int64_t{width} * height > kMaxFramePixels) {
    load->too_large = width >= 1 && height >= 1;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  const Box to = fit(width, height, load->box);
  gdk_pixbuf_loader_set_size(loader, to.width, to.height);
}

[[noreturn]] void write_png_answer(int w, int h, bool animated, int dw, int dh, const char* png, std::size_t len) {
  say("ok " + std::to_string(w) + " " + std::to_string(h) + " " + (animated ? "1" : "0") + " " + std::to_string(dw) +
      " " + std::to_string(dh) + "\n");
  std::size_t off = 0;
  while (off < len) {
    const ssize_t wr = ::write(1, png + off, len - off);
    if (wr < 0 && errno == EINTR) continue;
    if (wr <= 0) std::_Exit(3);
    off += static_cast<std::size_t>(wr);
  }
  std::_Exit(0);
}

[[noreturn]] void draw_raster(const std::vector<std::uint8_t>& in, const char* type, Box box) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
  if (loader == nullptr) answer("unknown\n");
  Load load{box};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &load);
  // Written in pieces, so that a refusal in size-prepared stops the load before the rest.
  constexpr std::size_t kPiece = 65536;
  bool ok = true;
  for (std::size_t off = 0; ok && off < in.size() && !load.too_large; off += kPiece)
    ok = gdk_pixbuf_loader_write(loader, in.data() + off, std::min(kPiece, in.size() - off), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  if (load.too_large) answer("too-large " + std::to_string(load.width) + " " + std::to_string(load.height) + "\n");
  GdkPixbufAnimation* anim = gdk_pixbuf_loader_get_animation(loader);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!ok || !closed || pixbuf == nullptr) answer("damaged\n");
  const int pw = gdk_pixbuf_get_width(pixbuf), ph = gdk_pixbuf_get_height(pixbuf);
  // A loader that sent no size-prepared, or an animation's frame, is checked and scaled here.
  if (load.width == 0) {
    load.width = pw;
    load.height = ph;
  }
  if (std::int64_t{pw} * ph > kMaxFramePixels) answer("too-large " + std::to_string(pw) + " " + std::to_string(ph) + "\n");
  const Box to = fit(load.width, load.height, box);
  GdkPixbuf* drawn = (pw == to.width && ph == to.height) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                          : gdk_pixbuf_scale_simple(pixbuf, to.width, to.height, GDK_INTERP_BILINEAR);
  if (drawn == nullptr) answer("damaged\n");
  const bool animated = (anim != nullptr && !gdk_pixbuf_animation_is_static_image(anim)) ||
                        (std::strcmp(type, "png") == 0 && png_animated(in));
  gchar* png = nullptr;
  gsize len = 0;
  if (!gdk_pixbuf_save_to_buffer(drawn, &png, &len, "png", nullptr, "compression", "3", nullptr)) answer("damaged\n");
  write_png_answer(load.width, load.height, animated, to.width, to.height, png, len);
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
    answer(limit ? "too-complex\n" : "damaged\n");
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
  if (!drawn) answer("too-complex\n");
  std::string png;
  if (cairo_surface_write_to_png_stream(surface, append, &png) != CAIRO_STATUS_SUCCESS) answer("damaged\n");
  write_png_answer(static_cast<int>(std::lround(w)), static_cast<int>(std::lround(hh)), false, to.width, to.height,
                   png.data(), png.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: ostrel-decode <box width> <box height>\n", stderr);
    return 2;
  }
  Box box{std::atoi(argv[1]), std::atoi(argv[2])};
  if (box.width < 1 || box.height < 1 || box.width > 8192 || box.height > 8192) return 2;
  // About 2 megapixels at most, in the box's proportions.
  if (std::int64_t{box.width} * box.height > kMaxDrawnPixels) {
    const double s = std::sqrt(static_cast<double>(kMaxDrawnPixels) / (double(box.width) * box.height));
    box = {std::max(1, static_cast<int>(box.width * s)), std::max(1, static_cast<int>(box.height * s))};
  }
  // One malloc arena and one drawing thread: the address-space limit counts every reservation.
  mallopt(M_ARENA_MAX, 1);
  setenv("RAYON_NUM_THREADS", "1", 1);
  if (!ostrel::decode::restrict_files()) return 4;
  load_decoders();
  if (!ostrel::decode::restrict_calls()) return 4;
  const std::vector<std::uint8_t> in = read_input();
#ifdef OSTREL_DECODE_PROBE
  answer(probe_attacks(in));
#endif
  if (const char* type = raster_type(in)) draw_raster(in, type, box);
  if (looks_svg(in)) draw_svg(in, box);
  answer("unknown\n");
}
