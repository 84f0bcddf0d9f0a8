#pragma once
// Area-coverage accumulation: each line segment adds its signed area to the cells it crosses;
// a running sum over the buffer in row-major order gives every pixel's coverage.

#include <cstdint>
#include <vector>

namespace gfx::font::detail {

struct Pt {
    float x = 0, y = 0;
};

class Coverage {
public:
    Coverage(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), acc_(static_cast<std::size_t>(w) * h + 4, 0.0f) {}
    void line(Pt p0, Pt p1);
    void quad(Pt p0, Pt p1, Pt p2);
    void cubic(Pt p0, Pt p1, Pt p2, Pt p3);
    // Bytes: round(min(|sum|, 1) * 255).
    std::vector<std::uint8_t> bytes() const;

private:
    std::uint32_t w_, h_;
    std::vector<float> acc_;
};

}  // namespace gfx::font::detail
