/*
 * Draws scenes into a Vulkan swap chain and redraws only what each image is missing. render is the
 * main path: it recovers a lost surface, skips unchanged scenes, rebuilds the swap chain when
 * forced, acquires an image, refreshes glyphs, textures and geometry, then submits and presents.
 * The flags forced and surface_lost carry trouble from one step to the next call. There is a
 * single frame fence, and acquire waits for it, so buffers, textures and descriptors may be
 * changed only after acquire. history and last_frame together tell how far behind each swap chain
 * image is.
 */
#include "window/gpu/renderer/gpu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "gfx/numeric.hpp"

namespace gfx::window::gpu {

using namespace std::chrono_literals;
using damage::Damage;
using scene::Bounds;

namespace {

constexpr std::uint32_t kRotated = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR | VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR;

std::uint64_t pow2_at_least(std::uint64_t v) { return v <= 1 ? 1 : std::bit_ceil(v); }

// Clamps to 0..limit before the cast, because converting a double that does not fit the integer
// type is undefined. The fraction is cut off, so callers apply floor or ceil first.
std::int64_t clamp_px(double v, std::uint32_t limit) {
    if (!(v > 0)) return 0;  // negative and NaN
    if (v >= static_cast<double>(limit)) return limit;
    return static_cast<std::int64_t>(v);
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// After the swap chain size come the images of the x and y axes and an offset, which turn frame
// pixels into swap chain pixels. With a 90 degree transform an 800 x 600 frame fills a 600 x 800
// swap chain: (x, y) goes to (y, 800 - x), so (0, 0) lands on (0, 800) and (800, 0) on (0, 0).
// Transforms other than the three rotations keep the plain placement.
Ubo placement(std::uint32_t transform, float sw, float sh, float w, float h) {
    Ubo u{{sw, sh}, {1, 0}, {0, 1}, {0, 0}};
    if (transform & VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR) {
        u = {{sw, sh}, {0, -1}, {1, 0}, {0, w}};
    } else if (transform & VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR) {
        u = {{sw, sh}, {-1, 0}, {0, -1}, {w, h}};
    } else if (transform & VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR) {
        u = {{sw, sh}, {0, 1}, {-1, 0}, {h, 0}};
    }
    return u;
}

// Turns a region in cells into pixels, a cell being 2q wide and 4q high. Near edges round down and
// far edges round up, so partly covered pixels are included: with q = 4, x = 1.3 and w = 2 span
// 10.4 to 26.4 and give pixels 10 to 27, a width of 17.
PixelRect render_rect(Bounds region, bool full, std::uint32_t q, std::uint32_t sw, std::uint32_t sh) {
    if (full) return {0, 0, sw, sh};
    const double cw = 2.0 * q, ch = 4.0 * q;
    const auto x0 = clamp_px(std::floor(static_cast<double>(region.x) * cw), sw);
    const auto x1 = clamp_px(std::ceil((static_cast<double>(region.x) + region.w) * cw), sw);
    const auto y0 = clamp_px(std::floor(static_cast<double>(region.y) * ch), sh);
    const auto y1 = clamp_px(std::ceil((static_cast<double>(region.y) + region.h) * ch), sh);
    PixelRect r{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                static_cast<std::uint32_t>(std::max<std::int64_t>(x1 - x0, 0)),
                static_cast<std::uint32_t>(std::max<std::int64_t>(y1 - y0, 0))};
    // A region that clamps to nothing still gives one pixel, because a Vulkan render area may not
    // have a zero size.
    if (r.w == 0) r.w = 1;
    if (r.h == 0) r.h = 1;
    return r;
}

PixelRect redraw_rect(const damage::DamageHistory& history, std::uint64_t last, Bounds frame, Bounds full,
                      std::uint32_t q, std::uint32_t sw, std::uint32_t sh, bool identity) {
    // What this image missed since it last showed the screen, with this frame's change.
    Bounds region = full;
    // Whole is the starting assumption. Only a None or Rect result for an image with known
    // contents narrows it, so an image marked kNoFrame is redrawn completely.
    bool whole = true;
    if (last != kNoFrame) {
        // The history does not hold the current frame yet, as render adds it after the submit.
        // That is why frame is joined in here, even when the image missed nothing else.
        const Damage acc = damage::accumulate(history, last);
        if (acc.kind == Damage::Kind::None) {
            region = frame;
            whole = false;
        } else if (acc.kind == Damage::Kind::Rect) {
            region = damage::unite(frame, acc.rect);
            whole = false;
        }
    }
    if (!whole && region == full) whole = true;
    // The region is in frame coordinates, which match the swap chain's pixels only without a
    // pre-transform. A rotated image is therefore redrawn whole.
    if (!identity) whole = true;
    return render_rect(region, whole, q, sw, sh);
}

// Cuts a batch's clip, given in pixels, down to the render rectangle. Nothing left over gives
// nullopt, which tells record_draws to skip the batch.
std::optional<PixelRect> batch_scissor(Bounds clip, PixelRect rect, std::uint32_t sw, std::uint32_t sh) {
    auto axis = [](float pos, float size, std::uint32_t limit, std::int64_t& a, std::int64_t& b) {
        a = clamp_px(std::floor(static_cast<double>(pos)), limit);
        // The extent is measured from the clamped start, so a clip that begins off screen loses
        // the hidden part: position -5 with size 20 gives 0 to 15, not 0 to 20. A position of 10.5
        // with size 20 gives 10 to 31.
        const double far = std::ceil(static_cast<double>(pos) + size) - static_cast<double>(a);
        // Compared as a double before the cast, so a NaN becomes 0 and a huge clip becomes the
        // limit.
        const std::int64_t ext = far > 0 ? (far >= limit ? limit : static_cast<std::int64_t>(far)) : 0;
        b = a + std::min<std::int64_t>(limit - a, ext);
    };
    std::int64_t x0, x1, y0, y1;
    axis(clip.x, clip.w, sw, x0, x1);
    axis(clip.y, clip.h, sh, y0, y1);
    x0 = std::max<std::int64_t>(x0, rect.x);
    y0 = std::max<std::int64_t>(y0, rect.y);
    x1 = std::min<std::int64_t>(x1, std::int64_t{rect.x} + rect.w);
    y1 = std::min<std::int64_t>(y1, std::int64_t{rect.y} + rect.h);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return PixelRect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
                     static_cast<std::uint32_t>(y1 - y0)};
}

// Without runs each batch is drawn in one piece with the general pipeline.
void record_draws(const GpuRenderer& r, VkCommandBuffer cmd, PixelRect rect,
                  const std::vector<tessellate::DrawBatch>& batches) {
    record_draws(r, cmd, rect, batches, {});
}

// Must be called inside the render pass. Batches carry the clips and runs carry the pipeline
// variants; both are ranges of the same index buffer, and each draw covers the overlap of one
// batch with one run. Both lists must be in ascending index order, because the run cursor only
// moves forward.
void record_draws(const GpuRenderer& r, VkCommandBuffer cmd, PixelRect rect,
                  const std::vector<tessellate::DrawBatch>& batches, const std::vector<tessellate::DrawRun>& runs) {
    const auto& f = r.ctx->dfn;
    const std::uint32_t sw = r.ctx->swapchain.width, sh = r.ctx->swapchain.height;
    // The viewport spans the whole swap chain even for a partial redraw, so the geometry keeps its
    // position and only the scissor limits what is written.
    const VkViewport vp{0, 0, static_cast<float>(sw), static_cast<float>(sh), 0, 1};
    f.vkCmdSetViewport(cmd, 0, 1, &vp);
    f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline);
    VkPipeline bound = r.pipeline;
    std::size_t run = 0;
    f.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline_layout, 0, 1, &r.set, 0, nullptr);
    const VkRect2D whole{{rect.x, rect.y}, {rect.w, rect.h}};
    f.vkCmdSetScissor(cmd, 0, 1, &whole);
    const VkDeviceSize zero = 0;
    f.vkCmdBindVertexBuffers(cmd, 0, 1, &r.res.vertex.buffer.buffer, &zero);
    f.vkCmdBindIndexBuffer(cmd, r.res.index.buffer.buffer, 0, VK_INDEX_TYPE_UINT32);
    for (const auto& b : batches) {
        if (b.index_count == 0) continue;
        const auto s = batch_scissor(b.clip, rect, sw, sh);
        if (!s) continue;
        const VkRect2D sc{{s->x, s->y}, {s->w, s->h}};
        f.vkCmdSetScissor(cmd, 0, 1, &sc);
        if (runs.empty()) {
            f.vkCmdDrawIndexed(cmd, b.index_count, 1, b.first_index, 0, 0);
            continue;
        }
        // Runs that end before this batch are passed for good; a run reaching beyond it must stay
        // for the next one. With batches 0..90 and 90..120 and runs 0..60 and 60..120, the first
        // batch draws 0..60 and 60..90, and the second draws 90..120 from the same second run.
        const std::uint32_t end = b.first_index + b.index_count;
        while (run < runs.size() && runs[run].first_index + runs[run].index_count <= b.first_index) ++run;
        // A separate counter walks the overlapping runs, so that the cursor still points at a run
        // shared with the next batch.
        for (std::size_t k = run; k < runs.size() && runs[k].first_index < end; ++k) {
            const std::uint32_t from = std::max(runs[k].first_index, b.first_index);
            const std::uint32_t to = std::min(runs[k].first_index + runs[k].index_count, end);
            if (from >= to) continue;
            const VkPipeline p = r.variant_pipelines[static_cast<std::size_t>(runs[k].variant)];
            // A variant without a pipeline of its own falls back to the general one. Comparing
            // with bound avoids binding the same pipeline again between neighbouring runs.
            const VkPipeline use = p ? p : r.pipeline;
            if (use != bound) {
                f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, use);
                bound = use;
            }
            f.vkCmdDrawIndexed(cmd, to - from, 1, from, 0, 0);
        }
    }
}

// Copies the frame's vertices and indices into the GPU buffers, resizing these when needed. It
// replaces and overwrites buffers the last submitted frame read from, so it must run after acquire
// has waited for the fence and before the new draws are recorded.
std::expected<void, std::string> upload_geometry(GpuRenderer& r) {
    auto& res = r.res;
    const auto& dev = r.dev;
    const VkDeviceSize V = r.geometry.vertices.size() * sizeof(tessellate::QuadVertex);
    const VkDeviceSize I = r.geometry.indices.size() * sizeof(std::uint32_t);
    // The mark is the largest size since the last trim, including this frame, so a shrink cannot
    // go below what this frame needs.
    res.vertex.mark = std::max(res.vertex.mark, V);
    res.index.mark = std::max(res.index.mark, I);
    // The old contents are not carried over, since the full geometry is written below anyway.
    // Capacity drops to 0 before the new buffer is created, so after a failure the next frame with
    // data allocates again instead of writing to a buffer that is gone.
    auto replace = [&](GrowBuffer& b, VkDeviceSize size, VkBufferUsageFlags usage) -> std::expected<void, std::string> {
        renderer::destroy_buffer(dev, b.buffer);
        b.capacity = 0;
        auto nb = renderer::create_buffer(dev, size, usage);
        if (!nb) return std::unexpected(nb.error());
        b.buffer = *nb;
        b.capacity = size;
        return {};
    };
    const auto now = r.now();
    if (now - res.last_trim >= 10s) {
        auto shrink = [&](GrowBuffer& b, VkDeviceSize floor, VkBufferUsageFlags usage) -> std::expected<void, std::string> {
            const VkDeviceSize target = std::max<VkDeviceSize>(pow2_at_least(b.mark), floor);
            // Shrinks only a buffer at least four times its mark, so that sizes near a power of
            // two do not cause repeated reallocation. At a capacity of 1048576, a mark of 100000
            // shrinks it to 131072, while a mark of 300000 keeps it because 1200000 is more than
            // the capacity.
            if (target < b.capacity && b.capacity >= 4 * b.mark) return replace(b, target, usage);
            return {};
        };
        if (auto s = shrink(res.vertex, 65536, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT); !s) return s;
        if (auto s = shrink(res.index, 131072, VK_BUFFER_USAGE_INDEX_BUFFER_BIT); !s) return s;
        // A new ten second window starts with this frame's sizes; otherwise one old peak would
        // hold the buffers large forever.
        res.vertex.mark = V;
        res.index.mark = I;
        res.last_trim = now;
    }
    // Growth goes to the next power of two, with a floor: 70000 bytes get 131072, and anything up
    // to 65536 gets 65536. Small increases from frame to frame then rarely need a new buffer.
    if (res.vertex.capacity < V)
        if (auto s = replace(res.vertex, std::max<VkDeviceSize>(pow2_at_least(V), 65536),
                             VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
            !s)
            return s;
    if (res.index.capacity < I)
        if (auto s = replace(res.index, std::max<VkDeviceSize>(pow2_at_least(I), 131072),
                             VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
            !s)
            return s;
    const auto& f = *dev.dfn;
    // Mapping zero bytes is not allowed in Vulkan, and an empty frame may have no buffer at all.
    if (V > 0) {
        void* p = nullptr;
        if (auto m = f.vkMapMemory(dev.device, res.vertex.buffer.memory, 0, V, 0, &p); m != VK_SUCCESS)
            return std::unexpected(vk_error("Failed to map vertex memory: ", m));
        std::memcpy(p, r.geometry.vertices.data(), V);
        f.vkUnmapMemory(dev.device, res.vertex.buffer.memory);
    }
    if (I > 0) {
        void* p = nullptr;
        if (auto m = f.vkMapMemory(dev.device, res.index.buffer.memory, 0, I, 0, &p); m != VK_SUCCESS)
            return std::unexpected(vk_error("Failed to map index memory: ", m));
        std::memcpy(p, r.geometry.indices.data(), I);
        f.vkUnmapMemory(dev.device, res.index.buffer.memory);
    }
    return {};
}

// Gives back CPU memory after a peak, by the same ten second marks as the GPU buffers. render
// calls it between the upload and the recording, so batches must keep their contents here. The
// first call has no last_trim and goes straight on to the trimming.
void trim_geometry(tessellate::FrameGeometry& g, std::chrono::steady_clock::time_point now) {
    const std::size_t lens[5] = {g.vertices.size(), g.indices.size(), g.batches.size(), g.clip_stack.size(),
                                 g.scratch.size()};
    for (int i = 0; i < 5; ++i) g.marks[i] = std::max(g.marks[i], lens[i]);
    if (g.last_trim && now - *g.last_trim < 10s) return;
    auto shrink = [](auto& v, std::size_t mark) {
        if (v.capacity() <= 4 * std::max<std::size_t>(mark, 1)) return;
        std::remove_reference_t<decltype(v)> n;
        // Reserving before assign fixes the capacity at the rounded size: with a mark of 1000, a
        // vector with capacity 8192 comes down to 1024.
        n.reserve(std::max<std::size_t>(v.size(), pow2_at_least(mark)));
        n.assign(v.begin(), v.end());
        v.swap(n);
    };
    shrink(g.vertices, g.marks[0]);
    shrink(g.indices, g.marks[1]);
    shrink(g.batches, g.marks[2]);
    shrink(g.clip_stack, g.marks[3]);
    // Scratch contents are dropped rather than copied, which is why its mark is read again below
    // instead of taken from lens.
    if (g.scratch.capacity() > 4 * std::max<std::size_t>(g.marks[4], 1)) scene::resolve::Polylines().swap(g.scratch);
    for (int i = 0; i < 5; ++i) g.marks[i] = lens[i];
    g.marks[4] = g.scratch.size();
    g.last_trim = now;
}

// Joins the steps into one line, such as "acquire 1.2ms, record 0.3ms"; an empty list gives an
// empty string.
std::string format_steps(const std::vector<std::pair<const char*, double>>& steps) {
    std::string out;
    for (const auto& [name, v] : steps) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} {:.1f}ms", name, static_cast<float>(v));
    }
    return out;
}

GpuRenderer::~GpuRenderer() {
    // release needs the device, so it has to run before the context is let go.
    if (!released) release();
    ctx.reset();
}

void GpuRenderer::destroy_framebuffers() {
    if (!ctx) return;
    for (auto fb : framebuffers) ctx->dfn.vkDestroyFramebuffer(ctx->device, fb, nullptr);
    framebuffers.clear();
}

// Can be called more than once: the flag is set before any work, and the destructor checks it as
// well. The context itself stays alive, but render and surface_size refuse to work from here on.
void GpuRenderer::release() {
    if (released || !ctx) {
        released = true;
        return;
    }
    released = true;
    const auto& f = ctx->dfn;
    const VkDevice d = ctx->device;
    // Everything below may still be in use by the last submitted frame, so the device has to be
    // idle before the first object is destroyed.
    f.vkDeviceWaitIdle(d);
    if (dev.dfn) {
        renderer::texture::release_frame_textures(res.textures, dev);
        renderer::destroy_buffer(dev, res.vertex.buffer);
        renderer::destroy_buffer(dev, res.index.buffer);
        if (res.uniform_map) f.vkUnmapMemory(d, res.uniform.memory);
        res.uniform_map = nullptr;
        renderer::destroy_buffer(dev, res.uniform);
        renderer::texture::destroy_texture(dev, res.glyphs.texture);
        renderer::texture::destroy_texture(dev, res.placeholder);
    }
    destroy_framebuffers();
    // Starts at 1, so slot 0 is not freed by this loop. It must not hold a pipeline that needs
    // freeing on its own; the general pipeline is destroyed separately below.
    for (std::size_t i = 1; i < variant_pipelines.size(); ++i)
        if (variant_pipelines[i]) f.vkDestroyPipeline(d, variant_pipelines[i], nullptr);
    variant_pipelines = {};
    if (pipeline) f.vkDestroyPipeline(d, pipeline, nullptr);
    if (pipeline_layout) f.vkDestroyPipelineLayout(d, pipeline_layout, nullptr);
    if (set_layout) f.vkDestroyDescriptorSetLayout(d, set_layout, nullptr);
    if (pool) f.vkDestroyDescriptorPool(d, pool, nullptr);
    if (render_pass) f.vkDestroyRenderPass(d, render_pass, nullptr);
    pipeline = VK_NULL_HANDLE;
    pipeline_layout = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
    pool = VK_NULL_HANDLE;
    // The set is not freed by itself, because destroying its pool has already freed it.
    set = VK_NULL_HANDLE;
    render_pass = VK_NULL_HANDLE;
    previous = {};
}

// The size arguments are ignored, as render gets the size itself. Clearing previous takes away
// what the next scene would be compared with, so even an identical scene is drawn again after the
// rebuild.
void GpuRenderer::invalidate(std::uint32_t, std::uint32_t) {
    forced = true;
    previous = {};
    transform_checks = 0;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> GpuRenderer::surface_size() {
    if (surface_lost || released || !ctx || !ctx->surface) return std::nullopt;
    VkSurfaceCapabilitiesKHR caps{};
    if (ctx->sfn.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(ctx->physical_device, ctx->surface, &caps) != VK_SUCCESS)
        return std::nullopt;
    const auto e = caps.currentExtent;
    // In Vulkan a width of 0xFFFFFFFF means that the swap chain decides the size, so the surface
    // has none to report. A zero size has no use either.
    if (e.width == 0 || e.width == 0xFFFFFFFFu || e.height == 0) return std::nullopt;
    // Under a quarter turn the surface's sides are swapped relative to the frame: an extent of
    // 1080 x 2400 is reported as 2400 x 1080.
    if (ctx->swapchain.transform & kRotated) return std::pair{e.height, e.width};
    return std::pair{e.width, e.height};
}

// Everything down to the surface goes; a new surface is made from the window. The swap
// chain and what hangs on it follow through the rebuild of the same frame.
std::expected<void, std::string> GpuRenderer::recover_surface() {
    auto& c = *ctx;
    // The old frame may still be using the objects destroyed below. They then go in order of
    // dependence: framebuffers, image views, swap chain and last the surface, which must outlive
    // its swap chain.
    if (auto r = c.dfn.vkDeviceWaitIdle(c.device); r != VK_SUCCESS)
        return std::unexpected(vk_error("Failed waiting for device idle: ", r));
    destroy_framebuffers();
    for (auto v : c.image_views) c.dfn.vkDestroyImageView(c.device, v, nullptr);
    c.image_views.clear();
    if (c.swapchain.swapchain) c.scfn.vkDestroySwapchainKHR(c.device, c.swapchain.swapchain, nullptr);
    c.swapchain = {};
    c.swapchain_retired = false;
    for (auto s : c.render_finished) c.dfn.vkDestroySemaphore(c.device, s, nullptr);
    c.render_finished.clear();
    c.primed.clear();
    last_frame.clear();
    if (c.surface) c.sfn.vkDestroySurfaceKHR(c.instance, c.surface, nullptr);
    c.surface = VK_NULL_HANDLE;
    auto s = window->create_vulkan_surface(static_cast<void*>(c.instance));
    if (!s) return std::unexpected(s.error());
    c.surface = reinterpret_cast<VkSurfaceKHR>(*s);
    VkBool32 ok = VK_FALSE;
    // Device and queue are kept, so the new surface is usable only if this same queue family can
    // present to it.
    if (auto r = c.sfn.vkGetPhysicalDeviceSurfaceSupportKHR(c.physical_device, c.queue_family, c.surface, &ok);
        r != VK_SUCCESS)
        return std::unexpected(vk_error("Failed to get surface support: ", r));
    if (!ok) return std::unexpected(std::string("the queue family cannot present to the new surface"));
    ++surface_recoveries;
    return {};
}

// Rebuilds the swap chain and framebuffers at (w, h). False: not now (no size yet, or the
// surface went away); forced stays set.
std::expected<bool, std::string> GpuRenderer::rebuild(std::uint32_t w, std::uint32_t h) {
    // Noted before any early return. render compares against it, so a surface that cannot provide
    // the requested size does not cause a rebuild on every frame.
    last_rebuild = {w, h};
    transform_checks = 0;
    if (w == 0 || h == 0) return false;
    auto& c = *ctx;
    VkSurfaceCapabilitiesKHR caps{};
    if (c.sfn.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c.physical_device, c.surface, &caps) == VK_SUCCESS) {
        // A zero extent (a minimised window) is not a valid swap chain: wait for a size.
        const auto e = context::choose_extent(caps, context::choose_pre_transform(caps), w, h);
        if (e.width == 0 || e.height == 0) return false;
    }
    auto fail = [&](const std::string& e) -> std::expected<bool, std::string> {
        // Errors arrive as text, so a lost surface is recognised by its name within the message.
        // Rewording those messages would turn a recoverable loss into a hard error.
        if (e.find("SURFACE_LOST") != std::string::npos) {
            surface_lost = true;
            return false;
        }
        return std::unexpected(e);
    };
    if (auto r = context::recreate_swapchain(c, w, h); !r) return fail(r.error());
    // The render pass was made for one format, and framebuffers of another would not be compatible
    // with it.
    if (c.swapchain.format != static_cast<std::uint32_t>(format))
        return std::unexpected(fmt::format("Failed to create swapchain: format {} differs from the render pass's {}",
                                           c.swapchain.format, static_cast<std::uint32_t>(format)));
    destroy_framebuffers();
    auto fbs = pipeline::create_framebuffers(c.dfn, c.device, render_pass, c.image_views, c.swapchain.width,
                                             c.swapchain.height);
    if (!fbs) return fail(fbs.error());
    framebuffers = std::move(*fbs);
    // The recorded damage describes images that no longer exist. With last_frame at kNoFrame, each
    // new image is drawn completely on its first use.
    history.clear();
    last_frame.assign(framebuffers.size(), kNoFrame);
    // Every image is new: the next frame is drawn whole.
    previous = {};
    forced = false;
    ++rebuilds;
    return true;
}

// Returns true with an image index, false when no image could be had and a later call must repair
// things, and an error otherwise. After true the caller has to go on to submit_frame, since that
// submit waits on the semaphore signalled here.
std::expected<bool, std::string> GpuRenderer::acquire(std::uint32_t& index) {
    auto& c = *ctx;
    // Waiting here ends the previous frame's hold on the command buffer, the geometry buffers and
    // the uniform memory, of which there is only one each.
    if (auto r = c.dfn.vkWaitForFences(c.device, 1, &c.frame_fence, VK_TRUE, UINT64_MAX); r != VK_SUCCESS)
        return std::unexpected(vk_error("wait fence: ", r));
    const VkResult a = c.scfn.vkAcquireNextImageKHR(c.device, c.swapchain.swapchain, UINT64_MAX, c.image_available,
                                                    VK_NULL_HANDLE, &index);
    // A suboptimal result still delivers an image and signals the semaphore, so the frame is drawn
    // as usual.
    if (a == VK_SUCCESS || a == VK_SUBOPTIMAL_KHR) return true;
    if (a == VK_ERROR_OUT_OF_DATE_KHR) {
        forced = true;
        return false;
    }
    if (a == VK_ERROR_SURFACE_LOST_KHR) {
        surface_lost = true;
        previous = {};
        return false;
    }
    return std::unexpected(vk_error("acquire image: ", a));
}

// Expects an index from a successful acquire, with uniform and geometry already uploaded. Records
// the draws, submits them and presents the image.
std::expected<bool, std::string> GpuRenderer::submit_frame(std::uint32_t index, const scene::Rgba& clear,
                                                           PixelRect rect, bool timing,
                                                           std::vector<std::pair<const char*, double>>& steps,
                                                           std::chrono::steady_clock::time_point& mark) {
    auto& c = *ctx;
    const auto& f = c.dfn;
    // Each entry is the time since the previous one, because mark moves along with every step.
    auto step = [&](const char* name) {
        if (!timing) return;
        const auto t = std::chrono::steady_clock::now();
        steps.emplace_back(name, ms(t - mark));
        mark = t;
    };
    if (auto r = f.vkResetCommandBuffer(c.command_buffer, 0); r != VK_SUCCESS)
        return std::unexpected(vk_error("reset cmd: ", r));
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (auto r = f.vkBeginCommandBuffer(c.command_buffer, &begin); r != VK_SUCCESS)
        return std::unexpected(vk_error("begin cmd: ", r));
    context::prime_layouts(c, c.command_buffer, index);
    VkClearValue cv{};
    cv.color.float32[0] = clear.r;
    cv.color.float32[1] = clear.g;
    cv.color.float32[2] = clear.b;
    cv.color.float32[3] = 1.0f;
    VkRenderPassBeginInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rp.renderPass = render_pass;
    rp.framebuffer = framebuffers[index];
    // The clear touches only the render area, so pixels outside rect keep what this image showed
    // before. A partial redraw depends on that.
    rp.renderArea = {{rect.x, rect.y}, {rect.w, rect.h}};
    rp.clearValueCount = 1;
    rp.pClearValues = &cv;
    f.vkCmdBeginRenderPass(c.command_buffer, &rp, VK_SUBPASS_CONTENTS_INLINE);
    if (!geometry.batches.empty()) record_draws(*this, c.command_buffer, rect, geometry.batches, geometry.runs);
    f.vkCmdEndRenderPass(c.command_buffer);
    if (auto r = f.vkEndCommandBuffer(c.command_buffer); r != VK_SUCCESS)
        return std::unexpected(vk_error("end cmd: ", r));
    step("record");
    // Reset only now that a submit follows directly. Were it done in acquire, a call that got no
    // image would leave the fence unsignalled and the next wait would never end.
    if (auto r = f.vkResetFences(c.device, 1, &c.frame_fence); r != VK_SUCCESS)
        return std::unexpected(vk_error("reset fences: ", r));
    // Only colour output waits for the image; vertex work may start before it is available.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &c.image_available;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &c.command_buffer;
    submit.signalSemaphoreCount = 1;
    // One semaphore per image, since the frame fence says nothing about when a present has
    // finished waiting on its semaphore.
    submit.pSignalSemaphores = &c.render_finished[index];
    const auto submitted = std::chrono::steady_clock::now();
    last_times.prepare_ms = ms(submitted - prepare_start);
    if (auto r = f.vkQueueSubmit(c.queue, 1, &submit, c.frame_fence); r != VK_SUCCESS)
        return std::unexpected(vk_error("submit: ", r));
    last_times.gpu_ms = 0;
    // Only in this mode is GPU time measured; otherwise gpu_ms stays 0. The fence stays signalled,
    // so the wait in the next acquire returns at once.
    if (fence_before_present) {
        if (auto r = f.vkWaitForFences(c.device, 1, &c.frame_fence, VK_TRUE, UINT64_MAX); r != VK_SUCCESS)
            return std::unexpected(vk_error("wait fence: ", r));
        last_times.gpu_ms = ms(std::chrono::steady_clock::now() - submitted);
    }
    const auto presenting = std::chrono::steady_clock::now();
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &c.render_finished[index];
    present.swapchainCount = 1;
    present.pSwapchains = &c.swapchain.swapchain;
    present.pImageIndices = &index;
    const VkResult pr = c.scfn.vkQueuePresentKHR(c.queue, &present);
    last_times.present_ms = ms(std::chrono::steady_clock::now() - presenting);
    // The image was submitted either way, so these two cases count as a drawn frame, and the flag
    // makes the next call rebuild or recover.
    if (pr == VK_ERROR_OUT_OF_DATE_KHR)
        forced = true;
    else if (pr == VK_ERROR_SURFACE_LOST_KHR)
        surface_lost = true;
    else if (pr != VK_SUCCESS && pr != VK_SUBOPTIMAL_KHR)
        return std::unexpected(vk_error("present: ", pr));
    step("submit+present");
    last_render_rect = rect;
    return true;
}

// W and H are the frame's pixels and q is the pixel scale. False means that nothing was drawn;
// true can also mean that acquire got no image. previous is updated only after a successful
// submit, so a failed frame is compared again with the last one that went through.
std::expected<bool, std::string> GpuRenderer::render(const scene::SharedScene& scene, std::uint32_t W,
                                                     std::uint32_t H, std::uint32_t q) {
    if (released || !scene) return false;
    bool recovering = false;
    if (surface_lost) {
        // An error leaves surface_lost set, so the next call tries the recovery again.
        if (auto r = recover_surface(); !r) return std::unexpected("surface lost: " + r.error());
        surface_lost = false;
        // Recovery leaves no swap chain behind, so the rebuild below must happen in the same call.
        forced = true;
        recovering = true;
    }
    auto& c = *ctx;
    if (!forced) {
        if (previous.scene && W == previous.width && H == previous.height && q == previous.pixel_scale) {
            // The cheap tests come first: the same scene object needs no comparison, and equal
            // colour and commands end the call before any Vulkan call is made.
            if (previous.scene == scene) return false;
            const auto& a = previous.scene->clear_colour;
            const auto& b = scene->clear_colour;
            if (a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a &&
                damage::same_commands(previous.scene->commands, scene->commands))
                return false;
        }
        // Asks the surface for its transform until 30 checks have matched since the last rebuild
        // or invalidate, then stops paying for the query. This finds turns the size check below
        // cannot see, such as one of 180 degrees. A failed query is not counted.
        if (transform_checks <= 29) {
            VkSurfaceCapabilitiesKHR caps{};
            if (c.sfn.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c.physical_device, c.surface, &caps) == VK_SUCCESS) {
                if (static_cast<std::uint32_t>(context::choose_pre_transform(caps)) == c.swapchain.transform) {
                    ++transform_checks;
                } else {
                    forced = true;
                    previous = {};
                    transform_checks = 0;
                }
            }
        }
        if (!forced) {
            const bool rot = (c.swapchain.transform & kRotated) != 0;
            // A quarter turn swaps the sides, so an 800 x 600 frame expects a swap chain of 600 x
            // 800.
            const std::uint32_t ew = rot ? H : W, eh = rot ? W : H;
            if ((c.swapchain.width != ew || c.swapchain.height != eh) && std::pair{W, H} != last_rebuild) {
                forced = true;
                previous = {};
            }
        }
    }
    if (forced) {
        auto r = rebuild(W, H);
        if (!r) return std::unexpected(recovering ? "surface lost: " + r.error() : r.error());
        if (!*r) {
            // A surface lost again right after its recovery is reported as an error instead of a
            // quiet "not now".
            if (recovering && surface_lost) return std::unexpected(std::string("surface lost: ERROR_SURFACE_LOST_KHR"));
            return false;
        }
    }
    const float qf = static_cast<float>(q);
    // The frame in cells, the unit that damage is measured in: 800 x 600 pixels at q = 5 are 80 x
    // 30 cells.
    const Bounds full{0, 0, static_cast<float>(W) / (2 * qf), static_cast<float>(H) / (4 * qf)};
    const Damage d = damage::frame_damage(previous.scene ? &previous : nullptr, scene, W, H, q, full);
    // Decided before acquire, because an acquired image would have to be drawn and presented.
    if (d.kind == Damage::Kind::None) return false;
    const Bounds frame_rect = d.kind == Damage::Kind::Rect ? d.rect : full;

    const bool timing = frames == 0 && debug_startup;
    std::vector<std::pair<const char*, double>> steps;
    auto mark = std::chrono::steady_clock::now();
    std::uint32_t index = 0;
    const auto acquiring = std::chrono::steady_clock::now();
    auto acq = acquire(index);
    prepare_start = std::chrono::steady_clock::now();
    last_times.acquire_ms = ms(prepare_start - acquiring);
    if (!acq) return std::unexpected(acq.error());
    if (!*acq) return true;  // out of date or lost: the next frame deals with it
    if (timing) {
        const auto t = std::chrono::steady_clock::now();
        steps.emplace_back("acquire", ms(t - mark));
        mark = t;
    }

    // The number of the frame this image last showed. If the image was not primed or never drawn,
    // its contents are unknown, and kNoFrame asks for a full redraw.
    const std::uint64_t last =
        index < last_frame.size() && index < c.primed.size() && c.primed[index] ? last_frame[index] : kNoFrame;
    const PixelRect rect = redraw_rect(history, last, frame_rect, full, q, c.swapchain.width, c.swapchain.height,
                                       c.swapchain.transform == VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR);

    // Glyph and image updates may rewrite textures and descriptors the last frame used, so they
    // have to come after acquire. They also come before the tessellation, which reads the
    // positions they settle.
    const GlyphRequests requests = glyph_requests(*scene);
    if (auto r = update_glyph_atlas(res.glyphs, dev, q, requests,
                                    [this](const renderer::texture::GpuTexture& t) { write_binding(1, t); });
        !r)
        return std::unexpected(r.error());
    std::vector<const bitmap::Bitmap*> bitmaps;
    {
        // A bitmap used by several commands is passed on once, in the order of first appearance.
        std::unordered_set<std::uint64_t> seen;
        for (const auto& cmd : scene->commands)
            if (const auto* im = cmd.get<scene::cmd::Image>(); im && seen.insert(im->bitmap.id).second)
                bitmaps.push_back(&im->bitmap);
    }
    if (auto r = renderer::texture::prepare_frame_textures(res.textures, dev, bitmaps); !r)
        return std::unexpected(r.error());
    if (timing) {
        const auto t = std::chrono::steady_clock::now();
        steps.emplace_back("atlas+images", ms(t - mark));
        mark = t;
    }
    const auto video = renderer::texture::video_binding(res.textures);
    const auto& atlas = res.textures.atlas;
    // Without an atlas texture the size would be 0; 1 keeps it usable as a divisor.
    const tessellate::ImageAtlasView images{&atlas.map, std::max(atlas.texture.width, 1u),
                                            std::max(atlas.texture.height, 1u)};
    // Only the render rectangle is drawn: what cannot reach it is not tessellated. (It is in the
    // swap chain's pixels, which are the frame's only without a pre-transform.)
    std::optional<Bounds> redraw;
    if (c.swapchain.transform == VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
        redraw = Bounds{static_cast<float>(rect.x), static_cast<float>(rect.y), static_cast<float>(rect.w),
                        static_cast<float>(rect.h)};
    tessellate::tessellate_scene(*scene, static_cast<float>(W), static_cast<float>(H), q, res.glyphs.record, images,
                                 video, geometry, redraw);
    if (auto r = upload_geometry(*this); !r) return std::unexpected(r.error());
    trim_geometry(geometry, now());
    const Ubo u = placement(c.swapchain.transform, static_cast<float>(c.swapchain.width),
                            static_cast<float>(c.swapchain.height), static_cast<float>(W), static_cast<float>(H));
    // The uniform memory stays mapped for the renderer's lifetime and is shared by all frames, so
    // it too may be written only after the fence wait.
    std::memcpy(res.uniform_map, &u, sizeof u);

    auto sub = submit_frame(index, scene->clear_colour, rect, timing, steps, mark);
    if (!sub) return sub;
    if (timing) std::fputs(("gfx-startup: first render: " + format_steps(steps) + "\n").c_str(), stderr);
    ++frames;
    // Frames are numbered from 1, and last_frame uses the same numbers. If an image last showed
    // frame 7 and frame 9 is being drawn, it missed 8, whose rectangle is looked up here. Only the
    // newest eight entries are kept.
    history.push_back({frames, frame_rect});
    while (history.size() > 8) history.pop_front();
    if (index < last_frame.size()) last_frame[index] = frames;
    previous = {scene, W, H, q};
    return true;
}

// Draws what the caller put into geometry over the whole image, without scenes or damage. It does
// not rebuild or recover anything: when acquire gets no image, its result is handed back and a
// later render does the repair.
std::expected<bool, std::string> GpuRenderer::draw_geometry(const scene::Rgba& clear) {
    geometry.runs.clear();  // hand-made geometry: every branch, chosen per vertex
    std::uint32_t index = 0;
    auto acq = acquire(index);
    if (!acq || !*acq) return acq;
    prepare_start = std::chrono::steady_clock::now();
    if (auto r = upload_geometry(*this); !r) return std::unexpected(r.error());
    auto& c = *ctx;
    // The swap chain's own size serves as the frame size as well, so without a pre-transform the
    // vertices are in swap chain pixels.
    const Ubo u = placement(c.swapchain.transform, static_cast<float>(c.swapchain.width),
                            static_cast<float>(c.swapchain.height), static_cast<float>(c.swapchain.width),
                            static_cast<float>(c.swapchain.height));
    std::memcpy(res.uniform_map, &u, sizeof u);
    std::vector<std::pair<const char*, double>> steps;
    auto mark = std::chrono::steady_clock::now();
    auto r = submit_frame(index, clear, {0, 0, c.swapchain.width, c.swapchain.height}, false, steps, mark);
    // This image no longer shows any scene, so it must not be the base of a partial redraw.
    // Clearing previous makes the next render treat its scene as new.
    if (r && *r && index < last_frame.size()) last_frame[index] = kNoFrame;
    previous = {};
    return r;
}

}  // namespace gfx::window::gpu
