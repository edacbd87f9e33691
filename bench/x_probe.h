#pragma once

// A connection of its own to the X server: mouse input as the server gets it from a device
// (XTEST), and the pixels the screen shows. Works from any one thread, independently of the
// toolkit's connection, so it can watch a window whose own thread is busy.

#include <memory>
#include <string>

namespace bench {

struct RootRect {
    int x = 0, y = 0, width = 0, height = 0;
};

class XProbe {
public:
    /// Whether the program was built with XTEST.
    static bool supported();

    /// Opens the display named by DISPLAY; ok() tells whether that worked.
    XProbe();
    ~XProbe();
    XProbe(const XProbe &) = delete;
    XProbe &operator=(const XProbe &) = delete;
    bool ok() const;

    /// Root coordinates of a point given in a window's own coordinates.
    bool toRoot(unsigned long window, int x, int y, int &rootX, int &rootY);
    /// The first viewable top-level window whose name contains the text.
    bool findWindow(const std::string &nameContains, RootRect &out);
    void movePointer(int rootX, int rootY);
    /// Left button press and release where the pointer is, flushed to the server.
    void click();
    /// The screen's pixels in a rectangle of root coordinates; empty on failure.
    std::string grab(const RootRect &rect);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace bench
