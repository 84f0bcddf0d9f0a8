/*
 * Holds the fixed table of model packs and answers lookups by kind. Each pack's file list feeds a
 * row of kSpecs, and the ModelKind functions index that table, and kShortNames beside it, by the
 * kind's numeric value. The revision functions flatten the same rows into text, so an edit to an
 * id, display name, short name or revision changes the string that identifies the whole set.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vision/models.hpp"

namespace vision::models {
namespace {

// Addresses are pinned (a commit, a release tag or a model revision) wherever the host allows, and
// each digest is the SHA-256 published for that file (its Git LFS pointer or the exporter's pinned
// hash); a download that differs fails its check. Sizes are noted for a reader; nothing reads them.
constexpr std::string_view kOcrLicence = "Apache-2.0 (PaddleOCR PP-OCRv5, ONNX conversion via RapidOCR).";

// A digest is compared as text, so letter case counts. ensure_files also checks files already on
// disk: after a digest changes here, an installed file of the same name fails with a mismatch and
// is not fetched again.
constexpr ModelFile kFaceDetectFiles[] = {
    // 16923827 bytes. Same bytes: https://github.com/yakhyo/uniface/releases/download/weights/scrfd_10g_kps.onnx
    {"det_10g.onnx",
     "https://huggingface.co/public-data/insightface/resolve/33c1063c49c785b7652d3fd529f86fa4f149392b/models/"
     "buffalo_l/det_10g.onnx",
     "5838f7fe053675b1c7a08b633df49e7af5495cee0493c7dcf6697200b85b5b91",
     "MIT code; InsightFace weights are non-commercial research (buffalo_l)."},
};
constexpr ModelFile kFaceEmbedFiles[] = {
    // Size not published (about 70 MB).
    {"edgeface_base.onnx", "https://github.com/yakhyo/edgeface-onnx/releases/download/weights/edgeface_base.onnx",
     "b56942f072c67385f44734b9458b0ccc4a2226888a113f77e0c802ad0c77b4c3",
     "MIT (ONNX conversion, https://github.com/yakhyo/edgeface-onnx); CC BY-NC-SA 4.0 (Idiap EdgeFace weights)."},
};
constexpr ModelFile kObjectFiles[] = {
    // 35858002 bytes. Same bytes:
    // https://media.githubusercontent.com/media/opencv/opencv_zoo/c79d9191ff792df933d348bd1c4de05edf77ddf9/models/object_detection_yolox/object_detection_yolox_2022nov.onnx
    {"yolox_s.onnx", "https://github.com/Megvii-BaseDetection/YOLOX/releases/download/0.1.1rc0/yolox_s.onnx",
     "c5c2d13e59ae883e6af3b45daea64af4833a4951c92d116ec270d9ddbe998063", "Apache-2.0 (Megvii YOLOX code and weights)."},
};
// Order matters: the detector comes first, and primary_path() returns the first entry.
constexpr ModelFile kOcrFiles[] = {
    // 4819576 bytes.
    {"ch_PP-OCRv5_det_mobile.onnx",
     "https://www.modelscope.cn/models/RapidAI/RapidOCR/resolve/v3.9.2/onnx/PP-OCRv5/det/ch_PP-OCRv5_det_mobile.onnx",
     "4d97c44a20d30a81aad087d6a396b08f786c4635742afc391f6621f5c6ae78ae", kOcrLicence},
    // 7872351 bytes.
    {"en_PP-OCRv5_rec_mobile.onnx",
     "https://www.modelscope.cn/models/RapidAI/RapidOCR/resolve/v3.9.2/onnx/PP-OCRv5/rec/en_PP-OCRv5_rec_mobile.onnx",
     "c3461add59bb4323ecba96a492ab75e06dda42467c9e3d0c18db5d1d21924be8", kOcrLicence},
    // 1416 bytes; the recognizer's own dictionary, from the PaddleOCR repository at a fixed commit.
    {"ppocrv5_en_dict.txt",
     "https://raw.githubusercontent.com/PaddlePaddle/PaddleOCR/a4b5620fee72409226c63d6796cb50868bbf77e1/ppocr/utils/"
     "dict/ppocrv5_en_dict.txt",
     "e025a66d31f327ba0c232e03f407ae8d105e1e709e7ccb3f408aa778c24e70d6", kOcrLicence},
};

// Row order must follow the numeric values of ModelKind, since spec() indexes by value and does
// not compare the kind stored in the row.
const ModelSpec kSpecs[] = {
    {ModelKind::FaceDetect, "face-detect", "SCRFD-10G buffalo_l 640 f32", kFaceDetectFiles, "scrfd-10g-buffalo-r1"},
    {ModelKind::FaceEmbed, "face-embed", "EdgeFace-Base f32", kFaceEmbedFiles, "edgeface-base-r1"},
    {ModelKind::Objects, "objects", "YOLOX-S 640 f32", kObjectFiles, "yolox-s-r1"},
    {ModelKind::Ocr, "ocr", "PP-OCRv5 mobile English det+rec", kOcrFiles, "ppocrv5-mobile-en-r1"},
};
// Parallel to kSpecs: a new kind needs an entry at the same position in both.
constexpr std::string_view kShortNames[] = {"scrfd", "edgeface", "yolox", "ppocrv5"};

}  // namespace

// No bounds check: the value must be a valid row number. The reference points into a static table
// and stays valid for the life of the program.
const ModelSpec& ModelKind::spec(ModelKind kind) { return kSpecs[kind.value]; }
std::string_view ModelKind::name(ModelKind kind) { return spec(kind).id; }
std::span<const ModelFile> ModelKind::files(ModelKind kind) { return spec(kind).files; }
std::string_view ModelKind::revision(ModelKind kind) { return spec(kind).revision; }
std::string_view ModelKind::short_name(ModelKind kind) { return kShortNames[kind.value]; }

// Needs a pack with at least one file, as front() on an empty span is undefined.
std::filesystem::path ModelKind::primary_path(ModelKind kind, const std::filesystem::path& dir) {
    return dir / std::string(files(kind).front().name);
}

std::vector<std::filesystem::path> ModelKind::file_paths(ModelKind kind, const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& f : files(kind)) out.push_back(dir / std::string(f.name));
    return out;
}

// One entry per kind, in the order given, such as "objects:YOLOX-S 640 f32:yolox:yolox-s-r1".
std::vector<std::string> revision_entries(std::span<const ModelKind> kinds) {
    std::vector<std::string> out;
    for (ModelKind k : kinds) {
        const auto& s = ModelKind::spec(k);
        out.push_back(fmt::format("{}:{}:{}:{}", s.id, s.display_name, ModelKind::short_name(k), s.revision));
    }
    return out;
}

// Joins the entries in the order of ModelKind::ALL, so reordering that list changes the result
// even when no model did.
std::string model_pack_revision() {
    std::vector<ModelKind> all(ModelKind::ALL.begin(), ModelKind::ALL.end());
    return fmt::format("{}", fmt::join(revision_entries(all), ";"));
}

bool is_placeholder(const ModelFile& file) {
    if (file.url.find("TODO") != std::string_view::npos) return true;
    return file.sha256.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace vision::models
