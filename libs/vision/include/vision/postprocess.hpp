/*
 * Declares the step from raw model outputs to detections, one decoder for each detector. A caller
 * hands over the model's TensorOutput along with score limits. decode_scrfd is told only the model
 * input size, so its faces need unmap_face, with the params of the same letterbox, to get back to
 * source pixels. decode_text_map takes those params itself.
 */
#pragma once
// Raw detector tensors into detections: SCRFD faces, YOLOX objects and DB text regions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vision/preprocess.hpp"
#include "vision/types.hpp"

namespace vision {

// One model output: its shape (outermost first) and row-major 32-bit floats.
struct TensorOutput {
    std::vector<std::uint64_t> shape;
    // The last dimension varies fastest: with shape {2, 3}, element (1, 2) is values[1 * 3 + 2],
    // that is values[5].
    std::vector<float> values;
};

}  // namespace vision

namespace vision::postprocess {

extern const std::array<std::string_view, 80> COCO_LABELS;

float to_probability(float v);

std::vector<FaceDetection> decode_scrfd(std::span<const TensorOutput> outputs, std::span<const std::uint64_t> strides,
                                        std::uint32_t anchors, float score_threshold, float iou_threshold,
                                        std::uint32_t input_width, std::uint32_t input_height);
FaceDetection unmap_face(const FaceDetection& face, const preprocess::LetterboxParams& params);

std::vector<ObjectDetection> decode_yolox(const TensorOutput& output, std::span<const std::string_view> labels,
                                          std::size_t label_count, std::uint32_t input_size, float score_threshold,
                                          float iou_threshold);
std::vector<ObjectLabel> into_labels(const std::vector<ObjectDetection>& detections);

std::vector<TextBox> decode_text_map(const TensorOutput& map, const preprocess::LetterboxParams& params,
                                     float pixel_threshold, float region_threshold);

}  // namespace vision::postprocess
