#pragma once
// The runtime that the window shell and the console loop drive: one call per
// frame with that frame's input. The UI runtime implements it; gfx knows nothing
// of the application behind it.

#include <memory>

#include "gfx/input/input.hpp"
#include "gfx/scene/scene.hpp"

namespace gfx::input {

class Runtime {
public:
    virtual ~Runtime() = default;
    // The frame's scene: the very same pointer as the previous call's when
    // nothing was rebuilt, null when the application asked to end. Requests are
    // queued through input.request() during the call.
    virtual scene::SharedScene frame(const FrameInput& input) = 0;
};

}  // namespace gfx::input
