/*
 * Turns input events and frame inputs into JSON, and answers frames from a script while recording
 * what it was handed. Each frame() call takes the next index, renders its input as one JSON line,
 * keeps that line in memory and appends it to the log file if one is open. It then asks the script
 * for a Step and turns the step's action into the returned scene. The mutex guards the index,
 * lines, events, file handle and last scene, and is released while the script runs.
 */
#include "gfx/testing/fake_runtime.hpp"

#include <encoding/utf8.hpp>

#include "json/writer.hpp"

namespace gfx::testing {

namespace {

// Indexed by the numeric value of kind(), so the order here must follow the numbering of the event
// kinds; a new kind needs its name at the matching position.
constexpr const char* kEventNames[] = {"Char",       "Key",    "Paste", "MouseDown",   "MouseUp", "MouseMove",
                                       "RightClick", "Scroll", "Pinch", "FileDropped", "SetText"};

void vec2(json::Writer& w, input::Vec2 v) {
    w.begin_array();
    w.float64(v.x);
    w.float64(v.y);
    w.end_array();
}

void modifiers(json::Writer& w, input::Modifiers m) {
    w.begin_object();
    json::write_member(w, "ctrl", m.ctrl);
    json::write_member(w, "alt", m.alt);
    json::write_member(w, "shift", m.shift);
    json::write_member(w, "logo", m.logo);
    w.end_object();
}

}  // namespace

// Emits the two common members first, then the members of whichever alternative get() finds, so at
// most one branch runs. Needs a writer positioned where a value may start, since it opens its own
// object.
void write_event(json::Writer& w, const input::InputEvent& e) {
    using namespace input::ev;
    w.begin_object();
    const auto kind = static_cast<std::uint8_t>(e.kind());
    json::write_member(w, "kind", kind);
    json::write_member(w, "name", kEventNames[kind]);
    if (auto* c = e.get<Char>()) {
        std::string s;
        // Surrogates and values above 0x10FFFF have no UTF-8 form, so they leave "ch" an empty
        // string while "code" still carries the number: 0xD800 gives "" and 55296.
        if (c->ch <= 0x10FFFF && !(c->ch >= 0xD800 && c->ch <= 0xDFFF)) encoding::utf8::append(s, c->ch);
        json::write_member(w, "ch", s);
        json::write_member(w, "code", static_cast<std::uint32_t>(c->ch));
        w.key("modifiers");
        modifiers(w, c->modifiers);
    } else if (auto* k = e.get<Key>()) {
        json::write_member(w, "code", static_cast<std::uint8_t>(k->code));
        json::write_member(w, "function", k->function);
        w.key("modifiers");
        modifiers(w, k->modifiers);
    } else if (auto* p = e.get<Paste>()) {
        json::write_member(w, "text", p->text);
    } else if (auto* d = e.get<MouseDown>()) {
        w.key("pos");
        vec2(w, d->pos);
    } else if (auto* u = e.get<MouseUp>()) {
        w.key("pos");
        vec2(w, u->pos);
    } else if (auto* m = e.get<MouseMove>()) {
        w.key("pos");
        vec2(w, m->pos);
    } else if (auto* r = e.get<RightClick>()) {
        w.key("pos");
        vec2(w, r->pos);
    } else if (auto* s = e.get<Scroll>()) {
        json::write_member(w, "unit", s->unit);
        w.key("pos");
        vec2(w, s->pos);
        w.key("delta");
        vec2(w, s->delta);
    } else if (auto* pi = e.get<Pinch>()) {
        json::write_member(w, "delta", pi->delta);
    } else if (auto* f = e.get<FileDropped>()) {
        json::write_member(w, "path", f->path);
    } else if (auto* t = e.get<SetText>()) {
        json::write_member(w, "cursor", t->cursor);
        json::write_member(w, "text", t->text);
    }
    w.end_object();
}

std::string event_json(const input::InputEvent& e) {
    std::string out;
    json::Writer w(out);
    write_event(w, e);
    return out;
}

std::string frame_input_json(const input::FrameInput& in, std::uint64_t frame) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    json::write_member(w, "frame", frame);
    json::write_member(w, "time", static_cast<double>(in.time));
    w.key("viewport");
    vec2(w, in.viewport);
    w.key("cell_px");
    vec2(w, in.cell_px);
    w.key("insets");
    w.begin_array();
    for (float f : in.insets) w.float64(f);
    w.end_array();
    json::write_member(w, "windowed", in.windowed);
    json::write_member(w, "focused", in.focused);
    // The key is written either way, as a pair or as null, so a reader of the log can count on it
    // being there.
    w.key("frame_stats");
    if (in.frame_stats) {
        w.begin_array();
        w.float64(in.frame_stats->first);
        w.float64(in.frame_stats->second);
        w.end_array();
    } else {
        w.null();
    }
    // Only whether a waker is set can be logged; the callable itself has no JSON form.
    json::write_member(w, "waker", static_cast<bool>(in.waker));
    w.key("events");
    w.begin_array();
    for (const auto& e : in.events) write_event(w, e);
    w.end_array();
    w.end_object();
    return out;
}

// Wraps the list in a script that owns it. With two steps, frames 0 and 1 use them and frame 2
// onwards gets Step::same(), which repeats the last scene.
ScriptedRuntime::ScriptedRuntime(std::vector<Step> steps)
    : script_([steps = std::move(steps)](const input::FrameInput&, std::uint64_t i) {
          return i < steps.size() ? steps[i] : Step::same();
      }) {}

ScriptedRuntime::ScriptedRuntime(Script script) : script_(std::move(script)) {}

ScriptedRuntime::~ScriptedRuntime() {
    if (file_) std::fclose(file_);
}

// Opens in append mode, so earlier lines in the file survive. A second call closes the previous
// file first; if the open fails, file_ is null and frame() records in memory only.
void ScriptedRuntime::log_to(const std::filesystem::path& file) {
    std::lock_guard lock(mu_);
    if (file_) std::fclose(file_);
    file_ = std::fopen(file.c_str(), "ab");
}

scene::SharedScene ScriptedRuntime::frame(const input::FrameInput& in) {
    std::uint64_t index;
    {
        std::lock_guard lock(mu_);
        // The first frame gets index 0, and afterwards index_ equals the number of frames started,
        // which is what frames() returns.
        index = index_++;
        std::string line = frame_input_json(in, index);
        if (file_) {
            std::fwrite(line.data(), 1, line.size(), file_);
            std::fputc('\n', file_);
            // Hands the line to the system before the script runs, so another process can read it
            // even if this frame never finishes.
            std::fflush(file_);
        }
        lines_.push_back(std::move(line));
        events_.insert(events_.end(), in.events.begin(), in.events.end());
    }
    // Called with mu_ released, so a script may itself use frames(), lines() or the other
    // accessors that lock it.
    Step step = script_(in, index);
    for (const auto& r : step.requests) in.request(r);
    std::lock_guard lock(mu_);
    switch (step.action) {
        case Step::Action::Scene:
            last_ = std::move(step.scene);
            return last_;
        case Step::Action::Same:
            return last_;
        case Step::Action::Equal:
            // The result of share() replaces last_, so a later Same step returns that one. Before
            // any scene exists, last_ stays null and null is returned.
            if (last_) last_ = last_->share();
            return last_;
        case Step::Action::Quit:
            // last_ is left alone, so last_scene() still gives the scene shown before quitting.
            return nullptr;
    }
    return last_;
}

std::uint64_t ScriptedRuntime::frames() const {
    std::lock_guard lock(mu_);
    return index_;
}

std::vector<std::string> ScriptedRuntime::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

scene::SharedScene ScriptedRuntime::last_scene() const {
    std::lock_guard lock(mu_);
    return last_;
}

std::vector<input::InputEvent> ScriptedRuntime::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

}  // namespace gfx::testing
