/*
 * Keeps the textures a frame samples in step with the bitmaps of its scene: one flagged video gets
 * textures of its own, the remaining bitmaps share the atlas. prepare_frame_textures drives this,
 * from choosing the video over the atlas sync to creating, refilling or dropping the video
 * textures. FrameTextures holds the state between frames, and its bound array lets
 * refresh_bindings write only the bindings whose image changed. A video is replaced only after the
 * pending uploads were waited for.
 */
#include "window/gpu/renderer/frame.hpp"

#include <atomic>
#include <cstdio>

namespace gfx::window::gpu::renderer::texture {

namespace {

std::atomic<bool> g_warned_nv12{false};

void destroy_video(const GpuDevice& dev, VideoTextures& v) {
    destroy_texture(dev, v.first);
    destroy_texture(dev, v.second);
    // The reset puts kind back to None, which the other functions read as "no video".
    v = VideoTextures{};
}

std::expected<void, std::string> upload_video(FrameTextures& ft, const GpuDevice& dev, const bitmap::Bitmap& b,
                                              VkImageLayout from) {
    auto& v = ft.video;
    if (v.kind == VideoKind::Nv12) {
        const UploadRegion y{0, 0, b.w, b.h, std::span<const std::uint8_t>(*b.luma)};
        if (auto r = upload_regions(ft.uploads, dev, v.first, std::span(&y, 1), from); !r) return r;
        // For NV12, pixels holds the interleaved chroma at half size: a 1920 x 1080 frame uploads
        // 960 x 540 two-byte texels.
        const UploadRegion uv{0, 0, b.w / 2, b.h / 2, std::span<const std::uint8_t>(*b.pixels)};
        return upload_regions(ft.uploads, dev, v.second, std::span(&uv, 1), from);
    }
    const UploadRegion px{0, 0, b.w, b.h, std::span<const std::uint8_t>(*b.pixels)};
    return upload_regions(ft.uploads, dev, v.first, std::span(&px, 1), from);
}

std::expected<void, std::string> create_video(FrameTextures& ft, const GpuDevice& dev, const bitmap::Bitmap& b) {
    VideoTextures v;
    const bool nv12 = b.is_nv12();
    auto first = create_texture(dev, b.w, b.h, nv12 ? VK_FORMAT_R8_UNORM : VK_FORMAT_R8G8B8A8_UNORM, VK_FILTER_LINEAR);
    if (!first) return std::unexpected(first.error());
    v.first = *first;
    if (nv12) {
        auto second = create_texture(dev, b.w / 2, b.h / 2, VK_FORMAT_R8G8_UNORM, VK_FILTER_NEAREST);
        if (!second) {
            // Nothing was uploaded to the first plane yet, so it can go without a wait; ft.video
            // is still untouched.
            destroy_texture(dev, v.first);
            return std::unexpected(second.error());
        }
        v.second = *second;
    }
    v.kind = nv12 ? VideoKind::Nv12 : VideoKind::Rgba;
    // Stored before the upload because upload_video reads its targets from ft.video.
    ft.video = v;
    if (auto r = upload_video(ft, dev, b, VK_IMAGE_LAYOUT_UNDEFINED); !r) {
        // Nothing may still write them once the slots are waited for; the next frame starts over.
        (void)wait_uploads(dev, ft.uploads);
        destroy_video(dev, ft.video);
        return r;
    }
    ft.video.id = b.id;
    ft.video.generation = b.generation;
    ft.video.width = b.w;
    ft.video.height = b.h;
    return {};
}

// Every sampler binding names a live texture: the video's where it has one, else the atlas, else
// the placeholder (so none is left naming a destroyed video).
void refresh_bindings(FrameTextures& ft) {
    const auto& v = ft.video;
    const GpuTexture* rest = ft.atlas.texture.image || !ft.placeholder ? &ft.atlas.texture : ft.placeholder;
    const GpuTexture* want[4] = {rest, rest, rest, rest};
    if (v.kind == VideoKind::Rgba) want[kVideoBinding - 2] = &v.first;
    if (v.kind == VideoKind::Nv12) {
        want[kVideoYBinding - 2] = &v.first;
        want[kVideoUvBinding - 2] = &v.second;
    }
    for (std::uint32_t i = 0; i < 4; ++i) {
        // Skips a texture that has no image yet as well as one already bound.
        if (!want[i]->image || ft.bound[i] == want[i]->image) continue;
        if (ft.write_binding) ft.write_binding(i + 2, *want[i]);
        ft.bound[i] = want[i]->image;
    }
}

}  // namespace

std::optional<std::size_t> choose_video(std::span<const bitmap::Bitmap* const> bitmaps) {
    std::optional<std::size_t> best;
    std::uint64_t best_area = 0;
    for (std::size_t i = 0; i < bitmaps.size(); ++i) {
        if (!bitmaps[i]->video) continue;
        // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
        const std::uint64_t area = std::uint64_t{bitmaps[i]->w} * bitmaps[i]->h;
        if (!best || area >= best_area) {
            best = i;
            best_area = area;
        }
    }
    return best;
}

std::expected<void, std::string> prepare_frame_textures(FrameTextures& ft, const GpuDevice& dev,
                                                        std::span<const bitmap::Bitmap* const> bitmaps) {
    const auto chosen = choose_video(bitmaps);
    const bitmap::Bitmap* video = chosen ? bitmaps[*chosen] : nullptr;
    std::vector<const bitmap::Bitmap*> atlas;
    for (const auto* b : bitmaps) {
        // Compared by id, so a second bitmap with the chosen video's id stays out of the atlas
        // too.
        if (video && b->id == video->id) continue;
        if (b->is_nv12()) {
            if (!g_warned_nv12.exchange(true))
                std::fputs("gfx: multiple NV12 videos in one scene \u2014 only the largest renders\n", stderr);
            continue;
        }
        atlas.push_back(b);
    }
    auto bind_atlas = [&](const GpuTexture&) {};  // bindings are refreshed below
    auto synced = images::sync_atlas(ft.atlas, dev, ft.uploads, atlas, bind_atlas);
    // Runs before the sync result is checked, so the bindings follow the atlas texture even when
    // an error is returned.
    refresh_bindings(ft);
    if (!synced) return synced;

    auto& v = ft.video;
    if (video) {
        const VideoKind kind = video->is_nv12() ? VideoKind::Nv12 : VideoKind::Rgba;
        if (v.kind != VideoKind::None &&
            (v.id != video->id || v.width != video->w || v.height != video->h || v.kind != kind)) {
            if (auto w = wait_uploads(dev, ft.uploads); !w) return w;
            destroy_video(dev, v);
            // Moves the bindings off the destroyed images at once. A new image may get the same
            // handle value, and refresh_bindings would then take it for already bound.
            refresh_bindings(ft);
        }
        if (v.kind == VideoKind::None) {
            auto r = create_video(ft, dev, *video);
            // Also needed on failure: create_video has then left no video, and the bindings stay
            // on the atlas or placeholder.
            refresh_bindings(ft);
            if (!r) return r;
        } else if (v.generation != video->generation) {
            if (auto r = upload_video(ft, dev, *video, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL); !r) return r;
            // Advanced only after a successful upload, so a failed one is tried again next frame.
            v.generation = video->generation;
        }
    } else if (v.kind != VideoKind::None) {
        if (auto w = wait_uploads(dev, ft.uploads); !w) return w;
        destroy_video(dev, v);
        refresh_bindings(ft);
    }
    return {};
}

VideoBinding video_binding(const FrameTextures& ft) {
    const auto& v = ft.video;
    if (v.kind == VideoKind::None) return {};
    const float w = static_cast<float>(v.width), h = static_cast<float>(v.height);
    // The edges are pulled in by half a texel so that linear filtering stays within the picture: a
    // width of 4 gives 0.125 to 0.875.
    return {v.kind, v.id, 0.5f / w, 0.5f / h, (w - 0.5f) / w, (h - 0.5f) / h};
}

void release_frame_textures(FrameTextures& ft, const GpuDevice& dev) {
    // The upload slots go first, since a pending copy may still write the textures freed below.
    destroy_uploads(dev, ft.uploads);
    destroy_video(dev, ft.video);
    destroy_texture(dev, ft.atlas.texture);
    ft.bound = {};
}

}  // namespace gfx::window::gpu::renderer::texture
