#pragma once
// A scripted runtime for driving the window shell and the console loop without
// the UI: each frame answers a new scene, the same pointer again, an equal copy,
// or quit, optionally with window requests, and every FrameInput it receives is
// logged as one JSON line.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gfx/input/input.hpp"
#include "gfx/input/runtime.hpp"
#include "gfx/scene/scene.hpp"

namespace json {
class Writer;
}

namespace gfx::testing {

// What one frame answers.
struct Step {
    enum class Action : std::uint8_t {
        Scene,  // `scene` (a new snapshot)
        Same,   // the previous frame's pointer again (nothing rebuilt)
        Equal,  // a fresh copy equal to the previous scene
        Quit,   // null: the application asked to end
    };
    Action action = Action::Same;
    scene::SharedScene scene;
    std::vector<input::WindowRequest> requests;  // queued through FrameInput::request

    static Step show(scene::SharedScene s, std::vector<input::WindowRequest> r = {}) {
        return {Action::Scene, std::move(s), std::move(r)};
    }
    static Step same(std::vector<input::WindowRequest> r = {}) { return {Action::Same, nullptr, std::move(r)}; }
    static Step equal(std::vector<input::WindowRequest> r = {}) { return {Action::Equal, nullptr, std::move(r)}; }
    static Step quit(std::vector<input::WindowRequest> r = {}) { return {Action::Quit, nullptr, std::move(r)}; }
};

// Chooses the step of frame `index` (0 for the first frame) from its input.
using Script = std::function<Step(const input::FrameInput& in, std::uint64_t index)>;

class ScriptedRuntime final : public input::Runtime {
public:
    // Plays `steps` in order; after the last one every frame answers Same.
    explicit ScriptedRuntime(std::vector<Step> steps);
    explicit ScriptedRuntime(Script script);

    // Also appends each logged line to this file (flushed per line).
    void log_to(const std::filesystem::path& file);

    scene::SharedScene frame(const input::FrameInput& in) override;

    std::uint64_t frames() const;
    std::vector<std::string> lines() const;  // every FrameInput so far, one JSON text each
    scene::SharedScene last_scene() const;
    // Every event received so far, in order.
    std::vector<input::InputEvent> events() const;

private:
    Script script_;
    mutable std::mutex mu_;
    std::uint64_t index_ = 0;
    scene::SharedScene last_;
    std::vector<std::string> lines_;
    std::vector<input::InputEvent> events_;
    std::FILE* file_ = nullptr;

public:
    ~ScriptedRuntime() override;
    ScriptedRuntime(const ScriptedRuntime&) = delete;
    ScriptedRuntime& operator=(const ScriptedRuntime&) = delete;
};

// JSON forms: {"kind":0,"name":"Char","ch":"a","code":97,"modifiers":{...}}, ...
void write_event(json::Writer& w, const input::InputEvent& e);
std::string event_json(const input::InputEvent& e);
// {"frame":N,"time":..,"viewport":[x,y],"cell_px":[x,y],"insets":[l,t,r,b],"windowed":b,
//  "focused":b,"frame_stats":[work,interval]|null,"waker":b,"events":[...]}
std::string frame_input_json(const input::FrameInput& in, std::uint64_t frame);

}  // namespace gfx::testing
