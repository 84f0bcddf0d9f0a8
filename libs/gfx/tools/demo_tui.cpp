// gfx-demo --tui: a scene in the terminal through the scripted runtime. A status line
// under the scene shows the last input; with --hostile-text a line of text full of terminal
// control sequences is shown too (it must appear as plain characters).

#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "demo_tui.hpp"
#include "gfx/testing/fake_runtime.hpp"
#include "gfx/tui/tui.hpp"

namespace gfx_tool {

namespace {

using gfx::input::InputEvent;
namespace ev = gfx::input::ev;

std::string describe(const InputEvent& e) {
    if (const auto* c = e.get<ev::Char>()) {
        std::string s;
        if (c->modifiers.ctrl) s += "Ctrl+";
        if (c->modifiers.alt) s += "Alt+";
        return fmt::format("char {}U+{:04X}", s, static_cast<std::uint32_t>(c->ch));
    }
    if (const auto* k = e.get<ev::Key>()) return fmt::format("key {} {}", static_cast<int>(k->code), k->function);
    if (const auto* p = e.get<ev::Paste>()) return fmt::format("paste of {} bytes", p->text.size());
    if (const auto* m = e.get<ev::MouseDown>()) return fmt::format("mouse down {} {}", m->pos.x, m->pos.y);
    if (const auto* m = e.get<ev::MouseUp>()) return fmt::format("mouse up {} {}", m->pos.x, m->pos.y);
    if (const auto* m = e.get<ev::MouseMove>()) return fmt::format("mouse move {} {}", m->pos.x, m->pos.y);
    if (const auto* m = e.get<ev::RightClick>()) return fmt::format("right click {} {}", m->pos.x, m->pos.y);
    if (const auto* s = e.get<ev::Scroll>()) return fmt::format("scroll {} {}", s->delta.x, s->delta.y);
    return "event";
}

gfx::scene::SharedScene demo_frame(const gfx::scene::Scene& base, const std::string& status, bool hostile) {
    auto s = std::make_shared<gfx::scene::Scene>(base);
    using gfx::scene::cmd::Text;
    s->commands.emplace_back(Text{status, {1, 28}, {0.9f, 0.9f, 0.5f, 1}, 1.0f, 0, false, false, false, false});
    if (hostile) {
        // A name as it might come from someone else's library: it must not retitle the window,
        // clear the screen or hide characters.
        const std::string name = std::string("evil\x1b]0;pwned\x07name\x1b[2Jend", 26) + std::string(1, '\0') + "!";
        s->commands.emplace_back(Text{"file: " + name, {1, 29}, {1, 0.6f, 0.6f, 1}, 1.0f, 0, false, false, false,
                                      false});
    }
    return s;
}

}  // namespace

int demo_tui(gfx::scene::Scene base, const std::optional<std::string>& events_log, bool hostile) {
    std::uint64_t seen = 0;
    gfx::testing::ScriptedRuntime runtime([&](const gfx::input::FrameInput& in, std::uint64_t frame) {
        if (frame == 0)
            return gfx::testing::Step::show(demo_frame(base, "press keys, paste or click; Ctrl+C ends", hostile));
        if (in.events.empty()) return gfx::testing::Step::same();
        seen += in.events.size();
        return gfx::testing::Step::show(
            demo_frame(base, fmt::format("{} events, last: {}", seen, describe(in.events.back())), hostile));
    });
    if (events_log) runtime.log_to(*events_log);
    auto result = gfx::tui::run_in_terminal(runtime, {0, 1, {}});
    if (!result) {
        std::fprintf(stderr, "gfx-demo: terminal backend: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace gfx_tool
