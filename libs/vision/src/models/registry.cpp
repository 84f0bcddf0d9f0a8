#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vision/models.hpp"

namespace vision::models {
namespace {

// Addresses and digests come from published Git LFS pointer files (SHA-256 and size) of public
// repositories; the address is the repository's LFS media address of the same commit. A file
// without such a published digest keeps a "TODO" address, so it is refused rather than fetched
// unverified. A user who has the files places them in the models directory.
constexpr std::string_view kZeroDigest = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kOcrLicence = "Apache-2.0 (PaddleOCR PP-OCRv5, ONNX conversion via RapidOCR).";

constexpr ModelFile kFaceDetectFiles[] = {
    {"det_10g.onnx",
     "https://media.githubusercontent.com/media/lucdao/camera_control/1d1dffb1a726de784e70025e1d3768ffbfd60fb2/"
     "models/det_10g.onnx",
     "66d85c1759c845d25588c5ba4c79e7ca25e4f3e6cdccad91287a223db588e0cb",
     "MIT code; InsightFace weights are non-commercial research (buffalo_l)."},
};
constexpr ModelFile kFaceEmbedFiles[] = {
    {"edgeface_base.onnx", "https://TODO.invalid/edgeface_base.onnx", kZeroDigest,
     "MIT (ONNX conversion; converter repository to be recorded with the address); "
     "CC BY-NC-SA 4.0 (Idiap EdgeFace weights)."},
};
constexpr ModelFile kObjectFiles[] = {
    {"yolox_s.onnx", "https://TODO.invalid/yolox_s.onnx", kZeroDigest, "Apache-2.0 (Megvii YOLOX code and weights)."},
};
constexpr ModelFile kOcrFiles[] = {
    {"ch_PP-OCRv5_det_mobile.onnx", "https://TODO.invalid/det/ch_PP-OCRv5_det_mobile.onnx", kZeroDigest, kOcrLicence},
    {"en_PP-OCRv5_rec_mobile.onnx", "https://TODO.invalid/rec/en_PP-OCRv5_rec_mobile.onnx", kZeroDigest, kOcrLicence},
    {"ppocrv5_en_dict.txt", "https://TODO.invalid/dict/ppocrv5_en_dict.txt", kZeroDigest, kOcrLicence},
};

const ModelSpec kSpecs[] = {
    {ModelKind::FaceDetect, "face-detect", "SCRFD-10G buffalo_l 640 f32", kFaceDetectFiles, "scrfd-10g-buffalo-r1"},
    {ModelKind::FaceEmbed, "face-embed", "EdgeFace-Base f32", kFaceEmbedFiles, "edgeface-base-r1"},
    {ModelKind::Objects, "objects", "YOLOX-S 640 f32", kObjectFiles, "yolox-s-r1"},
    {ModelKind::Ocr, "ocr", "PP-OCRv5 mobile English det+rec", kOcrFiles, "ppocrv5-mobile-en-r1"},
};
constexpr std::string_view kShortNames[] = {"scrfd", "edgeface", "yolox", "ppocrv5"};

}  // namespace

const ModelSpec& ModelKind::spec(ModelKind kind) { return kSpecs[kind.value]; }
std::string_view ModelKind::name(ModelKind kind) { return spec(kind).id; }
std::span<const ModelFile> ModelKind::files(ModelKind kind) { return spec(kind).files; }
std::string_view ModelKind::revision(ModelKind kind) { return spec(kind).revision; }
std::string_view ModelKind::short_name(ModelKind kind) { return kShortNames[kind.value]; }

std::filesystem::path ModelKind::primary_path(ModelKind kind, const std::filesystem::path& dir) {
    return dir / std::string(files(kind).front().name);
}

std::vector<std::filesystem::path> ModelKind::file_paths(ModelKind kind, const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& f : files(kind)) out.push_back(dir / std::string(f.name));
    return out;
}

std::vector<std::string> revision_entries(std::span<const ModelKind> kinds) {
    std::vector<std::string> out;
    for (ModelKind k : kinds) {
        const auto& s = ModelKind::spec(k);
        out.push_back(fmt::format("{}:{}:{}:{}", s.id, s.display_name, ModelKind::short_name(k), s.revision));
    }
    return out;
}

std::string model_pack_revision() {
    std::vector<ModelKind> all(ModelKind::ALL.begin(), ModelKind::ALL.end());
    return fmt::format("{}", fmt::join(revision_entries(all), ";"));
}

bool is_placeholder(const ModelFile& file) {
    if (file.url.find("TODO") != std::string_view::npos) return true;
    return file.sha256.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace vision::models
