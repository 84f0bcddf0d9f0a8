#pragma once
// The presenter interface the window shell draws through, and its factory.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gfx/scene/scene.hpp"
#include "gfx/window/platform.hpp"

namespace gfx::window {

class Renderer {
public:
    virtual ~Renderer() = default;
    // Presented (true) or nothing changed (false), or an error text.
    virtual std::expected<bool, std::string> render(const scene::SharedScene& scene, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t pixel_scale) = 0;
    // The window was resized: the next frame is drawn whole.
    virtual void invalidate(std::uint32_t width, std::uint32_t height) = 0;
    // The size the surface prefers, overriding the window's for a frame.
    virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> surface_size() = 0;
    virtual void release() = 0;
};

using RendererFactory =
    std::function<std::expected<std::unique_ptr<Renderer>, std::string>(std::shared_ptr<platform::Window>)>;

}  // namespace gfx::window
