#pragma once
// Boxes and detections shared by the pre-processing, suppression, decoders and back end.

#include <array>
#include <bit>
#include <cstdint>
#include <string>

namespace vision {

struct BBox {
    float x = 0, y = 0, w = 0, h = 0;

    // The box inside a width x height image (may come out empty).
    static BBox clamp(const BBox& b, float width, float height);
    static float iou(const BBox& a, const BBox& b);
    bool operator==(const BBox&) const = default;
};

struct Point {
    float x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct FaceDetection {
    BBox bbox;
    std::array<Point, 5> landmarks{};  // eyes, nose tip, mouth corners, in the detector's order
    float score = 0;
};

struct ObjectDetection {
    std::string label;
    BBox bbox;
    float score = 0;
};

struct ObjectLabel {
    std::string label;
    float score = 0;
    bool operator==(const ObjectLabel&) const = default;
};

struct TextBox {
    BBox bbox;
    float score = 0;  // mean map probability over the region's rectangle
};

struct TextBlock {
    std::string text;
    BBox bbox;
    float score = 0;
};

// Strict weak order of floats by their total order (IEEE totalOrder: -NaN < -inf < ... < +inf < NaN).
inline std::int32_t total_order_key(float f) {
    const auto i = std::bit_cast<std::int32_t>(f);
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}
inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

}  // namespace vision
