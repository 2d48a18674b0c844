// bench/damage: prints every rectangle drawn on the X display's root window, one line each: ms
// since the start, x, y, width, height. Run beside the program under the same virtual display
// to see what a change in the page repaints.
//   gcc -O2 -o damage bench/damage.c -lXdamage -lX11
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <stdio.h>
#include <sys/time.h>
static double now_ms(void) { struct timeval t; gettimeofday(&t, 0); return t.tv_sec * 1e3 + t.tv_usec / 1e3; }
int main(void) {
  Display* d = XOpenDisplay(0);
  if (!d) return 1;
  int ev, err;
  if (!XDamageQueryExtension(d, &ev, &err)) return 2;
  Window root = DefaultRootWindow(d);
  XDamageCreate(d, root, XDamageReportRawRectangles);
  double t0 = now_ms();
  setvbuf(stdout, 0, _IOLBF, 0);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ev + XDamageNotify) {
      XDamageNotifyEvent* n = (XDamageNotifyEvent*)&e;
      printf("%.0f %d %d %d %d\n", now_ms() - t0, n->area.x, n->area.y, n->area.width, n->area.height);
    }
  }
}
