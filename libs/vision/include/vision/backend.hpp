#pragma once
// The inference back end: the four model kinds run on RGBA images through an ONNX engine, with
// the static input patch, face alignment and text recognition.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/image.hpp"
#include "vision/error.hpp"
#include "vision/models.hpp"
#include "vision/postprocess.hpp"
#include "vision/types.hpp"

namespace vision::backend {

using media::image::RgbaImage;
using Shape4 = std::array<std::uint64_t, 4>;

// One output as the engine hands it over: its element type name ("float32", "int64", ...),
// shape and, for 32-bit floats, its values.
struct RawOutput {
    std::string type;
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};

// A model prepared by an engine for one fixed input shape.
class EngineModel {
public:
    virtual ~EngineModel() = default;
    virtual std::expected<std::vector<RawOutput>, std::string> run(std::span<const float> values,
                                                                   const Shape4& shape) = 0;
};

// The seam in front of the inference engine.
class Engine {
public:
    virtual ~Engine() = default;
    // Short lower-case name; it begins the engine's error texts.
    virtual std::string name() const = 0;
    virtual std::expected<std::shared_ptr<EngineModel>, std::string> load_bytes(std::span<const std::uint8_t> bytes,
                                                                                const Shape4& shape) = 0;
    virtual std::expected<std::shared_ptr<EngineModel>, std::string> load_path(const std::filesystem::path& path,
                                                                               const Shape4& shape) = 0;
    // True once the engine itself is gone (its process ended, broke off or stopped answering):
    // nothing it loaded can run again, and a failure is the engine's, not the input's.
    virtual bool lost() const { return false; }
};

struct EngineOptions {
    // Intra-op threads; 0 leaves ONNX Runtime's default.
    unsigned threads = 0;
    // Longest wait for the engine's greeting once started, and for one answer of it (a load or a
    // run); past either the engine is ended and counts as lost.
    std::chrono::milliseconds start_timeout = std::chrono::minutes(5);
    std::chrono::milliseconds answer_timeout = std::chrono::minutes(5);
};

// The engine folder: "vision-engine" beside the running program, or the one `cmake --install`
// put with it (share/pixora/vision-engine of its prefix), else VISION_ENGINE_DIR, else the source
// tree's.
std::filesystem::path engine_dir();

// ONNX Runtime in a child `node engine.mjs` run from engine_dir(). Fails with
// BackendUnavailable when the child cannot be started.
std::expected<std::shared_ptr<Engine>, VisionError> start_onnx_engine(const EngineOptions& options = {});

struct LoadedModel {
    std::shared_ptr<EngineModel> model;
    std::shared_ptr<Engine> engine;  // keeps the engine alive while the model is
    Shape4 input_shape{};
};

class VisionBackend {
public:
    virtual ~VisionBackend() = default;
    virtual std::string name() const = 0;
    virtual std::expected<std::vector<std::uint8_t>, VisionError> require_model(models::ModelKind kind) const = 0;
    virtual std::expected<std::vector<FaceDetection>, VisionError> detect_faces(const RgbaImage& image) const = 0;
    virtual std::expected<std::vector<float>, VisionError> embed_face(const RgbaImage& image,
                                                                      const FaceDetection& face) const = 0;
    virtual std::expected<std::vector<ObjectLabel>, VisionError> detect_objects(const RgbaImage& image) const = 0;
    virtual std::expected<std::vector<TextBlock>, VisionError> recognize_text(const RgbaImage& image) const = 0;
};

struct OcrModels {
    std::vector<std::string> dictionary;
    LoadedModel detector;
    LoadedModel recognizer;
};

class OnnxBackend final : public VisionBackend {
public:
    std::filesystem::path models_dir;
    std::optional<OcrModels> ocr;
    std::optional<LoadedModel> face_detect;
    std::optional<LoadedModel> face_embed;
    std::optional<LoadedModel> objects;
    std::string engine_name = "onnxruntime";

    std::string name() const override { return engine_name; }
    std::expected<std::vector<std::uint8_t>, VisionError> require_model(models::ModelKind kind) const override;
    std::expected<std::vector<FaceDetection>, VisionError> detect_faces(const RgbaImage& image) const override;
    std::expected<std::vector<float>, VisionError> embed_face(const RgbaImage& image,
                                                              const FaceDetection& face) const override;
    std::expected<std::vector<ObjectLabel>, VisionError> detect_objects(const RgbaImage& image) const override;
    std::expected<std::vector<TextBlock>, VisionError> recognize_text(const RgbaImage& image) const override;

private:
    VisionError not_installed(models::ModelKind kind) const;
};

// The image's buffer must hold width x height RGBA pixels, and at least one.
std::optional<VisionError> check_image(const RgbaImage& image);

// Loads every kind whose files are all present; missing files are not an error.
std::expected<std::unique_ptr<VisionBackend>, VisionError> load_model_set(const std::filesystem::path& dir,
                                                                          const EngineOptions& options = {});
std::expected<std::unique_ptr<OnnxBackend>, VisionError> load_model_set_with(std::shared_ptr<Engine> engine,
                                                                             const std::filesystem::path& dir);
std::expected<std::optional<LoadedModel>, VisionError> load_kind(const std::shared_ptr<Engine>& engine,
                                                                 const std::filesystem::path& dir,
                                                                 models::ModelKind kind, const Shape4& shape);
std::expected<LoadedModel, VisionError> load_onnx_static(const std::shared_ptr<Engine>& engine,
                                                         const std::filesystem::path& path, const Shape4& shape);
// The same with an engine child of its own.
std::expected<LoadedModel, VisionError> load_onnx_static(const std::filesystem::path& path, const Shape4& shape);

// The model's symbolic input dimensions fixed to the shape (first input, first four dims), its
// value_info dropped and the same names fixed on every input and output.
std::expected<std::string, VisionError> static_input_patch(std::string_view model_bytes, const Shape4& shape);

std::expected<std::vector<std::string>, VisionError> read_dictionary(const std::filesystem::path& path);
std::expected<std::vector<TensorOutput>, VisionError> run_model(const LoadedModel& model, std::span<const float> values,
                                                                const Shape4& shape);

extern const std::array<std::string_view, 10> FOOD_LABELS;
std::vector<ObjectLabel> merge_food_labels(std::vector<ObjectLabel> labels);

// Face alignment: the 112 x 112 crop whose five landmarks sit on the template.
RgbaImage align_face(const RgbaImage& image, const std::array<Point, 5>& landmarks);
// The similarity transform (a, b, c, d) from template to landmarks.
std::array<float, 4> similarity_transform(const std::array<Point, 5>& landmarks);

// Text recognition steps.
struct TextLine {
    BBox bbox;
    float score_sum = 0;
    std::uint32_t count = 0;
};
struct TextRegion {
    enum class Kind : std::uint8_t { Line, Box };
    BBox bbox;
    float score = 0;
    Kind kind = Kind::Box;
};
std::vector<TextLine> group_lines(const std::vector<TextBox>& boxes);
std::optional<RgbaImage> crop_region(const RgbaImage& image, const TextRegion& region);
// The recognizer width of a crop: width x 48 / height, rounded, at least 1.
std::uint32_t recognizer_width(std::uint32_t crop_width, std::uint32_t crop_height);
std::vector<float> pack_recognizer_input(std::span<const float> values, std::uint32_t width);
std::pair<std::string, float> ctc_greedy_decode(const TensorOutput& output, const std::vector<std::string>& dictionary);
float step_confidence(std::span<const float> row, std::size_t best);

}  // namespace vision::backend
