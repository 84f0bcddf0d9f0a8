// gfx-demo --tui [--events-log FILE] [--hostile-text]
// Shows the demo scene through a presenter, driven by the scripted runtime; every FrameInput
// can be logged as one JSON line.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "demo_tui.hpp"

int main(int argc, char** argv) {
    bool tui = false, hostile = false;
    std::optional<std::string> events_log;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--tui") {
            tui = true;
        } else if (a == "--hostile-text") {
            hostile = true;
        } else if (a == "--events-log" && i + 1 < argc) {
            events_log = argv[++i];
        } else {
            std::fprintf(stderr, "error: unknown argument: %s\n", argv[i]);
            return 1;
        }
    }
    if (!tui) {
        std::fprintf(stderr, "usage: gfx-demo --tui [--events-log FILE] [--hostile-text]\n");
        return 1;
    }
    return gfx_tool::demo_tui(events_log, hostile);
}
