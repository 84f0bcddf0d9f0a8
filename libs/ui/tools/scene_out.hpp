#pragma once
// The last Scene of a tool run in gfx-render's scene form, for tests that render it again.

#include <filesystem>

#include "gfx/scene/scene.hpp"

namespace ui_tools {

// Writes the scene in gfx-render's form, every image as a PNG file beside it, replaced
// atomically (a reader sees the old scene or the new one, never half of one).
void write_scene(const gfx::scene::Scene& scene, const std::filesystem::path& out);

}  // namespace ui_tools
