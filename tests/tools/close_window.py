#!/usr/bin/env python3
"""Asks the X11 windows titled TITLE to close, as a window manager's close button does: a
WM_DELETE_WINDOW client message (the window may refuse). Uses libX11 only (through ctypes).

    close_window.py TITLE        exit status 0 when at least one window was asked, else 1
"""

import ctypes
import sys

xlib = ctypes.CDLL("libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", Window),
        ("message_type", Atom),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = Window
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XInternAtom.restype = Atom
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                            ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
xlib.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
xlib.XFree.argtypes = [ctypes.c_void_p]
xlib.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

CLIENT_MESSAGE = 33


def windows_titled(dpy, root, title):
    found = []
    todo = [root]
    while todo:
        w = todo.pop()
        name = ctypes.c_char_p()
        if xlib.XFetchName(dpy, w, ctypes.byref(name)) and name.value is not None:
            if name.value.decode("utf-8", "replace") == title:
                found.append(w)
            xlib.XFree(name)
        root_ret, parent_ret = Window(), Window()
        children = ctypes.POINTER(Window)()
        n = ctypes.c_uint()
        if xlib.XQueryTree(dpy, w, ctypes.byref(root_ret), ctypes.byref(parent_ret), ctypes.byref(children),
                           ctypes.byref(n)):
            todo.extend(children[i] for i in range(n.value))
            if children:
                xlib.XFree(children)
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    dpy = xlib.XOpenDisplay(None)
    if not dpy:
        print("close_window: no X display", file=sys.stderr)
        return 1
    try:
        protocols = xlib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        delete = xlib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        targets = windows_titled(dpy, xlib.XDefaultRootWindow(dpy), sys.argv[1])
        for w in targets:
            ev = XEvent()
            ev.xclient.type = CLIENT_MESSAGE
            ev.xclient.window = w
            ev.xclient.message_type = protocols
            ev.xclient.format = 32
            ev.xclient.data[0] = delete
            ev.xclient.data[1] = 0  # CurrentTime
            xlib.XSendEvent(dpy, w, 0, 0, ctypes.byref(ev))
        xlib.XFlush(dpy)
        return 0 if targets else 1
    finally:
        xlib.XCloseDisplay(dpy)


if __name__ == "__main__":
    sys.exit(main())
