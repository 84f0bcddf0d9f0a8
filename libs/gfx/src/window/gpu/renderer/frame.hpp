#pragma once
// The textures a frame's images need: the image atlas for still images and the
// textures of the one video drawn as video (the largest), RGBA or NV12 planes.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "gfx/bitmap/bitmap.hpp"
#include "window/gpu/images.hpp"
#include "window/gpu/renderer/texture.hpp"

namespace gfx::window::gpu::renderer::texture {

enum class VideoKind : std::uint8_t { None, Rgba, Nv12 };

struct VideoTextures {
    VideoKind kind = VideoKind::None;
    GpuTexture first;   // RGBA frame, or the luma plane
    GpuTexture second;  // NV12 chroma plane (w/2 x h/2, two channels)
    std::uint64_t id = 0, generation = 0;
    std::uint32_t width = 0, height = 0;
};

struct VideoBinding {
    VideoKind kind = VideoKind::None;
    std::uint64_t id = 0;
    float left = 0, top = 0, right = 0, bottom = 0;
};

inline constexpr std::uint32_t kImageBinding = 2, kVideoBinding = 3, kVideoYBinding = 4, kVideoUvBinding = 5;

// What the renderer keeps for its frame textures.
struct FrameTextures {
    images::AtlasState atlas;
    VideoTextures video;
    Uploads uploads;
    // Writes one combined image sampler binding of set 0.
    std::function<void(std::uint32_t binding, const GpuTexture&)> write_binding;
    // The image last written to bindings 2..5 (index = binding - 2).
    std::array<VkImage, 4> bound{};
    // The 1x1 texture a binding names while it has nothing else (owned by the renderer).
    const GpuTexture* placeholder = nullptr;
};

// Chooses the video, syncs the atlas with the other bitmaps and keeps the video textures
// current. Called after the previous frame's fence was waited for.
std::expected<void, std::string> prepare_frame_textures(FrameTextures& ft, const GpuDevice& dev,
                                                        std::span<const bitmap::Bitmap* const> bitmaps);
VideoBinding video_binding(const FrameTextures& ft);
// Frees the atlas and video textures and the upload slots (waits for the device).
void release_frame_textures(FrameTextures& ft, const GpuDevice& dev);

// The index of the video among the bitmaps: the largest w x h flagged video, the later on ties.
std::optional<std::size_t> choose_video(std::span<const bitmap::Bitmap* const> bitmaps);

}  // namespace gfx::window::gpu::renderer::texture
