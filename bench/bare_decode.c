/* bare_decode: the same bytes into the same box with gdk-pixbuf or librsvg alone, no limits, no
 * sandbox, every loader available; the drawn picture is written as PNG to standard output.
 *   bare_decode <box width> <box height> < image
 *   bare_decode make <webp|jpeg|png> <width> <height> <file>   writes a gradient fixture
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int box_w, box_h;

static void fit(int w, int h, int* dw, int* dh) {
  double s = (double)box_w / w;
  if ((double)box_h / h < s) s = (double)box_h / h;
  if (s > 1) s = 1;
  *dw = (int)(w * s + 0.5) > 0 ? (int)(w * s + 0.5) : 1;
  *dh = (int)(h * s + 0.5) > 0 ? (int)(h * s + 0.5) : 1;
}

static void on_size(GdkPixbufLoader* l, int w, int h, gpointer d) {
  (void)d;
  int dw, dh;
  fit(w, h, &dw, &dh);
  gdk_pixbuf_loader_set_size(l, dw, dh);
}

static int make(const char* type, int w, int h, const char* file) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* px = gdk_pixbuf_get_pixels(p);
  const int stride = gdk_pixbuf_get_rowstride(p);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      guchar* q = px + y * stride + x * 3;
      q[0] = (guchar)(x * 255 / w);
      q[1] = (guchar)(y * 255 / h);
      q[2] = (guchar)((x ^ y) & 0xff);
    }
  GError* err = NULL;
  const gboolean ok = strcmp(type, "png") == 0 ? gdk_pixbuf_save(p, file, type, &err, NULL)
                                               : gdk_pixbuf_save(p, file, type, &err, "quality", "85", NULL);
  if (!ok) fprintf(stderr, "bare_decode: %s\n", err ? err->message : "cannot save");
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "make") == 0) return make(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
  if (argc != 3) return 2;
  box_w = atoi(argv[1]);
  box_h = atoi(argv[2]);
  GByteArray* in = g_byte_array_new();
  guint8 buf[65536];
  ssize_t got;
  while ((got = read(0, buf, sizeof buf)) > 0) g_byte_array_append(in, buf, (guint)got);
  gsize i = 0;
  while (i < in->len && (in->data[i] == ' ' || in->data[i] == '\n' || in->data[i] == '\r' || in->data[i] == '\t')) ++i;
  GdkPixbuf* drawn = NULL;
  if (i < in->len && in->data[i] == '<') {
    RsvgHandle* h = rsvg_handle_new_from_data(in->data, in->len, NULL);
    if (h == NULL) return 1;
    double w = 300, hh = 150;
    rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hh);
    double s = box_w / w < box_h / hh ? box_w / w : box_h / hh;
    const int dw = (int)(w * s + 0.5), dh = (int)(hh * s + 0.5);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, dw, dh);
    cairo_t* cr = cairo_create(surface);
    RsvgRectangle vp = {0, 0, dw, dh};
    rsvg_handle_render_document(h, cr, &vp, NULL);
    cairo_destroy(cr);
    cairo_surface_write_to_png(surface, "/dev/stdout");
    return 0;
  }
  GdkPixbufLoader* l = gdk_pixbuf_loader_new();
  g_signal_connect(l, "size-prepared", G_CALLBACK(on_size), NULL);
  if (!gdk_pixbuf_loader_write(l, in->data, in->len, NULL) || !gdk_pixbuf_loader_close(l, NULL)) return 1;
  drawn = gdk_pixbuf_loader_get_pixbuf(l);
  if (drawn == NULL) return 1;
  gchar* png;
  gsize len;
  if (!gdk_pixbuf_save_to_buffer(drawn, &png, &len, "png", NULL, "compression", "3", NULL)) return 1;
  return fwrite(png, 1, len, stdout) == len ? 0 : 1;
}
