#pragma once
// A small Xlib helper for the tests on Xvfb: finds a top-level window by its
// title, reads its pixels back and asks it to close like a window manager would.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xtest {

class Display {
public:
    Display();  // $DISPLAY; ok() tells whether it opened
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    bool ok() const { return dpy_ != nullptr; }

    // The first window (depth-first from the root) whose WM_NAME or _NET_WM_NAME
    // equals the title and that is mapped.
    std::optional<unsigned long> find(const std::string& title);
    std::optional<unsigned long> wait_for(const std::string& title, std::chrono::milliseconds timeout);
    // Inner size in pixels.
    std::optional<std::pair<int, int>> size(unsigned long window);
    // The window's pixels as 0x00RRGGBB words, row by row.
    std::optional<std::vector<std::uint32_t>> pixels(unsigned long window, int& width, int& height);
    // WM_PROTOCOLS / WM_DELETE_WINDOW, as a window manager sends it.
    bool request_close(unsigned long window);
    // Gives the keyboard focus to the mapped window of that title and waits until the server has
    // it there, looking the window up again on each try: while a program starts, its window can be
    // replaced or briefly unmapped, where a single focus request fails.
    std::optional<unsigned long> focus(const std::string& title, std::chrono::milliseconds timeout);
    // Puts each named keysym ("eacute") on a spare keycode for good. xdotool otherwise maps a
    // scratch keycode per character and maps it back at once; a busy client that looks the
    // keycode up after that gets nothing, so typed text other than the keymap's comes out short.
    bool bind_keysyms(const std::vector<std::string>& names);

private:
    void* dpy_ = nullptr;
};

}  // namespace xtest
