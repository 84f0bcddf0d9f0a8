/*
 * Runs a character-terminal front end: it turns console input into toolkit events and repaints the
 * screen with whatever the runtime answers. Each pass of run gathers the queued events through
 * translate, asks the runtime for a scene, renders it to a grid and writes the cells that differ
 * from the grid kept from earlier passes. A pass without input still asks for a frame, so
 * time-driven changes show too. run_in_terminal puts that loop between setting up the terminal
 * session and restoring it.
 */
#include "gfx/tui/tui.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "gfx/cells/cells.hpp"

namespace gfx::tui {

namespace {

input::Modifiers modifiers(KeyMods m) { return {m.ctrl, m.alt, m.shift, m.super}; }

// Ctrl with a lower-case c ends the loop and never reaches the runtime as a character. Keys
// without text go through named, which attaches the modifiers; the function number stays 0 for all
// but the function keys.
Translation key_event(const ConsoleKey& k) {
    using input::KeyCode;
    auto named = [&](KeyCode code, std::uint8_t function = 0) -> Translation {
        return input::InputEvent{input::ev::Key{code, function, modifiers(k.mods)}};
    };
    switch (k.code) {
        case ConsoleKeyCode::Char:
            if (k.ch == U'c' && k.mods.ctrl) return EndLoop{};
            return input::InputEvent{input::ev::Char{modifiers(k.mods), k.ch}};
        case ConsoleKeyCode::Enter: return named(KeyCode::Enter);
        case ConsoleKeyCode::Tab: return named(KeyCode::Tab);
        // Back-tab is passed on as Tab with shift forced on, whether or not the console reported
        // shift, so the runtime has a single key code to handle.
        case ConsoleKeyCode::BackTab: {
            input::Modifiers m = modifiers(k.mods);
            m.shift = true;
            return input::InputEvent{input::ev::Key{KeyCode::Tab, 0, m}};
        }
        case ConsoleKeyCode::Backspace: return named(KeyCode::Backspace);
        case ConsoleKeyCode::Delete: return named(KeyCode::Delete);
        case ConsoleKeyCode::Escape: return named(KeyCode::Escape);
        case ConsoleKeyCode::Up: return named(KeyCode::Up);
        case ConsoleKeyCode::Down: return named(KeyCode::Down);
        case ConsoleKeyCode::Left: return named(KeyCode::Left);
        case ConsoleKeyCode::Right: return named(KeyCode::Right);
        case ConsoleKeyCode::Home: return named(KeyCode::Home);
        case ConsoleKeyCode::End: return named(KeyCode::End);
        case ConsoleKeyCode::PageUp: return named(KeyCode::PageUp);
        case ConsoleKeyCode::PageDown: return named(KeyCode::PageDown);
        case ConsoleKeyCode::Insert: return named(KeyCode::Insert);
        case ConsoleKeyCode::Function: return named(KeyCode::Function, k.function);
    }
    return std::monostate{};
}

// A click in column 5, row 3 becomes x = 5, y = 3.9375, which is still inside row 3.
constexpr float kClickDown = 15.0f / 16.0f;

Translation mouse_event(const ConsoleMouse& m) {
    // Near the bottom of the cell: a row laid out on a fraction of a cell (centred in an odd
    // height, a third of the way down) is drawn in the cell it starts in, and a point higher up
    // would miss it for the row above. Fifteen sixteenths take every split among up to sixteen
    // shares, and stay clear of a bottom edge that rounding left a hair short. Across, the cell's
    // left edge stays, so that a click on a character puts the caret before it.
    const scene::Vec2 pos{static_cast<float>(m.col), static_cast<float>(m.row) + kClickDown};
    // Positive values scroll right and down. The unit is lines, and the position goes along with
    // the amount.
    auto scroll = [&](float dx, float dy) -> Translation {
        return input::InputEvent{input::ev::Scroll{input::kScrollLines, pos, {dx, dy}}};
    };
    switch (m.action) {
        case MouseAction::Down:
            if (m.button == MouseButton::Left) return input::InputEvent{input::ev::MouseDown{pos}};
            if (m.button == MouseButton::Right) return input::InputEvent{input::ev::RightClick{pos}};
            return std::monostate{};
        case MouseAction::Up:
            if (m.button == MouseButton::Left) return input::InputEvent{input::ev::MouseUp{pos}};
            return std::monostate{};
        case MouseAction::Drag:
            // A drag is reported as a plain move, after the MouseDown that began it. Drags with
            // other buttons are dropped, as are their releases.
            if (m.button == MouseButton::Left) return input::InputEvent{input::ev::MouseMove{pos}};
            return std::monostate{};
        case MouseAction::Move: return input::InputEvent{input::ev::MouseMove{pos}};
        // Shift turns the vertical wheel sideways: down becomes right and up becomes left.
        case MouseAction::WheelDown: return m.mods.shift ? scroll(1, 0) : scroll(0, 1);
        case MouseAction::WheelUp: return m.mods.shift ? scroll(-1, 0) : scroll(0, -1);
        case MouseAction::WheelLeft: return scroll(-1, 0);
        case MouseAction::WheelRight: return scroll(1, 0);
    }
    return std::monostate{};
}

// Whole seconds and the remainder are converted separately and then added: 2.5 s gives 2 +
// 500000000 / 1e9 = 2.5. A negative span counts as zero.
float seconds_since(std::chrono::steady_clock::duration d) {
    using namespace std::chrono;
    if (d < steady_clock::duration::zero()) d = steady_clock::duration::zero();
    const auto secs = duration_cast<seconds>(d);
    const auto nanos = duration_cast<nanoseconds>(d - secs);
    return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

}  // namespace

// Takes the event by rvalue because pasted text is moved out of it. A monostate result means there
// is nothing to pass on, and run drops it.
Translation translate(ConsoleEvent&& event) {
    if (auto* k = std::get_if<ConsoleKey>(&event)) return key_event(*k);
    if (auto* m = std::get_if<ConsoleMouse>(&event)) return mouse_event(*m);
    if (auto* p = std::get_if<ConsolePaste>(&event))
        return input::InputEvent{input::ev::Paste{std::move(p->text)}};
    return std::monostate{};  // focus reports: the size and focus are not taken from events
}

// Returns success when Ctrl+C arrives or the runtime gives no scene, and an error text as soon as
// polling, reading, sizing, writing or flushing fails.
std::expected<void, std::string> run(input::Runtime& runtime, Console& console, Output& out,
                                     std::shared_ptr<common::Clock> clock) {
    const auto start = clock->steady_now();
    const bool colour = colour_enabled();
    // The grid the screen is taken to show. While it is empty the next pass can't skip its
    // drawing, and every cell is sent.
    std::optional<cells::CellGrid> previous;
    std::uint32_t previous_columns = 0, previous_rows = 0;
    scene::SharedScene previous_scene;
    std::vector<input::InputEvent> events;
    std::vector<std::uint8_t> changed;
    std::string bytes;

    while (true) {
        events.clear();
        while (true) {
            // Only the wait for the first usable event may block, for up to kIdlePoll. Once one is
            // in hand the timeout is zero, so the loop just drains what is already there. Events
            // that translate to nothing leave the list empty, so the wait starts again.
            auto ready = console.poll(events.empty() ? kIdlePoll : std::chrono::milliseconds(0));
            if (!ready) return std::unexpected(std::move(ready.error()));
            if (!*ready) break;
            auto event = console.read();
            if (!event) return std::unexpected(std::move(event.error()));
            Translation t = translate(std::move(*event));
            // Events gathered earlier in this pass are dropped here, without a last frame for
            // them.
            if (std::holds_alternative<EndLoop>(t)) return {};
            if (auto* e = std::get_if<input::InputEvent>(&t)) events.push_back(std::move(*e));
            // The cap keeps a flood of input from holding back the frame; the remaining events
            // wait for the next pass.
            if (events.size() >= kMaxEventsPerPass) break;
        }

        const auto size = console.size();
        if (!size) return std::unexpected(size.error());
        const std::uint32_t columns = size->columns, rows = size->rows;
        if (console.take_redraw()) previous.reset();

        input::FrameInput in;
        in.events = events;
        in.viewport = {static_cast<float>(columns), static_cast<float>(rows)};
        in.time = seconds_since(clock->steady_now() - start);
        in.windowed = false;
        in.focused = true;
        scene::SharedScene scene = runtime.frame(in);
        if (!scene) return {};

        // A change of height alone must redraw too, so rows count as well as columns.
        if (previous && previous_columns == columns && previous_rows == rows && scene == previous_scene) continue;

        cells::CellGrid grid = cells::render_cells(*scene, columns, rows);
        compare_grids(previous ? &*previous : nullptr, grid, changed);
        // write_cells emits a reset even for no cells, so an unchanged grid must not reach it.
        if (std::find(changed.begin(), changed.end(), std::uint8_t{1}) != changed.end()) {
            bytes.clear();
            write_cells(grid, changed, colour, bytes);
            if (auto w = out.write(bytes); !w) return std::unexpected(std::move(w.error()));
            if (auto f = out.flush(); !f) return std::unexpected(std::move(f.error()));
        }
        // Kept even if no cell differed, so the next pass can compare against the newest scene and
        // skip rendering.
        previous = std::move(grid);
        previous_columns = columns;
        previous_rows = rows;
        previous_scene = std::move(scene);
    }
}

std::expected<void, std::string> run_in_terminal(input::Runtime& runtime, TerminalOptions options,
                                                 std::shared_ptr<common::Clock> clock) {
    // Copied first, because options is moved into the session on the next line.
    const int in_fd = options.in_fd, out_fd = options.out_fd;
    TerminalSession session(std::move(options));
    if (auto s = session.set_up(); !s) return s;
    TerminalConsole console(in_fd, out_fd, clock);
    FdOutput out(out_fd);
    auto result = run(runtime, console, out, std::move(clock));
    // Whatever is still queued goes out before the terminal is restored.
    (void)out.flush();
    // The result is held back until the terminal is restored, so an error from the loop reaches
    // the caller with the terminal already out of its session state.
    session.restore();
    return result;
}

}  // namespace gfx::tui
