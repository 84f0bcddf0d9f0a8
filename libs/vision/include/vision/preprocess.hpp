#pragma once
// RGBA images into planar float model inputs: the square letterbox and the stretch.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "media/image.hpp"
#include "vision/types.hpp"

namespace vision::preprocess {

using media::image::RgbaImage;

enum class NormalizeMode : std::uint8_t { RawBgr = 0, Centered128 = 1, Symmetric = 2, ImageNet = 3, HalfMean = 4 };

struct LetterboxParams {
    std::uint32_t src_width = 0, src_height = 0;
    std::uint32_t dst_width = 0, dst_height = 0;
    std::uint32_t new_width = 0, new_height = 0;
    std::uint32_t pad_x = 0, pad_y = 0;
    float scale = 1;

    // All four sizes must be positive.
    static LetterboxParams make(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                                std::uint32_t dst_height);
    // A letterbox box back in source pixels, inside the source image.
    BBox unmap_box(const BBox& b) const;
};

// The three plane values of black (padding) in a mode.
std::array<float, 3> black_values(NormalizeMode mode);

// 3 x S x S floats; modes RawBgr to ImageNet. The image must be at least 1 x 1.
std::pair<std::vector<float>, LetterboxParams> letterbox(const RgbaImage& image, std::uint32_t side,
                                                         NormalizeMode mode);

// Red, green, blue at a fractional position inside the image.
std::array<std::uint8_t, 3> sample_bilinear(const RgbaImage& image, float x, float y);

// 3 x H x W floats with half-pixel centres; Symmetric and ImageNet as named, HalfMean otherwise.
std::vector<float> resize_to_tensor(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                                    NormalizeMode mode);

// Columns first .. first + count - 1 of that stretch only (3 x H x count floats): the values
// are those of the whole stretch, without computing the columns nobody reads.
std::vector<float> resize_to_tensor_columns(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                                            NormalizeMode mode, std::uint32_t first, std::uint32_t count);

// Round half away from zero, then to u32 with saturation (NaN and negatives give 0).
std::uint32_t round_to_u32(float v);

}  // namespace vision::preprocess
