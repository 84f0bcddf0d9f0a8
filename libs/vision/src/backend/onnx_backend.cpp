/*
 * Loads a directory of ONNX models into an OnnxBackend and runs face and object detection on RGBA
 * images. load_model_set starts one engine and load_model_set_with shares it among the loaded
 * models; a model whose files are absent leaves its slot empty, while one that is present but
 * fails to load fails the whole set. A detection call checks that its slot is filled, then the
 * image, letterboxes the pixels into a fixed square, passes them through run_model and decodes the
 * raw tensors. Failures travel as VisionError values in std::expected.
 */
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "encoding/encoding.hpp"
#include "encoding/utf8.hpp"
#include "vision/backend.hpp"
#include "vision/preprocess.hpp"

namespace vision::backend {

using models::ModelKind;

// merge_food_labels compares these as whole strings, so an entry only takes effect when a detector
// label is spelled exactly the same, underscore included.
const std::array<std::string_view, 10> FOOD_LABELS = {"apple",  "pizza",  "donut",    "cake",     "banana",
                                                      "orange", "carrot", "sandwich", "broccoli", "hot_dog"};

namespace {

constexpr const char* kEngineName = "onnxruntime";

// Shortens an engine's element type name for the error text in run_model, for example "float64" to
// "F64". A name not in the table comes back unchanged, so the message still shows what the engine
// reported.
std::string type_name(const std::string& t) {
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"float32", "F32"}, {"float64", "F64"}, {"float16", "F16"}, {"int8", "I8"},     {"int16", "I16"},
        {"int32", "I32"},   {"int64", "I64"},   {"uint8", "U8"},    {"uint16", "U16"},  {"uint32", "U32"},
        {"uint64", "U64"},  {"bool", "Bool"},   {"string", "String"}, {"bfloat16", "BF16"}};
    for (auto [k, v] : names)
        if (t == k) return std::string(v);
    return t;
}

std::expected<std::string, VisionError> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(VisionError::io(std::error_code(errno, std::generic_category())));
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(VisionError::io(std::error_code(errno, std::generic_category())));
    return s;
}

// Takes the error_code overload of status, so a failed lookup does not throw. A directory counts
// as present too, since only existence is tested.
bool present(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(p, ec));
}

}  // namespace

// Loads one model with its input fixed to shape. A path ending in exactly ".onnx" is read into
// memory and patched first; any other extension, including ".ONNX", goes to the engine as a path
// without the patch. The returned LoadedModel holds the engine as well as the model.
std::expected<LoadedModel, VisionError> load_onnx_static(const std::shared_ptr<Engine>& engine,
                                                         const std::filesystem::path& path, const Shape4& shape) {
    std::expected<std::shared_ptr<EngineModel>, std::string> m;
    if (path.extension() == ".onnx") {
        // Protocol buffers cannot hold a message of 2 GiB or more: refuse before reading it all.
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        // An error from file_size is passed over here, so that read_file below reports why the
        // file can't be opened. A file of exactly 2147483647 bytes still passes, matching the
        // limit in static_input_patch.
        if (!ec && size > static_cast<std::uintmax_t>(INT32_MAX))
            return std::unexpected(VisionError::backend(fmt::format(
                "ONNX decode for static input patch: {} bytes is over the 2147483647 byte limit of an ONNX file", size)));
        auto bytes = read_file(path);
        if (!bytes) return std::unexpected(bytes.error());
        auto patched = static_input_patch(*bytes, shape);
        if (!patched) return std::unexpected(patched.error());
        m = engine->load_bytes({reinterpret_cast<const std::uint8_t*>(patched->data()), patched->size()}, shape);
    } else {
        m = engine->load_path(path, shape);
    }
    if (!m) {
        auto text = fmt::format("{} load {}: {}", engine->name(), path.string(), m.error());
        // A lost engine gets its own error kind, so a caller can tell a dead engine from a model
        // that the engine refused.
        if (engine->lost()) return std::unexpected(VisionError::backend_unavailable(std::move(text)));
        return std::unexpected(VisionError::backend(std::move(text)));
    }
    return LoadedModel{std::move(*m), engine, shape};
}

std::expected<LoadedModel, VisionError> load_onnx_static(const std::filesystem::path& path, const Shape4& shape) {
    auto engine = start_onnx_engine();
    if (!engine) return std::unexpected(engine.error());
    return load_onnx_static(*engine, path, shape);
}

// Has three outcomes: an error, an empty optional when one of the listed files is missing, or the
// loaded model. Only the first path is handed to the engine; the others merely have to exist.
std::expected<std::optional<LoadedModel>, VisionError> load_kind(const std::shared_ptr<Engine>& engine,
                                                                 const std::filesystem::path& dir, ModelKind kind,
                                                                 const Shape4& shape) {
    auto paths = ModelKind::file_paths(kind, dir);
    if (paths.empty())
        return std::unexpected(VisionError::backend(fmt::format("empty model file list for {}", ModelKind::name(kind))));
    // This must come before the load, because a missing file means "not installed" here, whereas
    // load_onnx_static would turn it into an error.
    for (const auto& p : paths)
        if (!present(p)) return std::optional<LoadedModel>{};
    auto m = load_onnx_static(engine, paths.front(), shape);
    if (!m) return std::unexpected(m.error());
    return std::optional<LoadedModel>(std::move(*m));
}

// Reads one dictionary entry per line. Position is meaning: ctc_greedy_decode maps class k to
// entry k - 1, so blank lines are kept as empty strings, and dropping one would shift the
// characters after it. "a\n\nb\n" gives "a", "", "b"; the final newline adds no fourth entry.
std::expected<std::vector<std::string>, VisionError> read_dictionary(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    if (auto fault = encoding::utf8::check(*text))
        return std::unexpected(VisionError::io_text(fmt::format("stream did not contain valid UTF-8 ({})", fault->message())));
    std::vector<std::string> out;
    std::string_view s = *text;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t nl = s.find('\n', start);
        std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only trailing white space goes.
        std::string_view t = encoding::trim_white_space(line);
        // Leading white space stays because it may be part of the entry. For " b " the trimmed
        // view starts at offset 1 with length 1, so end is 2 and " b" is kept. The pointer
        // subtraction relies on the trimmed view pointing into line; the empty case skips it.
        std::size_t end = t.empty() ? 0 : static_cast<std::size_t>(t.data() - line.data()) + t.size();
        out.emplace_back(line.substr(0, end));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Runs one inference and accepts float32 outputs only. The first output of another type fails the
// call, so a caller gets the complete list in engine order or none of it.
std::expected<std::vector<TensorOutput>, VisionError> run_model(const LoadedModel& model, std::span<const float> values,
                                                                const Shape4& shape) {
    const std::string name = model.engine ? model.engine->name() : kEngineName;
    // The flat buffer has to fill the tensor exactly: {1, 3, 640, 640} wants 1228800 floats, and
    // one more or fewer is refused before the engine sees the data.
    const std::uint64_t want = shape[0] * shape[1] * shape[2] * shape[3];
    if (values.size() != want)
        return std::unexpected(VisionError::backend(fmt::format(
            "{} input tensor: {} values do not fill the shape [{}, {}, {}, {}] ({} values)", name, values.size(),
            shape[0], shape[1], shape[2], shape[3], want)));
    auto raw = model.model->run(values, shape);
    if (!raw) {
        auto text = fmt::format("{} run: {}", name, raw.error());
        // A dead engine says nothing about this input: the caller may try it again on a new one.
        if (model.engine && model.engine->lost()) return std::unexpected(VisionError::backend_unavailable(std::move(text)));
        return std::unexpected(VisionError::backend(std::move(text)));
    }
    std::vector<TensorOutput> outs;
    outs.reserve(raw->size());
    for (auto& r : *raw) {
        if (r.type != "float32")
            return std::unexpected(VisionError::backend(fmt::format("{} output has {}, expected F32", name, type_name(r.type))));
        outs.push_back({std::move(r.shape), std::move(r.values)});
    }
    return outs;
}

// Renames food labels in place without combining entries: "apple" and "pizza" come back as two
// entries that both read "food", in their old order.
std::vector<ObjectLabel> merge_food_labels(std::vector<ObjectLabel> labels) {
    for (auto& l : labels)
        for (auto f : FOOD_LABELS)
            if (l.label == f) {
                l.label = "food";
                break;
            }
    return labels;
}

// Needs a non-null engine, which is dereferenced at once for its name. The shapes given here must
// match the sizes that the detect and recognize methods later pass to run_model.
std::expected<std::unique_ptr<OnnxBackend>, VisionError> load_model_set_with(std::shared_ptr<Engine> engine,
                                                                             const std::filesystem::path& dir) {
    auto b = std::make_unique<OnnxBackend>();
    b->models_dir = dir;
    b->engine_name = engine->name();
    auto fd = load_kind(engine, dir, ModelKind::FaceDetect, {1, 3, 640, 640});
    if (!fd) return std::unexpected(fd.error());
    b->face_detect = std::move(*fd);
    auto fe = load_kind(engine, dir, ModelKind::FaceEmbed, {1, 3, 112, 112});
    if (!fe) return std::unexpected(fe.error());
    b->face_embed = std::move(*fe);
    auto ob = load_kind(engine, dir, ModelKind::Objects, {1, 3, 640, 640});
    if (!ob) return std::unexpected(ob.error());
    b->objects = std::move(*ob);
    auto ocr = ModelKind::file_paths(ModelKind::Ocr, dir);
    // Text recognition needs its detector, recognizer and dictionary together, so if one of the
    // three is missing the slot stays empty and nothing is loaded for it. Once all are present, a
    // failure in one is an error.
    bool all = ocr.size() == 3;
    for (const auto& p : ocr) all = all && present(p);
    if (all) {
        auto det = load_onnx_static(engine, ocr[0], {1, 3, 960, 960});
        if (!det) return std::unexpected(det.error());
        auto rec = load_onnx_static(engine, ocr[1], {1, 3, 48, 320});
        if (!rec) return std::unexpected(rec.error());
        auto dict = read_dictionary(ocr[2]);
        if (!dict) return std::unexpected(dict.error());
        // The struct takes the dictionary first, although it comes last in the file list.
        b->ocr = OcrModels{std::move(*dict), std::move(*det), std::move(*rec)};
    }
    return b;
}

std::expected<std::unique_ptr<VisionBackend>, VisionError> load_model_set(const std::filesystem::path& dir,
                                                                          const EngineOptions& options) {
    auto engine = start_onnx_engine(options);
    if (!engine) return std::unexpected(engine.error());
    auto b = load_model_set_with(std::move(*engine), dir);
    if (!b) return std::unexpected(b.error());
    // Converts the pointer to the interface type by hand, as the expected returned above holds the
    // concrete OnnxBackend.
    return std::unique_ptr<VisionBackend>(std::move(*b));
}

// Returns the error, or nullopt when the image is usable. Pixels must hold exactly four bytes
// each, so a 2x3 image needs 24.
std::optional<VisionError> check_image(const RgbaImage& image) {
    // The cast comes before the multiplication so the product is formed in size_t; a 70000x70000
    // image would overflow 32-bit arithmetic. An image with a zero side and an empty buffer passes
    // this size test, which is why the sides are tested as well.
    const std::size_t expected = static_cast<std::size_t>(image.width) * image.height * 4;
    if (image.pixels.size() != expected) return VisionError::invalid_image_buffer(expected, image.pixels.size());
    // No sample position exists in an image without pixels.
    if (image.width == 0 || image.height == 0)
        return VisionError::invalid_input(fmt::format("image of {}x{} pixels has nothing to detect", image.width, image.height));
    return std::nullopt;
}

VisionError OnnxBackend::not_installed(ModelKind kind) const {
    return VisionError::model_not_installed(std::string(ModelKind::name(kind)), models_dir.string());
}

// Answers from the slots filled at load time, not from the disk, so model files added later do not
// count. On success the vector is empty and only the absence of an error matters.
std::expected<std::vector<std::uint8_t>, VisionError> OnnxBackend::require_model(ModelKind kind) const {
    bool present = false;
    switch (kind.value) {
        case ModelKind::FaceDetect: present = face_detect.has_value(); break;
        case ModelKind::FaceEmbed: present = face_embed.has_value(); break;
        case ModelKind::Objects: present = objects.has_value(); break;
        case ModelKind::Ocr: present = ocr.has_value(); break;
    }
    if (!present) return std::unexpected(not_installed(kind));
    return std::vector<std::uint8_t>{};
}

// The missing model is reported before the image is checked, so a caller without the model gets
// that error even for a bad image.
std::expected<std::vector<FaceDetection>, VisionError> OnnxBackend::detect_faces(const RgbaImage& image) const {
    if (!face_detect) return std::unexpected(not_installed(ModelKind::FaceDetect));
    if (auto e = check_image(image)) return std::unexpected(*e);
    auto [values, params] = preprocess::letterbox(image, 640, preprocess::NormalizeMode::Centered128);
    auto outs = run_model(*face_detect, values, {1, 3, 640, 640});
    if (!outs) return std::unexpected(outs.error());
    static constexpr std::uint64_t strides[] = {8, 16, 32};
    auto faces = postprocess::decode_scrfd(*outs, strides, 2, 0.7f, 0.3f, 640, 640);
    // Decoded faces are in the coordinates of the 640x640 letterboxed input; params from that same
    // letterbox call carries them back to the source image.
    for (auto& f : faces) f = postprocess::unmap_face(f, params);
    return faces;
}

std::expected<std::vector<ObjectLabel>, VisionError> OnnxBackend::detect_objects(const RgbaImage& image) const {
    if (!objects) return std::unexpected(not_installed(ModelKind::Objects));
    if (auto e = check_image(image)) return std::unexpected(*e);
    auto [values, params] = preprocess::letterbox(image, 640, preprocess::NormalizeMode::RawBgr);
    auto outs = run_model(*objects, values, {1, 3, 640, 640});
    if (!outs) return std::unexpected(outs.error());
    // front() on an empty vector is undefined, so a run that yields no tensor has to end here.
    if (outs->empty()) return std::unexpected(VisionError::backend("YOLOX produced no output"));
    auto dets = postprocess::decode_yolox(outs->front(), postprocess::COCO_LABELS, 80, 640, 0.35f, 0.5f);
    // Food names are merged last, after the detections have become label entries, so the decoder
    // still works with the full label table.
    return merge_food_labels(postprocess::into_labels(dets));
}

}  // namespace vision::backend
