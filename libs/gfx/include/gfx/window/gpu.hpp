#pragma once
// The GPU presenter's RendererFactory: Vulkan through the loader opened at run time.

#include <expected>
#include <memory>
#include <string>

#include "gfx/window/platform.hpp"
#include "gfx/window/renderer.hpp"

namespace gfx::window::gpu {

// Creates the Vulkan context, pipeline and resources for the window and writes
// "gfx: renderer: gpu (vulkan)" on standard error; the failing step's text otherwise.
std::expected<std::unique_ptr<Renderer>, std::string> create(std::shared_ptr<platform::Window> window);

}  // namespace gfx::window::gpu
