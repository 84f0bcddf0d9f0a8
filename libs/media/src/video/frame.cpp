/*
 * Hands out a frame's pixels as RGBA, sharing the frame's own buffer when it already holds RGBA
 * and converting from NV12 otherwise.
 */
#include "media/video/frame.hpp"

#include "media/video/yuv.hpp"

namespace media::video {

std::vector<std::uint8_t> take_or_copy(SharedBytes bytes) {
    if (!bytes) return {};
    if (bytes.use_count() == 1) {
        // Sole holder: the vector was created mutable and nobody else can see it any more.
        return std::move(const_cast<std::vector<std::uint8_t>&>(*bytes));
    }
    return *bytes;
}

SharedBytes Frame::to_rgba() const {
    if (const auto* rgba = std::get_if<FramePixels::Rgba>(&pixels.form)) return rgba->data;
    const auto& nv12 = std::get<FramePixels::Nv12>(pixels.form);
    // Chroma rows interleave two half-width planes, so the width is the stride of both.
    return std::make_shared<const std::vector<std::uint8_t>>(
        yuv::nv12_to_rgba(*nv12.luma, width, *nv12.chroma, width, width, height));
}

image::RgbaImage Frame::into_image() && {
    image::RgbaImage img;
    img.width = width;
    img.height = height;
    if (auto* rgba = std::get_if<FramePixels::Rgba>(&pixels.form)) {
        // Passing a copy of the pointer would raise the count and force a copy of the bytes.
        img.pixels = take_or_copy(std::move(rgba->data));
    } else {
        img.pixels = take_or_copy(to_rgba());
    }
    return img;
}

}  // namespace media::video
