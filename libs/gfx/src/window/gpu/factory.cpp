/*
 * Builds a renderer for a shared window through the pipeline's factory and hands it out under the
 * public Renderer type.
 */
#include "gfx/window/gpu.hpp"

#include "window/gpu/renderer/gpu.hpp"

namespace gfx::window::gpu {

std::expected<std::unique_ptr<Renderer>, std::string> create(std::shared_ptr<platform::Window> window) {
    auto r = pipeline::create_renderer(std::move(window));
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<Renderer>(std::move(*r));
}

}  // namespace gfx::window::gpu
