// Error texts, the model registry and the clustering of embeddings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "vision/cluster.hpp"
#include "vision/error.hpp"
#include "vision/models.hpp"

namespace {

using vision::VisionError;
using vision::models::ModelKind;
using vision::models::ModelFile;

// Each row pairs one factory function with the kind and the exact text it must give. The Io row
// also depends on the platform's wording for errno messages, so that text may differ elsewhere.
TEST(VisionErrorTest, EveryKindHasItsText) {
    struct Case {
        VisionError error;
        VisionError::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {VisionError::invalid_image_buffer(400, 399), VisionError::Kind::InvalidImageBuffer,
         "invalid image buffer: expected 400 RGBA bytes, got 399"},
        {VisionError::invalid_embedding_dim(512, 128), VisionError::Kind::InvalidEmbeddingDim,
         "invalid embedding dimension: expected 512, got 128"},
        {VisionError::invalid_input("bad"), VisionError::Kind::InvalidInput, "invalid input: bad"},
        {VisionError::model_not_installed("objects", "/d/models"), VisionError::Kind::ModelNotInstalled,
         "model pack objects is not installed in /d/models"},
        {VisionError::placeholder_model("ocr"), VisionError::Kind::PlaceholderModel,
         "model pack ocr still has placeholder URL or SHA-256"},
        {VisionError::backend("x"), VisionError::Kind::Backend, "backend error: x"},
        {VisionError::backend_unavailable("y"), VisionError::Kind::BackendUnavailable, "backend unavailable: y"},
        {VisionError::http("z"), VisionError::Kind::Http, "http error: z"},
        {VisionError::io(std::make_error_code(std::errc::no_such_file_or_directory)), VisionError::Kind::Io,
         "io error: No such file or directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.text);
    }
    // The table has nine rows and Io is the ninth. A new enumerator placed before Io shifts this
    // number, which is the sign that the table needs a row for it.
    EXPECT_EQ(static_cast<int>(VisionError::Kind::Io), 8);
}

// Both name arrays follow the order of ModelKind::ALL, so position i must agree in the arrays, in
// ALL and in the kind's numeric value.
TEST(RegistryTest, KindsInOrderWithTheirNames) {
    const char* ids[] = {"face-detect", "face-embed", "objects", "ocr"};
    const char* shorts[] = {"scrfd", "edgeface", "yolox", "ppocrv5"};
    ASSERT_EQ(ModelKind::ALL.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        ModelKind k = ModelKind::ALL[i];
        // The numeric value equals the position in ALL, so it can serve as a table index.
        // Reordering ALL or the enumerators alone breaks this.
        EXPECT_EQ(static_cast<std::size_t>(k.value), i);
        EXPECT_EQ(ModelKind::name(k), ids[i]);
        EXPECT_EQ(ModelKind::short_name(k), shorts[i]);
        // Looking a kind up and getting the same kind back shows that its spec row sits in the
        // right place; two swapped rows would fail here.
        EXPECT_EQ(ModelKind::spec(k).kind, k);
        EXPECT_FALSE(ModelKind::files(k).empty());
    }
    // ModelKind wraps a single byte; a non-static data member added to it would change the size.
    EXPECT_EQ(sizeof(ModelKind), 1u);
}

// The whole string is pinned, so changing any model's description, short name or revision tag must
// be matched here.
TEST(RegistryTest, ModelPackRevisionIsExact) {
    const std::string rev = vision::models::model_pack_revision();
    EXPECT_EQ(rev,
              "face-detect:SCRFD-10G buffalo_l 640 f32:scrfd:scrfd-10g-buffalo-r1;"
              "face-embed:EdgeFace-Base f32:edgeface:edgeface-base-r1;"
              "objects:YOLOX-S 640 f32:yolox:yolox-s-r1;"
              "ocr:PP-OCRv5 mobile English det+rec:ppocrv5:ppocrv5-mobile-en-r1");
    // Four entries joined by semicolons give 3 separators, and four fields per entry give 3 colons
    // each, 12 in total. A field that contained either character would upset these counts.
    EXPECT_EQ(std::count(rev.begin(), rev.end(), ';'), 3);
    EXPECT_EQ(std::count(rev.begin(), rev.end(), ':'), 12);
    EXPECT_NE(rev.front(), ';');
    EXPECT_NE(rev.back(), ';');
    // The kinds are passed in reverse of their order in ALL. Entry 0 must be the ocr one, so the
    // result follows the caller's order and not the table's.
    const ModelKind some[] = {ModelKind::Ocr, ModelKind::FaceDetect};
    auto entries = vision::models::revision_entries(some);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "ocr:PP-OCRv5 mobile English det+rec:ppocrv5:ppocrv5-mobile-en-r1");
}

// The order of the paths matters because primary_path returns the same path as the first element
// of file_paths: for Ocr that is the detection model, ahead of the recognition model and the
// dictionary.
TEST(RegistryTest, FilePathsInTableOrder) {
    const std::filesystem::path d = "/m";
    auto ocr = ModelKind::file_paths(ModelKind::Ocr, d);
    ASSERT_EQ(ocr.size(), 3u);
    EXPECT_EQ(ocr[0], d / "ch_PP-OCRv5_det_mobile.onnx");
    EXPECT_EQ(ocr[1], d / "en_PP-OCRv5_rec_mobile.onnx");
    EXPECT_EQ(ocr[2], d / "ppocrv5_en_dict.txt");
    EXPECT_EQ(ModelKind::primary_path(ModelKind::Ocr, d), d / "ch_PP-OCRv5_det_mobile.onnx");
    EXPECT_EQ(ModelKind::primary_path(ModelKind::FaceDetect, d), d / "det_10g.onnx");
    EXPECT_EQ(ModelKind::file_paths(ModelKind::FaceEmbed, d).front(), d / "edgeface_base.onnx");
    EXPECT_EQ(ModelKind::file_paths(ModelKind::Objects, d).front(), d / "yolox_s.onnx");
}

TEST(RegistryTest, PlaceholderRule) {
    const std::string zeros(64, '0');
    std::string one = zeros;
    one[17] = '3';
    struct Case {
        ModelFile file;
        bool placeholder;
    };
    const Case cases[] = {
        {{"a", "https://host/x/TODO/a.onnx", one, ""}, true},
        {{"a", "https://host/a.onnx", zeros, ""}, true},
        {{"a", "https://host/a.onnx", "", ""}, true},
        {{"a", "https://host/a.onnx", one, ""}, false},
        {{"a", "https://host/todo/a.onnx", one, ""}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(vision::models::is_placeholder(c.file), c.placeholder) << c.file.url;
}

TEST(RegistryTest, ShippedTableIsReal) {
    // Every file can be fetched and checked: a real HTTPS host and a real digest.
    std::size_t count = 0;
    for (ModelKind k : ModelKind::ALL)
        for (const auto& f : ModelKind::files(k)) {
            ++count;
            EXPECT_FALSE(vision::models::is_placeholder(f)) << f.name;
            ASSERT_TRUE(f.url.starts_with("https://")) << f.name;
            const std::string_view rest = f.url.substr(8);
            const std::string_view host = rest.substr(0, rest.find('/'));
            EXPECT_FALSE(host.empty()) << f.name;
            // With no slash at all, find returns npos, which is not below size() - 1, so that case
            // fails along with a lone trailing slash.
            EXPECT_LT(rest.find('/'), rest.size() - 1) << f.name << ": no path after the host";
            for (std::string_view bad : {"TODO", "todo", ".invalid", "example.", "localhost", "127.0.0.1"})
                EXPECT_EQ(host.find(bad), std::string_view::npos) << f.name << ": " << host;
            // The character before the name must be a slash, so a URL ending in "/old_a.onnx" does
            // not pass for "a.onnx". The size comparison comes before the indexing to keep the
            // index from wrapping below zero.
            EXPECT_TRUE(f.url.ends_with(f.name) && f.url.size() > f.name.size() &&
                        f.url[f.url.size() - f.name.size() - 1] == '/')
                << f.url;
            EXPECT_EQ(f.sha256.size(), 64u) << f.name;
            // Uppercase hex digits are refused too, so digests have one spelling.
            EXPECT_EQ(f.sha256.find_first_not_of("0123456789abcdef"), std::string_view::npos) << f.name;
            EXPECT_NE(f.sha256.find_first_not_of('0'), std::string_view::npos) << f.name;
            EXPECT_FALSE(f.licence.empty()) << f.name;
            EXPECT_EQ(f.licence.find('\n'), std::string_view::npos) << f.name;
        }
    // Three OCR files plus one for each of the other three kinds. Adding a file to the table means
    // raising this number.
    EXPECT_EQ(count, 6u);
    for (const auto& f : ModelKind::files(ModelKind::Ocr))
        EXPECT_EQ(f.licence, "Apache-2.0 (PaddleOCR PP-OCRv5, ONNX conversion via RapidOCR).");
    EXPECT_EQ(ModelKind::files(ModelKind::Objects)[0].licence, "Apache-2.0 (Megvii YOLOX code and weights).");
    EXPECT_EQ(ModelKind::files(ModelKind::FaceDetect)[0].licence,
              "MIT code; InsightFace weights are non-commercial research (buffalo_l).");
    const std::string_view embed = ModelKind::files(ModelKind::FaceEmbed)[0].licence;
    for (std::string_view part : {"MIT", "github.com/yakhyo/edgeface-onnx", "CC BY-NC-SA 4.0", "Idiap"})
        EXPECT_NE(embed.find(part), std::string_view::npos) << part;
}

// Gives a 512-float vector pointing along one axis. Different axes are orthogonal, so similarities
// between such vectors are exactly 1, 0 or -1, depending on the index and the sign of v.
std::vector<float> axis(std::size_t i, float v = 1.0f) {
    std::vector<float> e(512, 0.0f);
    e[i] = v;
    return e;
}

// The result of make is dereferenced unchecked, so v must hold exactly 512 floats.
vision::Embedding emb(std::vector<float> v) { return *vision::Embedding::make(std::move(v)); }

TEST(ClusterTest, EmbeddingDimensionIsChecked) {
    auto bad = vision::Embedding::make(std::vector<float>(511, 1.0f));
    // Stops the test if make succeeded, because error() may only be called on a result that holds
    // an error.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid embedding dimension: expected 512, got 511");
    std::vector<float> v(513, 0.0f);
    EXPECT_FALSE(vision::Embedding::from_slice(v));
    EXPECT_TRUE(vision::Embedding::from_slice(std::span(v).first(512)));
}

// Length must not matter: scaling by 3 still gives 1, and scaling by -2 gives -1. A zero vector
// has no direction, and dividing by its length would give NaN, so the expected result is exactly
// 0.
TEST(ClusterTest, CosineSimilarity) {
    EXPECT_FLOAT_EQ(vision::Embedding::cosine_similarity(emb(axis(0)), emb(axis(0, 3))), 1.0f);
    EXPECT_FLOAT_EQ(vision::Embedding::cosine_similarity(emb(axis(0)), emb(axis(1))), 0.0f);
    EXPECT_FLOAT_EQ(vision::Embedding::cosine_similarity(emb(axis(0)), emb(axis(0, -2))), -1.0f);
    EXPECT_EQ(vision::Embedding::cosine_similarity(emb(std::vector<float>(512, 0.0f)), emb(axis(0))), 0.0f);
}

TEST(ClusterTest, Examples) {
    using V = std::vector<std::size_t>;
    // The cosine between near and axis 0 is 1 / sqrt(1.01), about 0.995: enough to merge at 0.9,
    // but not at a threshold of 1.
    auto near = axis(0);
    near[1] = 0.1f;
    // The pairwise cosines are about 0.38 for a-b, 0.69 for a-c and 0.14 for b-c. All are positive
    // yet well below 1, so merging the three takes a very low threshold.
    std::vector<float> pos_a(512, 0.0f), pos_b(512, 0.0f), pos_c(512, 0.0f);
    pos_a[0] = 1;
    pos_a[1] = 0.2f;
    pos_b[0] = 0.2f;
    pos_b[1] = 1;
    pos_c[0] = 1;
    pos_c[2] = 1;
    struct Case {
        std::vector<vision::Embedding> e;
        float threshold;
        V expect;
    };
    const Case cases[] = {
        {{}, 0.5f, {}},
        {{emb(axis(0))}, 0.5f, {0}},
        {{emb(axis(0)), emb(axis(0))}, 0.9f, {0, 0}},
        {{emb(axis(0)), emb(axis(1))}, 0.9f, {0, 1}},
        // A and C near, B far.
        {{emb(axis(0)), emb(axis(5)), emb(near)}, 0.9f, {0, 1, 0}},
        // Above 1 acts as 1: only identical directions merge.
        {{emb(axis(0)), emb(axis(0, 2)), emb(near)}, 7.0f, {0, 0, 1}},
        // Below -1 acts as -1: all positive similarities end in one group.
        {{emb(pos_a), emb(pos_b), emb(pos_c)}, -5.0f, {0, 0, 0}},
        // The first embedding is always group 0; groups follow their smallest member.
        {{emb(axis(3)), emb(axis(4)), emb(axis(4)), emb(axis(3))}, 0.99f, {0, 1, 1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(vision::cluster_embeddings(c.e, c.threshold), c.expect);
}

TEST(ClusterTest, AverageLinkageMergesBestPairFirst) {
    // a-b 0.8, b-c 0.9, a-c ~0.44: b and c merge first; then a's average to {b,c} is ~0.62 < 0.7.
    auto mk = [](float x, float y) {
        std::vector<float> v(512, 0.0f);
        v[0] = x;
        v[1] = y;
        return emb(v);
    };
    // The vectors lie in one plane, so their angles add up: the a-c cosine is 0.8 x 0.9 - 0.6 x
    // 0.436, about 0.458, and a's average to {b,c} is about 0.629.
    const float ab = std::acos(0.8f), bc = std::acos(0.9f);
    std::vector<vision::Embedding> e = {mk(1, 0), mk(std::cos(ab), std::sin(ab)), mk(std::cos(ab + bc), std::sin(ab + bc))};
    // At 0.7, linking by the closest member would join a through its 0.8 to b, and merging a-b
    // first would leave c alone instead, with an average of about 0.679.
    EXPECT_EQ(vision::cluster_embeddings(e, 0.7f), (std::vector<std::size_t>{0, 1, 1}));
    // At 0.6 the average of 0.629 is enough, whereas linking by the farthest member would still
    // keep a apart at 0.458.
    EXPECT_EQ(vision::cluster_embeddings(e, 0.6f), (std::vector<std::size_t>{0, 0, 0}));
}

}  // namespace
