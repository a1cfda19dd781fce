#!/usr/bin/env python3
"""Lists the windows on the X display ($DISPLAY) that are on the screen
(mapped and viewable) and have a title: one line each, "0xID WxH+X+Y TITLE".
Talks to the display through libX11 itself, so that no X client tools are
needed beside the ones that come with Xvfb and ImageMagick.

    x-windows.py [TEXT]

With TEXT, only the windows whose title contains it; exits 1 when there is
none (2 when the display cannot be opened).
"""
import ctypes
import ctypes.util
import sys

IS_VIEWABLE = 2  # map_state of a mapped window whose ancestors are mapped


class WindowAttributes(ctypes.Structure):
    # The layout of Xlib's XWindowAttributes.
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int),
        ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong),
        ("window_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


def main():
    text = sys.argv[1] if len(sys.argv) > 1 else None
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(WindowAttributes)]
    x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    # A window that goes away while it is looked at is an error to ignore.
    handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
    x.XSetErrorHandler(handler)

    display = x.XOpenDisplay(None)
    if not display:
        print("x-windows: cannot open the display", file=sys.stderr)
        return 2
    root = x.XDefaultRootWindow(display)
    found = []

    def visit(window, depth):
        attributes = WindowAttributes()
        if window != root:
            if not x.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
                return
            if attributes.map_state != IS_VIEWABLE:
                return
            name = ctypes.c_char_p()
            if x.XFetchName(display, window, ctypes.byref(name)) and name.value is not None:
                title = name.value.decode("latin-1")
                x.XFree(name)
                if text is None or text in title:
                    ax, ay, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
                    x.XTranslateCoordinates(display, window, root, 0, 0, ctypes.byref(ax), ctypes.byref(ay),
                                            ctypes.byref(child))
                    found.append("0x%x %dx%d+%d+%d %s" % (window, attributes.width, attributes.height,
                                                          ax.value, ay.value, title))
        if depth > 4:
            return
        root_return, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x.XQueryTree(display, window, ctypes.byref(root_return), ctypes.byref(parent),
                            ctypes.byref(children), ctypes.byref(count)):
            return
        windows = [children[i] for i in range(count.value)]
        if children:
            x.XFree(children)
        for child in windows:
            visit(child, depth + 1)

    visit(root, 0)
    x.XCloseDisplay(display)
    for line in found:
        print(line)
    return 0 if found or text is None else 1


if __name__ == "__main__":
    sys.exit(main())
