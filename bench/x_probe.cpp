/*
 * Moves and clicks the mouse and reads screen pixels over a private X connection when
 * VELMOR_BENCH_XTEST is defined; otherwise the same members are stubs that report failure or do
 * nothing. The constructor drops the connection again if the XTEST extension is absent, so ok()
 * has to be true before the calls that use the display. findWindow and toRoot yield root
 * coordinates, which movePointer and grab take.
 */
#include "x_probe.h"

#ifdef VELMOR_BENCH_XTEST

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cstring>

namespace bench {

namespace {

// A failed request (a window that went away, a rectangle off the screen) must not end the
// program, which is Xlib's default.
int ignoreError(Display *, XErrorEvent *)
{
    return 0;
}

} // namespace

struct XProbe::Impl {
    Display *display = nullptr;
};

bool XProbe::supported()
{
    return true;
}

XProbe::XProbe() : d_(std::make_unique<Impl>())
{
    // The handler is process-wide, so errors on the program's other Xlib connections are ignored
    // too.
    XSetErrorHandler(ignoreError);
    d_->display = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    if (d_->display && !XTestQueryExtension(d_->display, &event, &error, &major, &minor)) {
        XCloseDisplay(d_->display);
        d_->display = nullptr;
    }
}

XProbe::~XProbe()
{
    if (d_->display)
        XCloseDisplay(d_->display);
}

bool XProbe::ok() const
{
    return d_->display != nullptr;
}

bool XProbe::toRoot(unsigned long window, int x, int y, int &rootX, int &rootY)
{
    Window child = 0;
    return XTranslateCoordinates(d_->display, Window(window), DefaultRootWindow(d_->display), x, y,
                                 &rootX, &rootY, &child) != 0;
}

bool XProbe::findWindow(const std::string &nameContains, RootRect &out)
{
    Display *dpy = d_->display;
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &count))
        return false;
    bool found = false;
    // Direct children of the root are searched from the bottom of the stacking order up, and the
    // first match whose position can be translated ends the loop.
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(dpy, children[i], &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        char *name = nullptr;
        if (XFetchName(dpy, children[i], &name) && name) {
            if (std::strstr(name, nameContains.c_str())) {
                found = toRoot(children[i], 0, 0, out.x, out.y);
                out.width = attributes.width;
                out.height = attributes.height;
            }
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return found;
}

void XProbe::movePointer(int rootX, int rootY)
{
    XTestFakeMotionEvent(d_->display, -1, rootX, rootY, CurrentTime);
    // Waits until the server has handled the motion, so a click or grab sent next finds the
    // pointer in place; False leaves queued events alone.
    XSync(d_->display, False);
}

void XProbe::click()
{
    XTestFakeButtonEvent(d_->display, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_->display, 1, False, CurrentTime);
    XFlush(d_->display);
}

std::string XProbe::grab(const RootRect &rect)
{
    XImage *image = XGetImage(d_->display, DefaultRootWindow(d_->display), rect.x, rect.y,
                              unsigned(rect.width), unsigned(rect.height), AllPlanes, ZPixmap);
    if (!image)
        return {};
    // Rows keep their padding: a 100 by 20 rectangle at 32 bits per pixel gives 400 * 20 = 8000
    // bytes. The copy is made before XDestroyImage frees the data.
    std::string pixels(image->data, size_t(image->bytes_per_line) * size_t(image->height));
    XDestroyImage(image);
    return pixels;
}

} // namespace bench

#else

namespace bench {

struct XProbe::Impl {};

bool XProbe::supported()
{
    return false;
}
XProbe::XProbe() = default;
XProbe::~XProbe() = default;
bool XProbe::ok() const
{
    return false;
}
bool XProbe::toRoot(unsigned long, int, int, int &, int &)
{
    return false;
}
bool XProbe::findWindow(const std::string &, RootRect &)
{
    return false;
}
void XProbe::movePointer(int, int) {}
void XProbe::click() {}
std::string XProbe::grab(const RootRect &)
{
    return {};
}

} // namespace bench

#endif
