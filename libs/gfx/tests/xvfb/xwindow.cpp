/*
 * Looks at and steers other X clients' windows over a connection of its own. A title is looked up
 * by walking the window tree, and the id found then serves to read size and pixels or to send a
 * close request. Ids go stale when a window is replaced, so a read that fails comes back empty and
 * the caller can look the title up again. The constructor must open the connection first; it also
 * sets the error handler for the whole process.
 */
#include "xwindow.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

namespace xtest {

namespace {

::Display* D(void* p) { return static_cast<::Display*>(p); }

// Prefers the UTF-8 _NET_WM_NAME and falls back to WM_NAME when that is missing or empty. The
// length 1024 counts 32-bit units, so at most 4096 bytes are read.
std::string window_name(::Display* d, Window w) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    // A missing property also returns Success, but leaves data null.
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data) {
        out.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
        if (!out.empty()) return out;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        out = name;
        XFree(name);
    }
    return out;
}

// Tests a window before its children. One that vanishes during the walk fails XQueryTree and ends
// just its own branch; the caller goes on with the next sibling.
std::optional<Window> search(::Display* d, Window w, const std::string& title) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && window_name(d, w) == title) return w;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) found = search(d, kids[i], title);
    if (kids) XFree(kids);
    return found;
}

}  // namespace

// Windows come and go while the tree is walked (the program under test makes
// short-lived windows of its own): a request on a vanished one is not fatal here.
int ignore_errors(::Display*, XErrorEvent*) { return 0; }

// A busy server (several test programs connecting at once) can refuse a connection for a moment:
// tried again for a while before the tests are told it did not open. Every call below answers
// "nothing" on a display that did not open instead of reading through a null one.
Display::Display() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!(dpy_ = XOpenDisplay(nullptr)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // With errors ignored, a query on a vanished window returns zero or null, which the calls
    // below test for.
    XSetErrorHandler(ignore_errors);
}

Display::~Display() {
    if (dpy_) XCloseDisplay(D(dpy_));
}

std::optional<unsigned long> Display::find(const std::string& title) {
    if (!dpy_) return std::nullopt;
    auto w = search(D(dpy_), DefaultRootWindow(D(dpy_)), title);
    if (!w) return std::nullopt;
    return static_cast<unsigned long>(*w);
}

std::optional<unsigned long> Display::wait_for(const std::string& title, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (auto w = find(title)) return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

std::optional<std::pair<int, int>> Display::size(unsigned long window) {
    if (!dpy_) return std::nullopt;
    XWindowAttributes a;
    if (!XGetWindowAttributes(D(dpy_), window, &a)) return std::nullopt;
    return std::pair{a.width, a.height};
}

// Width and height are set before the image is fetched, so they can hold a size although the
// result is empty: XGetImage fails if the window is unmapped or shrinks in between.
std::optional<std::vector<std::uint32_t>> Display::pixels(unsigned long window, int& width, int& height) {
    if (!dpy_) return std::nullopt;
    XWindowAttributes a;
    if (!XGetWindowAttributes(D(dpy_), window, &a)) return std::nullopt;
    width = a.width;
    height = a.height;
    XImage* img = XGetImage(D(dpy_), window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    std::vector<std::uint32_t> out(static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height));
    // XGetPixel hides the server's byte order, and the mask clears what lies above the 24 colour
    // bits. At width 200, pixel (30, 10) lands at index 2030.
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            out[static_cast<std::size_t>(y) * static_cast<std::size_t>(a.width) + static_cast<std::size_t>(x)] =
                static_cast<std::uint32_t>(XGetPixel(img, x, y) & 0xFFFFFFu);
    XDestroyImage(img);
    return out;
}

bool Display::request_close(unsigned long window) {
    if (!dpy_) return false;
    ::Display* d = D(dpy_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With no event mask the event goes to the client that created the window. True means it was
    // sent, not that the window closed.
    const bool ok = XSendEvent(d, window, False, NoEventMask, &e) != 0;
    XFlush(d);
    return ok;
}

bool Display::bind_keysyms(const std::vector<std::string>& names) {
    if (!dpy_) return false;
    ::Display* d = D(dpy_);
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(d, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(lo), hi - lo + 1, &per);
    if (!map) return false;
    std::vector<int> spare;
    // Collects keycodes with no keysym in any column, highest first. With lo = 8 and per = 7,
    // keycode 10 starts at map[14].
    for (int k = hi; k >= lo; --k) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(k - lo) * per + i] == NoSymbol;
        if (empty) spare.push_back(k);
    }
    XFree(map);
    if (spare.size() < names.size()) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        KeySym sym = XStringToKeysym(names[i].c_str());
        if (sym == NoSymbol) return false;
        // The same keysym without and with Shift, so either state types the same character.
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(d, spare[i], 2, both, 1);
    }
    // The round trip makes the server take the new mapping before the caller types.
    XSync(d, False);
    return true;
}

// Tries at least once, even with a timeout of zero. The id returned can differ from one found
// earlier, so callers go on with this one.
std::optional<unsigned long> Display::focus(const std::string& title, std::chrono::milliseconds timeout) {
    if (!dpy_) return std::nullopt;
    ::Display* d = D(dpy_);
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        if (auto w = find(title)) {
            XSetInputFocus(d, *w, RevertToParent, CurrentTime);
            // The focus request has no reply, so its effect is read back from the server.
            XSync(d, False);
            Window now = 0;
            int revert = 0;
            XGetInputFocus(d, &now, &revert);
            if (now == *w) return w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

}  // namespace xtest

