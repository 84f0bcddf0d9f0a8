#pragma once
// The drawing core's image value: immutable RGBA8 or NV12 pixels shared by
// reference count, with a process-wide identity and a content generation.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace gfx::bitmap {

inline constexpr std::uint32_t MAX_DIM = 16384;

// Process-wide source of bitmap ids; the first bitmap gets 1.
extern std::atomic<std::uint64_t> NEXT_ID;

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Packed colour: red in bits 0-7, green 8-15, blue 16-23, alpha 24-31.
struct TexelF32 {
    float r, g, b, a;
};

unsigned default_threads() noexcept;

struct Bitmap {
    Bytes luma;    // NV12 only: the Y plane
    Bytes pixels;  // RGBA8 bytes, or the interleaved UV plane of NV12
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool opaque = false;
    bool nearest = false;
    bool video = false;

    static std::expected<Bitmap, std::string> from_rgba(std::uint32_t w, std::uint32_t h,
                                                        std::vector<std::uint8_t> bytes, bool opaque_hint);
    // An NV12 bitmap from its two planes (checked by validate_nv12); opaque, generation 0.
    static std::expected<Bitmap, std::string> from_nv12(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> y,
                                                        std::vector<std::uint8_t> uv);

    bool is_nv12() const noexcept { return luma != nullptr; }
    const std::uint8_t* rgba() const noexcept { return pixels->data(); }

    TexelF32 texel_f32(std::uint32_t x, std::uint32_t y) const noexcept;
    std::uint32_t nv12_texel(std::uint32_t x, std::uint32_t y) const noexcept;
    std::uint32_t sample_nearest(float u, float v) const noexcept;
    std::uint32_t sample_bilinear(float u, float v) const noexcept;

    // "Bitmap { id: 1, w: 2, h: 2 }"
    std::string debug() const;
};

std::expected<void, std::string> validate_nv12(std::uint32_t w, std::uint32_t h, std::size_t y_len,
                                               std::size_t uv_len);

// BT.709 limited range, 16.16 fixed point.
std::uint32_t yuv_to_rgba(std::uint8_t y, std::uint8_t u, std::uint8_t v) noexcept;

// Whole-frame conversion; frames of 500000 pixels or more use up to 8 threads
// (at most `available`, the processors of the process by default).
std::vector<std::uint8_t> nv12_to_rgba(const std::uint8_t* y, const std::uint8_t* uv, std::uint32_t w,
                                       std::uint32_t h, unsigned available = default_threads());
// Converts rows [row0, row0 + rows) into out (rows * w * 4 bytes).
void convert_nv12_rows(const std::uint8_t* y, const std::uint8_t* uv, std::uint32_t w, std::uint32_t row0,
                       std::uint32_t rows, std::uint8_t* out) noexcept;
// The row counts of the bands that `threads` workers convert.
std::vector<std::uint32_t> nv12_band_rows(std::uint32_t h, unsigned threads);
void convert_rows_parallel(const std::uint8_t* y, const std::uint8_t* uv, std::uint32_t w, std::uint32_t h,
                           std::uint8_t* out, unsigned threads);
// Threads that nv12_to_rgba uses for a frame of w x h.
unsigned nv12_threads(std::uint32_t w, std::uint32_t h, unsigned available) noexcept;

}  // namespace gfx::bitmap
