/*
 * Finds text in an image and reads it. recognize_text runs the detector over the whole image,
 * groups the boxes into lines, then crops lines and single boxes alike from the original pixels.
 * Each usable crop is scaled to height 48, fitted into a 320-wide recognizer input, and decoded
 * from class scores into a string with a confidence. The helpers keep no state and depend on one
 * another's sizes, above all the 3x48x320 layout.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "encoding/encoding.hpp"
#include "vision/backend.hpp"
#include "vision/preprocess.hpp"

namespace vision::backend {
namespace {

// Casting an out-of-range float to an integer is undefined, so the ends are caught first.
// 2147483647.0f rounds up to 2147483648, hence >=: the next float below it, 2147483520, still
// fits.
std::int32_t to_i32_sat(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace

// Greedy and order-dependent: a box joins the first line that accepts it, and the line's grown
// rectangle then judges later boxes. Horizontal distance plays no part. A line starts with count
// 1, so dividing by it is always defined.
std::vector<TextLine> group_lines(const std::vector<TextBox>& boxes) {
    std::vector<TextLine> lines;
    for (const auto& b : boxes) {
        const float bc = b.bbox.y + b.bbox.h * 0.5f;
        bool joined = false;
        for (auto& l : lines) {
            const float lc = l.bbox.y + l.bbox.h * 0.5f;
            // Centres may differ by 0.6 of the taller height: for heights 20 and 10 the limit is
            // 12, so centres 10 apart join.
            if (std::max(b.bbox.h, l.bbox.h) * 0.6f >= std::fabs(bc - lc)) {
                const float x0 = std::min(l.bbox.x, b.bbox.x), y0 = std::min(l.bbox.y, b.bbox.y);
                const float x1 = std::max(l.bbox.x + l.bbox.w, b.bbox.x + b.bbox.w);
                const float y1 = std::max(l.bbox.y + l.bbox.h, b.bbox.y + b.bbox.h);
                l.bbox = {x0, y0, x1 - x0, y1 - y0};
                l.score_sum += b.score;
                l.count += 1;
                joined = true;
                break;
            }
        }
        if (!joined) lines.push_back({b.bbox, b.score, 1});
    }
    return lines;
}

// Cuts out a region, or returns nullopt when less than one pixel remains. Lines are padded and
// clamped to the image; boxes are taken as they are and may reach outside it.
std::optional<RgbaImage> crop_region(const RgbaImage& image, const TextRegion& region) {
    const float IW = static_cast<float>(image.width), IH = static_cast<float>(image.height);
    float left = region.bbox.x, top = region.bbox.y, width = region.bbox.w, height = region.bbox.h;
    if (region.kind == TextRegion::Kind::Line) {
        // The margin is 12% of the height, with heights under 8 counted as 8: a height of 50 gives
        // 6 pixels, a height of 4 gives 0.96.
        const float p = std::max(region.bbox.h, 8.0f) * 0.12f;
        auto cl = [](float v, float hi) { return std::clamp(v, 0.0f, hi); };
        const float l = cl(region.bbox.x - p, IW), t = cl(region.bbox.y - p, IH);
        const float r = cl(region.bbox.x + region.bbox.w + p, IW), b = cl(region.bbox.y + region.bbox.h + p, IH);
        left = l;
        top = t;
        width = std::max(r - l, 0.0f);
        height = std::max(b - t, 0.0f);
    }
    // Edges round outward so partly covered pixels are kept: 10.3 to 20.2 becomes columns 10 up to
    // 21, a width of 11.
    const std::int32_t x0 = to_i32_sat(std::floor(left)), y0 = to_i32_sat(std::floor(top));
    const std::int32_t x1 = to_i32_sat(std::ceil(left + width)), y1 = to_i32_sat(std::ceil(top + height));
    // Saturated ends can lie further apart than 32-bit signed arithmetic holds, so the subtraction
    // is done in 64 bits.
    const std::int64_t cw = static_cast<std::int64_t>(x1) - x0, ch = static_cast<std::int64_t>(y1) - y0;
    if (cw < 1 || ch < 1) return std::nullopt;
    RgbaImage crop;
    crop.width = static_cast<std::uint32_t>(cw);
    crop.height = static_cast<std::uint32_t>(ch);
    // Starts as opaque white, which remains wherever the crop reaches past the image, since the
    // copy below skips those positions.
    crop.pixels.assign(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch) * 4, 255);
    for (std::int64_t r = 0; r < ch; ++r) {
        const std::int64_t sy = y0 + r;
        if (sy < 0 || sy >= static_cast<std::int64_t>(image.height)) continue;
        for (std::int64_t k = 0; k < cw; ++k) {
            const std::int64_t sx = x0 + k;
            if (sx < 0 || sx >= static_cast<std::int64_t>(image.width)) continue;
            const std::uint8_t* s = &image.pixels[(static_cast<std::size_t>(sy) * image.width + static_cast<std::size_t>(sx)) * 4];
            std::copy(s, s + 4, &crop.pixels[(static_cast<std::size_t>(r) * crop.width + static_cast<std::size_t>(k)) * 4]);
        }
    }
    return crop;
}

// Width that keeps the aspect ratio at height 48: a 200x40 crop gives 240. The height must not be
// zero, which crop_region ensures, and a thin crop still gets one column.
std::uint32_t recognizer_width(std::uint32_t crop_width, std::uint32_t crop_height) {
    const float w = static_cast<float>(crop_width) * 48.0f / static_cast<float>(crop_height);
    return std::max(preprocess::round_to_u32(w), 1u);
}

// Lays three planes of 48 rows (144 in all) into a 320-wide tensor. Narrow input sits at the left
// with -1 to its right; wide input keeps its middle, so width 400 starts at column 40. Too few
// values give a tensor of only -1.
std::vector<float> pack_recognizer_input(std::span<const float> values, std::uint32_t width) {
    std::vector<float> out(3 * 48 * 320, -1.0f);
    const std::size_t W = width;
    if (values.size() < 3 * 48 * W) return out;
    const std::size_t from = W > 320 ? (W - 320) / 2 : 0;
    const std::size_t n = std::min<std::size_t>(W, 320);
    for (std::size_t row = 0; row < 144; ++row)
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(row * W + from), n, out.begin() + static_cast<std::ptrdiff_t>(row * 320));
    return out;
}

// Treats the row as probabilities if nothing is negative and the sum is within 0.01 of 1,
// otherwise applies softmax. For scores {2, 0} and best 0 that is 1 / (1 + e^-2), about 0.88.
float step_confidence(std::span<const float> row, std::size_t best) {
    double sum = 0;
    bool nonneg = true;
    for (float v : row) {
        sum += v;
        if (!(v >= 0)) nonneg = false;
    }
    float conf;
    if (nonneg && sum >= 0.99 && sum <= 1.01) {
        conf = row[best];
    } else {
        // Subtracting the maximum keeps the exponentials at or below 1, so large scores cannot
        // overflow.
        float m = -std::numeric_limits<float>::infinity();
        for (float v : row)
            if (!std::isnan(v)) m = std::max(m, v);
        float den = 0;
        for (float v : row) den += std::exp(v - m);
        conf = std::exp(row[best] - m) / std::max(den, 1.1754944e-38f);
    }
    // Written as a negation so that NaN also becomes 0.
    if (!(conf >= 0)) conf = 0;
    if (conf > 1) conf = 1;
    return conf;
}

// Class 0 is the blank and class k is dictionary[k - 1]. Repeats collapse unless a blank parts
// them: best classes 1, 1, 0, 1 emit the first entry twice. An unsuitable shape gives empty text
// and 0.
std::pair<std::string, float> ctc_greedy_decode(const TensorOutput& output, const std::vector<std::string>& dictionary) {
    std::string text;
    if (output.shape.size() != 3) return {text, 0};
    const std::size_t T = output.shape[1], C = output.shape[2];
    const std::size_t L = dictionary.size();
    // Dividing instead of multiplying T by C avoids overflow while checking that the rows exist.
    if (C == 0 || output.values.size() / C < T) return {text, 0};
    std::size_t prev = 0;
    double conf_sum = 0;
    std::size_t conf_n = 0;
    for (std::size_t t = 0; t < T; ++t) {
        std::span<const float> row(output.values.data() + t * C, C);
        std::size_t best = 0;
        for (std::size_t k = 1; k < C; ++k)
            if (!total_less(row[k], row[best])) best = k;
        if (best != 0 && best != prev) {
            // With exactly two classes more than the dictionary has entries, the extra ones are
            // the blank and a space at the end.
            if (C == L + 2 && best == L + 1)
                text += ' ';
            else if (best - 1 < L)
                text += dictionary[best - 1];
            conf_sum += step_confidence(row, best);
            ++conf_n;
        }
        // Blanks are stored too; that is what lets a doubled letter through.
        prev = best;
    }
    return {text, conf_n ? static_cast<float>(conf_sum / static_cast<double>(conf_n)) : 0.0f};
}

std::expected<std::vector<TextBlock>, VisionError> OnnxBackend::recognize_text(const RgbaImage& image) const {
    if (!ocr) return std::unexpected(not_installed(models::ModelKind::Ocr));
    if (auto e = check_image(image)) return std::unexpected(*e);
    auto [values, params] = preprocess::letterbox(image, 960, preprocess::NormalizeMode::ImageNet);
    auto outs = run_model(ocr->detector, values, {1, 3, 960, 960});
    if (!outs) return std::unexpected(outs.error());
    if (outs->empty()) return std::unexpected(VisionError::backend("PP-OCRv5 det produced no output"));
    auto boxes = postprocess::decode_text_map(outs->front(), params, 0.2f, 0.6f);
    auto lines = group_lines(boxes);
    std::vector<TextRegion> regions;
    for (const auto& l : lines)
        regions.push_back({l.bbox, l.score_sum / static_cast<float>(l.count), TextRegion::Kind::Line});
    // Boxes follow the lines, so the same words can be returned both within a line and on their
    // own.
    for (const auto& b : boxes) regions.push_back({b.bbox, b.score, TextRegion::Kind::Box});
    std::vector<TextBlock> blocks;
    for (const auto& region : regions) {
        auto crop = crop_region(image, region);
        if (!crop) continue;
        const std::uint32_t W = recognizer_width(crop->width, crop->height);
        // Only the 320 columns the recognizer reads are stretched, so a very wide crop costs no
        // more than a fitting one; the values equal those of the whole stretch.
        std::vector<float> input;
        if (W > 320) {
            input = preprocess::resize_to_tensor_columns(*crop, W, 48, preprocess::NormalizeMode::HalfMean,
                                                         (W - 320) / 2, 320);
        } else {
            input = pack_recognizer_input(
                preprocess::resize_to_tensor(*crop, W, 48, preprocess::NormalizeMode::HalfMean), W);
        }
        // An engine error ends the whole call, whereas an empty or oddly shaped result below only
        // skips this region.
        auto rec = run_model(ocr->recognizer, input, {1, 3, 48, 320});
        if (!rec) return std::unexpected(rec.error());
        if (rec->empty()) continue;
        const auto& o = rec->front();
        if (o.shape.size() != 3 || o.shape[0] != 1 || o.shape[2] == 0) continue;
        auto [text, mean] = ctc_greedy_decode(o, ocr->dictionary);
        if (encoding::trim_white_space(text).empty()) continue;
        // Reports the detected rectangle without the crop's padding. The score multiplies
        // detection by reading confidence: 0.8 and 0.9 give 0.72.
        blocks.push_back({std::move(text), region.bbox, region.score * mean});
    }
    return blocks;
}

}  // namespace vision::backend
