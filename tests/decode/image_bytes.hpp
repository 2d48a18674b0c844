// Image files built byte by byte, and plain ones saved by gdk-pixbuf, for the decoder tests.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zlib.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::test::image {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void be32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void le16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(Bytes& b, std::uint32_t v) {
  le16(b, v);
  le16(b, v >> 16);
}

inline Bytes deflated(const Bytes& raw) {
  uLongf n = compressBound(raw.size());
  Bytes out(n);
  compress2(out.data(), &n, raw.data(), raw.size(), 9);
  out.resize(n);
  return out;
}

// One PNG chunk; a crc_delta other than 0 spoils its CRC.
inline void png_chunk(Bytes& b, std::string_view type, const Bytes& data = {}, std::uint32_t crc_delta = 0) {
  be32(b, static_cast<std::uint32_t>(data.size()));
  Bytes head;
  put(head, type);
  head.insert(head.end(), data.begin(), data.end());
  b.insert(b.end(), head.begin(), head.end());
  be32(b, static_cast<std::uint32_t>(crc32(0, head.data(), static_cast<uInt>(head.size()))) + crc_delta);
}

inline Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// A picture saved by gdk-pixbuf's own writer for `type`: a gradient of w x h.
inline Bytes saved(const char* type, int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* px = gdk_pixbuf_get_pixels(p);
  const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(p));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      guchar* q = px + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 3;
      q[0] = static_cast<guchar>(x);
      q[1] = static_cast<guchar>(y);
      q[2] = 128;
    }
  gchar* buf = nullptr;
  gsize len = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buf, &len, type, nullptr, nullptr)) << type;
  Bytes out(buf, buf + len);
  g_free(buf);
  g_object_unref(p);
  return out;
}

}  // namespace ostrel::test::image
