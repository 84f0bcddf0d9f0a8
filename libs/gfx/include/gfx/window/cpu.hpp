#pragma once
// The software presenter: redraws only the damaged part of the window's pixel
// buffer with the banded renderer and shows that rectangle.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "gfx/window/damage.hpp"
#include "gfx/window/platform.hpp"
#include "gfx/window/renderer.hpp"

namespace gfx::window::cpu {

inline constexpr std::size_t kHistory = 8;

class CpuRenderer final : public Renderer {
public:
    explicit CpuRenderer(std::unique_ptr<platform::PixelSurface> surface);

    std::expected<bool, std::string> render(const scene::SharedScene& scene, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t pixel_scale) override;
    void invalidate(std::uint32_t width, std::uint32_t height) override;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> surface_size() override;
    void release() override;

    const damage::DamageHistory& history() const { return history_; }
    std::uint64_t frame_counter() const { return frame_; }
    bool has_previous() const { return previous_.scene != nullptr; }
    platform::PixelSurface& surface() { return *surface_; }

private:
    damage::DamageHistory history_;
    std::unique_ptr<platform::PixelSurface> surface_;
    damage::PreviousFrame previous_;
    std::uint64_t frame_ = 0;
    unsigned available_;  // read once: asking the system costs more than a small redraw
};

// The software RendererFactory: a pixel surface for the window, and the line
// "gfx: renderer: cpu (software raster)" on standard error.
std::expected<std::unique_ptr<Renderer>, std::string> create(std::shared_ptr<platform::Window> window);

// A scene of exactly one opaque RGBA8 Image covering the whole window at the
// window's own pixel size: copied into the buffer instead of rendered.
bool direct_present_eligible(const scene::Scene& scene, std::uint32_t width, std::uint32_t height,
                             std::uint32_t pixel_scale);

namespace surface {
struct Frame {
    const scene::Scene* scene = nullptr;
    std::uint32_t width = 0, height = 0, pixel_scale = 0;
    scene::Bounds damage;  // this frame's damage rectangle (cells)
    scene::Bounds full;    // the whole viewport (cells)
    std::uint32_t clear = 0;
    bool direct = false;
    std::uint64_t frame = 0;  // the frame counter of this present
    unsigned available = 1;   // hardware threads for the banded renderer
};
std::expected<void, std::string> present(platform::PixelSurface& s, const Frame& f,
                                         const damage::DamageHistory& history);
}  // namespace surface

}  // namespace gfx::window::cpu
