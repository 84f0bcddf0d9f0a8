/*
 * Turns one detected face into a unit-length embedding of 512 floats. The five landmarks are
 * fitted to a fixed template, the fit is used to sample an upright 112 x 112 crop from the image,
 * and the crop goes through the model as a planar tensor. Landmark order must match the
 * template's, since points are paired by index.
 */
#include <fmt/format.h>

#include <cmath>

#include "vision/backend.hpp"
#include "vision/preprocess.hpp"

namespace vision::backend {
namespace {

// The template's points minus their mean, the mean and the sum of squared lengths, as 32-bit floats.
constexpr float kTemplateCentred[5][2] = {{-17.73156f, -20.20448f},
                                          {17.505638f, -20.39938f},
                                          {-0.0009613037f, -0.16417694f},
                                          {-14.47686f, 20.464722f},
                                          {14.703735f, 20.303322f}};
constexpr float kMeanX = 56.02616f, kMeanY = 71.90078f;
constexpr float kSquares = 2702.0474f;

}  // namespace

// Least-squares rotation, uniform scale and shift from template to image: x = a*u - b*v + c, y =
// b*u + a*v + d. Landmarks at exactly twice the template's coordinates give a = 2 and b, c, d near
// 0.
std::array<float, 4> similarity_transform(const std::array<Point, 5>& lm) {
    float mx = (lm[0].x + lm[1].x + lm[2].x + lm[3].x + lm[4].x) / 5.0f;
    float my = (lm[0].y + lm[1].y + lm[2].y + lm[3].y + lm[4].y) / 5.0f;
    float sa = 0, sb = 0;
    for (int i = 0; i < 5; ++i) {
        const float dx = lm[i].x - mx, dy = lm[i].y - my;
        const float tx = kTemplateCentred[i][0], ty = kTemplateCentred[i][1];
        sa += tx * dx + ty * dy;
        sb += tx * dy - ty * dx;
    }
    const float a = sa / kSquares, b = sb / kSquares;
    // The shift is chosen so that the template's mean lands on the landmarks' mean.
    const float c = mx - a * kMeanX + b * kMeanY;
    const float d = my - b * kMeanX - a * kMeanY;
    return {a, b, c, d};
}

RgbaImage align_face(const RgbaImage& image, const std::array<Point, 5>& landmarks) {
    const auto [a, b, c, d] = similarity_transform(landmarks);
    RgbaImage crop;
    crop.width = 112;
    crop.height = 112;
    // Sets alpha to opaque here, as the loop writes only red, green and blue.
    crop.pixels.assign(112 * 112 * 4, 255);
    const float maxx = static_cast<float>(image.width) - 1, maxy = static_cast<float>(image.height) - 1;
    for (int v = 0; v < 112; ++v) {
        for (int u = 0; u < 112; ++u) {
            const float fu = static_cast<float>(u), fv = static_cast<float>(v);
            float x = a * fu - b * fv + c;
            float y = b * fu + a * fv + d;
            // Positions outside the image repeat its edge pixels. fmax returns the other operand
            // for a NaN, so a NaN position becomes 0.
            x = std::fmin(std::fmax(x, 0.0f), maxx);
            y = std::fmin(std::fmax(y, 0.0f), maxy);
            if (std::isnan(x)) x = 0;
            if (std::isnan(y)) y = 0;
            auto rgb = preprocess::sample_bilinear(image, x, y);
            std::uint8_t* px = &crop.pixels[(static_cast<std::size_t>(v) * 112 + u) * 4];
            px[0] = rgb[0];
            px[1] = rgb[1];
            px[2] = rgb[2];
        }
    }
    return crop;
}

std::expected<std::vector<float>, VisionError> OnnxBackend::embed_face(const RgbaImage& image,
                                                                       const FaceDetection& face) const {
    if (!face_embed) return std::unexpected(not_installed(models::ModelKind::FaceEmbed));
    if (auto e = check_image(image)) return std::unexpected(*e);
    auto crop = align_face(image, face.landmarks);
    auto values = preprocess::resize_to_tensor(crop, 112, 112, preprocess::NormalizeMode::Symmetric);
    auto outs = run_model(*face_embed, values, {1, 3, 112, 112});
    if (!outs) return std::unexpected(outs.error());
    if (outs->empty()) return std::unexpected(VisionError::backend("EdgeFace produced no output"));
    std::vector<float> v = std::move(outs->front().values);
    if (v.size() != 512)
        return std::unexpected(VisionError::backend(fmt::format("EdgeFace produced {} dims, expected {}", v.size(), 512)));
    float s = 0;
    for (float x : v) s += x * x;
    // An all-zero vector is left as it is, avoiding a division by zero. Otherwise values 3 and 4
    // with the rest 0 give s = 25, n = 5 and become 0.6 and 0.8.
    if (s > 0) {
        const float n = std::sqrt(s);
        for (float& x : v) x /= n;
    }
    return v;
}

}  // namespace vision::backend
