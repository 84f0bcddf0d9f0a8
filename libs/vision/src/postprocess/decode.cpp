/*
 * Turns raw model output tensors into faces, objects and text boxes. The face and object decoders
 * walk a grid per stride, drop candidates under the score threshold, scale the rest to input
 * pixels and pass them through non-maximum suppression. Their boxes stay in the coordinates of the
 * model input; unmap_face takes a face back to the source image as a separate step, while
 * decode_text_map unmaps its boxes itself. Tensors whose shape or size does not fit are skipped or
 * give an empty result, not an error.
 */
#include <algorithm>
#include <cmath>
#include <deque>

#include "vision/nms.hpp"
#include "vision/postprocess.hpp"

namespace vision::postprocess {

// Position is the class index: with this table, decode_yolox reports score column 5 + k under
// entry k, so entries must not be reordered.
const std::array<std::string_view, 80> COCO_LABELS = {
    "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",          "traffic_light", "fire_hydrant", "stop_sign",
    "parking_meter", "bench",        "bird",          "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports_ball",   "kite",          "baseball_bat", "baseball_glove",
    "skateboard",    "surfboard",    "tennis_racket", "bottle",        "wine_glass",   "cup",
    "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",      "carrot",        "hot_dog",      "pizza",
    "donut",         "cake",         "chair",         "couch",         "potted_plant", "bed",
    "dining_table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
    "keyboard",      "cell_phone",   "microwave",     "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy_bear",
    "hair_drier",    "toothbrush",
};

namespace {

// The negated test sends NaN to lo, so the result is a number whenever the bounds are.
inline float clampf(float v, float lo, float hi) {
    if (!(v >= lo)) v = lo;
    if (v > hi) v = hi;
    return v;
}

// The box between two corners, each held inside [0, w] x [0, h]; crossed corners give a box of
// no size rather than a negative one.
inline BBox clamped_box(float x0, float y0, float x1, float y1, float w, float h) {
    // Corners are clamped before the size is taken, so a box over the edge is cut, not shifted: x
    // from -5 to 30 with w = 20 gives x 0 and width 20.
    x0 = clampf(x0, 0.0f, w);
    y0 = clampf(y0, 0.0f, h);
    x1 = clampf(x1, 0.0f, w);
    y1 = clampf(y1, 0.0f, h);
    return {x0, y0, std::max(x1 - x0, 0.0f), std::max(y1 - y0, 0.0f)};
}

// Rows of `width` values that fit: the last dimension must be `width`, and `rows` rows must exist.
bool fits(const TensorOutput& t, std::uint64_t width, std::uint64_t rows) {
    // The shape and the number of values are checked separately, as they may disagree. Dividing by
    // the width, which must not be 0, avoids a product that could overflow.
    if (t.shape.empty() || t.shape.back() != width) return false;
    return t.values.size() / width >= rows;
}

}  // namespace

// Values already in [0, 1] pass unchanged and others go through the sigmoid: 0.7 stays 0.7, 2
// becomes about 0.88. NaN stays NaN.
float to_probability(float v) {
    if (v >= 0.0f && v <= 1.0f) return v;
    return 1.0f / (1.0f + std::exp(-v));
}

// Expects the outputs grouped by type, then by stride: n score tensors, n box tensors, n landmark
// tensors. With three strides, stride 1 reads outputs 1, 4 and 7.
std::vector<FaceDetection> decode_scrfd(std::span<const TensorOutput> outputs, std::span<const std::uint64_t> strides,
                                        std::uint32_t anchors, float score_threshold, float iou_threshold,
                                        std::uint32_t iw, std::uint32_t ih) {
    std::vector<FaceDetection> faces;
    const std::size_t n = strides.size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t stride = strides[k];
        // A level that cannot be decoded is skipped and the others still count. The stride tests
        // also prevent a division by zero and an empty grid.
        if (2 * n + k >= outputs.size() || stride == 0 || stride > iw || stride > ih || anchors == 0) continue;
        const std::uint64_t fw = iw / stride, fh = ih / stride;
        // A 640 x 640 input at stride 8 with 2 anchors needs 80 * 80 * 2 = 12800 rows.
        const std::uint64_t count = fw * fh * anchors;
        const TensorOutput& sc = outputs[k];
        const TensorOutput& bx = outputs[n + k];
        const TensorOutput& lm = outputs[2 * n + k];
        if (!fits(sc, 1, count) || !fits(bx, 4, count) || !fits(lm, 10, count)) continue;
        const float s = static_cast<float>(stride);
        for (std::uint64_t gy = 0; gy < fh; ++gy) {
            for (std::uint64_t gx = 0; gx < fw; ++gx) {
                const float cx = static_cast<float>(gx) * s, cy = static_cast<float>(gy) * s;
                for (std::uint32_t a = 0; a < anchors; ++a) {
                    // Rows run by grid row, then column, then anchor; the anchors of one cell
                    // share its centre.
                    const std::uint64_t i = (gy * fw + gx) * anchors + a;
                    const float score = clampf(sc.values[i], 0.0f, 1.0f);
                    if (score < score_threshold) continue;
                    const float* b = &bx.values[i * 4];
                    FaceDetection f;
                    // The four values are distances from the centre to the left, top, right and
                    // bottom edges, in strides. At stride 8 with cx = 80, distances 2 and 3 give x
                    // from 64 to 104.
                    f.bbox = clamped_box(cx - b[0] * s, cy - b[1] * s, cx + b[2] * s, cy + b[3] * s,
                                         static_cast<float>(iw), static_cast<float>(ih));
                    const float* l = &lm.values[i * 10];
                    // Landmarks are offsets from the same centre and are not clamped here;
                    // unmap_face does that.
                    for (int p = 0; p < 5; ++p) f.landmarks[p] = {cx + l[2 * p] * s, cy + l[2 * p + 1] * s};
                    f.score = score;
                    faces.push_back(f);
                }
            }
        }
    }
    // Runs once over all strides, so duplicates of a face found at different levels compete.
    return non_max_suppression(faces, iou_threshold);
}

FaceDetection unmap_face(const FaceDetection& face, const preprocess::LetterboxParams& p) {
    FaceDetection out = face;
    out.bbox = p.unmap_box(face.bbox);
    for (auto& pt : out.landmarks) {
        // Removes the padding, then the scale: x = 180 with pad_x 80 and scale 0.5 becomes 200.
        // The result is held inside the source image.
        pt.x = clampf((pt.x - static_cast<float>(p.pad_x)) / p.scale, 0.0f, static_cast<float>(p.src_width));
        pt.y = clampf((pt.y - static_cast<float>(p.pad_y)) / p.scale, 0.0f, static_cast<float>(p.src_height));
    }
    return out;
}

std::vector<ObjectDetection> decode_yolox(const TensorOutput& output, std::span<const std::string_view> labels,
                                          std::size_t label_count, std::uint32_t input_size, float score_threshold,
                                          float iou_threshold) {
    std::vector<ObjectDetection> dets;
    // The smaller count keeps best_k a valid index into labels.
    const std::size_t c_count = std::min(label_count, labels.size());
    if (output.shape.size() != 3 || output.shape[0] != 1 || c_count == 0) return dets;
    const std::uint64_t rows = output.shape[1], d = output.shape[2];
    if (d < c_count + 5) return dets;
    // Rows the shape promises but the values do not hold are left out.
    const std::uint64_t avail = std::min<std::uint64_t>(rows, output.values.size() / d);
    const float* v = output.values.data();
    const float S = static_cast<float>(input_size);
    bool pixels = false;
    for (std::uint64_t r = 0; r < std::min<std::uint64_t>(avail, 128); ++r) {
        if (std::fabs(v[r * d]) > S || std::fabs(v[r * d + 1]) > S) {
            pixels = true;
            break;
        }
    }
    // Runs on across the strides, as their grids follow each other in one tensor: for 640, 6400 +
    // 1600 + 400 = 8400 rows.
    std::uint64_t row = 0;
    for (std::uint64_t stride : {8u, 16u, 32u}) {
        if (stride > input_size) continue;
        const std::uint64_t g = input_size / stride;
        const float s = static_cast<float>(stride);
        for (std::uint64_t gy = 0; gy < g && row < avail; ++gy) {
            for (std::uint64_t gx = 0; gx < g && row < avail; ++gx, ++row) {
                const float* r = v + row * d;
                const float obj = to_probability(r[4]);
                std::size_t best_k = 0;
                float best = to_probability(r[5]);
                for (std::size_t k = 1; k < c_count; ++k) {
                    const float p = to_probability(r[5 + k]);
                    // On a tie the later class wins, since an equal value is not less.
                    if (!total_less(p, best)) {
                        best = p;
                        best_k = k;
                    }
                }
                const float score = obj * best;
                // A score that is not a number is no detection (it would outrank every real one).
                if (!(score >= score_threshold)) continue;
                float cx, cy, w, h;
                if (pixels) {
                    cx = r[0];
                    cy = r[1];
                    w = r[2];
                    h = r[3];
                } else {
                    // Centres are offsets from the cell in strides and sizes are logarithms: at
                    // stride 16, gx = 3 and r[0] = 0.5 give cx = 56, and r[2] = 0 gives a width of
                    // 16.
                    cx = (r[0] + static_cast<float>(gx)) * s;
                    cy = (r[1] + static_cast<float>(gy)) * s;
                    w = std::exp(r[2]) * s;
                    h = std::exp(r[3]) * s;
                }
                const float x0 = cx - w / 2, y0 = cy - h / 2;
                dets.push_back({std::string(labels[best_k]), clamped_box(x0, y0, x0 + w, y0 + h, S, S), score});
            }
        }
    }
    return non_max_suppression(dets, iou_threshold);
}

// Keeps order and repeats: two detections of one class give two labels.
std::vector<ObjectLabel> into_labels(const std::vector<ObjectDetection>& detections) {
    std::vector<ObjectLabel> out;
    out.reserve(detections.size());
    for (const auto& d : detections) out.push_back({d.label, d.score});
    return out;
}

// Finds text regions by flood fill: pixels at or above pixel_threshold that touch by a side form
// one region, whose bounding rectangle is scored, enlarged and mapped back to the source image.
std::vector<TextBox> decode_text_map(const TensorOutput& map, const preprocess::LetterboxParams& params,
                                     float pixel_threshold, float region_threshold) {
    std::vector<TextBox> out;
    if (map.shape.size() != 4 || map.shape[0] != 1 || map.shape[1] != 1) return out;
    const std::uint64_t H = map.shape[2], W = map.shape[3];
    // Division checks that H * W values exist without overflowing; the visited buffer and all
    // indexing below depend on it.
    if (H == 0 || W == 0 || map.values.size() / W < H) return out;
    const float* m = map.values.data();
    std::vector<std::uint8_t> visited(H * W, 0);
    for (std::uint64_t y = 0; y < H; ++y) {
        for (std::uint64_t x = 0; x < W; ++x) {
            const std::uint64_t start = y * W + x;
            if (visited[start] || !(m[start] >= pixel_threshold)) continue;
            visited[start] = 1;
            std::deque<std::uint64_t> queue{start};
            std::uint64_t minx = x, maxx = x, miny = y, maxy = y;
            while (!queue.empty()) {
                const std::uint64_t i = queue.front();
                queue.pop_front();
                const std::uint64_t px = i % W, py = i / W;
                minx = std::min(minx, px);
                maxx = std::max(maxx, px);
                miny = std::min(miny, py);
                maxy = std::max(maxy, py);
                auto visit = [&](std::uint64_t j) {
                    if (!visited[j] && m[j] >= pixel_threshold) {
                        // Marked when queued, not when taken out, so no pixel enters the queue
                        // twice.
                        visited[j] = 1;
                        queue.push_back(j);
                    }
                };
                // The edge tests stop i - 1 and i + 1 from wrapping into a neighbouring row.
                if (px > 0) visit(i - 1);
                if (py > 0) visit(i - W);
                if (px + 1 < W) visit(i + 1);
                if (py + 1 < H) visit(i + W);
            }
            const std::uint64_t w = maxx - minx + 1, h = maxy - miny + 1;
            if (h < 3 || w < 3) continue;
            // The mean covers the whole rectangle, including pixels below the threshold, so a thin
            // diagonal region scores lower than a filled one.
            double sum = 0;
            for (std::uint64_t yy = miny; yy <= maxy; ++yy)
                for (std::uint64_t xx = minx; xx <= maxx; ++xx) sum += m[yy * W + xx];
            const float score = static_cast<float>(sum / static_cast<double>(w * h));
            if (!(score >= region_threshold)) continue;
            const float fw = static_cast<float>(w), fh = static_cast<float>(h);
            const float denom = 2.0f * (fw + fh);
            // Each side moves out by area * 1.5 / perimeter: a 20 x 10 region gives 200 * 1.5 / 60
            // = 5 and becomes 30 x 20 before clamping.
            const float dd = denom > 0 ? (fw * fh) * 1.5f / denom : 0.0f;
            const float x0 = static_cast<float>(minx) - dd, y0 = static_cast<float>(miny) - dd;
            const BBox b = clamped_box(x0, y0, x0 + fw + 2 * dd, y0 + fh + 2 * dd, static_cast<float>(W),
                                       static_cast<float>(H));
            out.push_back({params.unmap_box(b), score});
        }
    }
    // Top to bottom, then left to right. Only identical y values fall through to x, so boxes on
    // one text line that differ slightly in y are ordered by y.
    std::stable_sort(out.begin(), out.end(), [](const TextBox& a, const TextBox& b) {
        if (total_order_key(a.bbox.y) != total_order_key(b.bbox.y)) return total_less(a.bbox.y, b.bbox.y);
        return total_less(a.bbox.x, b.bbox.x);
    });
    return out;
}

}  // namespace vision::postprocess
