/*
 * Draws the caret over a copy of a base scene and drives that from a per-frame script. The
 * script's state is shared with the returned lambda, so it outlives the call that made it.
 */
#include "demo_window.hpp"

#include <cmath>
#include <memory>
#include <optional>

namespace gfx_tool {

using gfx::input::WindowRequest;
using gfx::testing::Step;

gfx::scene::Bounds caret_rect() { return {2, 27, 0.25f, 1}; }

gfx::scene::SharedScene with_caret(const gfx::scene::Scene& base, bool on) {
    auto s = std::make_shared<gfx::scene::Scene>(base);
    if (on) s->fill_rect(caret_rect(), {1, 1, 1, 1});
    return s;
}

gfx::testing::Script blinking_caret(gfx::scene::Scene base) {
    struct State {
        gfx::scene::Scene base;
        std::optional<bool> shown;
    };
    auto st = std::make_shared<State>(State{std::move(base), std::nullopt});
    return [st](const gfx::input::FrameInput& in, std::uint64_t) {
        // At 1.2 s the period is 2, an even one, so the caret is on and the wake is due at 1.5 s.
        const double period = std::floor(static_cast<double>(in.time) / kBlinkSeconds);
        const bool on = std::fmod(period, 2.0) == 0.0;
        std::vector<WindowRequest> reqs{WindowRequest::cursor(gfx::input::kCursorText),
                                        WindowRequest::wake_at(static_cast<float>((period + 1) * kBlinkSeconds))};
        // An empty shown equals neither phase, so the first call shows a scene.
        if (st->shown == on) return Step::same(std::move(reqs));
        st->shown = on;
        return Step::show(with_caret(st->base, on), std::move(reqs));
    };
}

}  // namespace gfx_tool
