#pragma once
// The GPU presenter: one pipeline layout and descriptor set (the pipeline of each shader
// variant shares them), one frame in flight; each frame clears and redraws only what changed
// since the acquired image last showed.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gfx/window/damage.hpp"
#include "gfx/window/renderer.hpp"
#include "window/gpu/context.hpp"
#include "window/gpu/glyphs.hpp"
#include "window/gpu/renderer/frame.hpp"
#include "window/gpu/renderer/texture.hpp"
#include "window/gpu/tessellate/quads.hpp"

namespace gfx::window::gpu {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What creation may be given besides the window (tests: wrapped tables, a manual clock,
// readable textures, a smaller texture limit).
struct RendererOptions {
    context::CreateOptions context;
    Clock now;  // steady_clock::now when empty
    VkImageUsageFlags extra_image_usage = 0;
    std::uint32_t max_image_dimension = 0;  // 0: the device's
};

// Std140 uniform block of the vertex stage.
struct Ubo {
    float screen_size[2];
    float rot_a[2];
    float rot_b[2];
    float rot_t[2];
};
static_assert(sizeof(Ubo) == 32);
static_assert(offsetof(Ubo, screen_size) == 0);
static_assert(offsetof(Ubo, rot_a) == 8);
static_assert(offsetof(Ubo, rot_b) == 16);
static_assert(offsetof(Ubo, rot_t) == 24);
// The placement of a pre-transform for a W x H frame.
Ubo placement(std::uint32_t transform, float sw, float sh, float w, float h);

struct GrowBuffer {
    renderer::GpuBuffer buffer;
    VkDeviceSize capacity = 0;
    VkDeviceSize mark = 0;
};

struct GpuResources {
    GlyphAtlasState glyphs;
    renderer::texture::GpuTexture placeholder;
    renderer::GpuBuffer uniform;
    void* uniform_map = nullptr;
    GrowBuffer vertex, index;
    std::chrono::steady_clock::time_point last_trim{};
    renderer::texture::FrameTextures textures;
};

struct PixelRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
    bool operator==(const PixelRect&) const = default;
};

inline constexpr std::uint64_t kNoFrame = ~std::uint64_t{0};

class GpuRenderer final : public Renderer {
public:
    GpuRenderer() = default;
    ~GpuRenderer() override;

    std::expected<bool, std::string> render(const scene::SharedScene& scene, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t pixel_scale) override;
    void invalidate(std::uint32_t width, std::uint32_t height) override;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> surface_size() override;
    void release() override;

    // Draws the given geometry whole (tests of the shaders): clear, upload, record, present.
    std::expected<bool, std::string> draw_geometry(const scene::Rgba& clear);

    // ---- state, read by tests ----
    std::unique_ptr<context::VulkanContext> ctx;
    renderer::GpuDevice dev;
    GpuResources res;
    std::vector<VkFramebuffer> framebuffers;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;  // the general one
    // Per tessellate::Variant (the first is `pipeline`).
    std::array<VkPipeline, tessellate::kVariants> variant_pipelines{};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;  // of the render pass
    std::shared_ptr<platform::Window> window;
    damage::DamageHistory history;
    std::vector<std::uint64_t> last_frame;  // per swap-chain image
    tessellate::FrameGeometry geometry;
    std::pair<std::uint32_t, std::uint32_t> last_rebuild{0, 0};
    damage::PreviousFrame previous;
    std::uint64_t frames = 0;
    bool forced = false;
    bool surface_lost = false;
    std::uint8_t transform_checks = 0;
    bool released = false;
    Clock now;
    bool debug_startup = false;
    // Read by tests: the last frame's render rectangle and vertex count.
    PixelRect last_render_rect;
    // Read by the benchmark: where the last presented frame's time went. With
    // fence_before_present the frame fence is waited for between submission and presentation,
    // so that gpu_ms is the drawing alone and present_ms the presentation alone (a CPU driver
    // otherwise finishes the drawing inside the presentation call).
    struct FrameTimes {
        double acquire_ms = 0, prepare_ms = 0, gpu_ms = 0, present_ms = 0;
    } last_times;
    bool fence_before_present = false;
    std::uint64_t rebuilds = 0, surface_recoveries = 0;

    void write_binding(std::uint32_t binding, const renderer::texture::GpuTexture& t);

private:
    std::expected<bool, std::string> rebuild(std::uint32_t w, std::uint32_t h);
    std::expected<void, std::string> recover_surface();
    std::expected<bool, std::string> submit_frame(std::uint32_t index, const scene::Rgba& clear, PixelRect rect,
                                                  bool timing, std::vector<std::pair<const char*, double>>& steps,
                                                  std::chrono::steady_clock::time_point& mark);
    std::expected<bool, std::string> acquire(std::uint32_t& index);
    void destroy_framebuffers();
    std::chrono::steady_clock::time_point prepare_start{};
};

namespace pipeline {
// The GPU RendererFactory's body.
std::expected<std::unique_ptr<GpuRenderer>, std::string> create_renderer(std::shared_ptr<platform::Window> window,
                                                                         const RendererOptions& options = {});
std::expected<std::vector<VkFramebuffer>, std::string> create_framebuffers(const DeviceFns& dfn, VkDevice device,
                                                                           VkRenderPass pass,
                                                                           const std::vector<VkImageView>& views,
                                                                           std::uint32_t width, std::uint32_t height);
std::expected<void, std::string> create_resources(GpuRenderer& r);
}  // namespace pipeline

// Records the batches into the open render pass: viewport, pipeline, set, buffers, and one
// indexed draw per batch whose clip meets the render rectangle, scissored to both.
void record_draws(const GpuRenderer& r, VkCommandBuffer cmd, PixelRect rect,
                  const std::vector<tessellate::DrawBatch>& batches);
// The same, each batch drawn run by run with the pipeline of the run's variant (no runs:
// everything through the general pipeline).
void record_draws(const GpuRenderer& r, VkCommandBuffer cmd, PixelRect rect,
                  const std::vector<tessellate::DrawBatch>& batches, const std::vector<tessellate::DrawRun>& runs);
// The scissor of one batch clip within the render rectangle, none when empty.
std::optional<PixelRect> batch_scissor(scene::Bounds clip, PixelRect rect, std::uint32_t sw, std::uint32_t sh);
// The render rectangle of a frame on an image last drawn by frame `last` (kNoFrame: never):
// this frame's damage with everything the image missed, whole when the history no longer
// reaches back that far or the swap chain is rotated.
PixelRect redraw_rect(const damage::DamageHistory& history, std::uint64_t last, scene::Bounds frame,
                      scene::Bounds full, std::uint32_t q, std::uint32_t sw, std::uint32_t sh, bool identity);
// The pixel render rectangle of a redraw region in cells.
PixelRect render_rect(scene::Bounds region, bool full, std::uint32_t q, std::uint32_t sw, std::uint32_t sh);
std::expected<void, std::string> upload_geometry(GpuRenderer& r);
void trim_geometry(tessellate::FrameGeometry& g, std::chrono::steady_clock::time_point now);
// Joined "name 1.2ms" texts of the timed steps.
std::string format_steps(const std::vector<std::pair<const char*, double>>& steps);

}  // namespace gfx::window::gpu
