#pragma once
// Scene files of gfx-render:
// {"clear":[r,g,b,a],"commands":[{"kind":"Rect","rect":[x,y,w,h],"colour":[r,g,b,a],"radius":0}, ...]}
// Paths are SVG path data strings, images PNG files relative to the scene file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "gfx/scene/scene.hpp"

namespace gfx_tool {

std::expected<gfx::scene::Scene, std::string> scene_from_json(std::string_view text,
                                                               const std::filesystem::path& base_dir);
// A scene using all thirteen command kinds, for a 640 x 480 frame at zoom 4.
gfx::scene::Scene demo_scene();

}  // namespace gfx_tool
