// The back end through the real engine child (ONNX Runtime in node) on tiny generated models,
// and its pure steps: the static input patch, dictionary, alignment, recognition helpers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <fstream>

#include <csignal>
#include <sys/wait.h>

#include "engine_children.hpp"
#include "tiny_models.hpp"
#include "vision/backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vision;
using namespace vision::backend;
using vision::models::ModelKind;
using vision_test::Dim;
using vision_test::OutSpec;
using vision_test::image_input;
using vision_test::tiny_model;
using vision_test::embed_model;
using vision_test::scrfd_model;
using vision_test::yolox_model;

// Owns a fresh folder for one test and removes it with everything in it at scope end. Anything
// that uses the folder, such as an engine or an EngineDirOverride, is declared after it, so that
// it is destroyed first.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "vision-engine-XXXXXX").string();
        // mkdtemp replaces the six X in place and returns the same buffer, so it needs a writable
        // string, and path takes its own copy before t goes away.
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& p, const std::string& s) {
    // Binary mode matters because the contents are serialized models and dictionaries with
    // deliberate CR LF pairs. The stream closes on return, so a load that follows sees the whole
    // file.
    std::ofstream out(p, std::ios::binary);
    out << s;
}

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    RgbaImage im;
    im.width = w;
    im.height = h;
    // The value fills all four channels, alpha included. Widening before the multiplication keeps
    // the size from wrapping at 32 bits, and a zero side gives an empty buffer.
    im.pixels.assign(static_cast<std::size_t>(w) * h * 4, v);
    return im;
}

// Builds a text detector whose 960 x 960 map holds one rectangle of 0.9, 200 wide and 20 high with
// its corner at (100, 100). The box arithmetic in TextRecognisedPerLineAndPerBox rests on these
// numbers.
std::string db_model() {
    OutSpec o{"map", {std::string("batch"), 1, std::string("height"), std::string("width")}, {1, 1, 960, 960}, {}};
    o.values.assign(960 * 960, 0.0f);
    for (int y = 100; y < 120; ++y)
        for (int x = 100; x < 300; ++x) o.values[static_cast<std::size_t>(y) * 960 + x] = 0.9f;
    return tiny_model(image_input(), {o});
}

// 1 x 40 x 5 rows of probabilities spelling "ab c" with the dictionary a, b, c (class 4 = space).
std::string recognizer_model() {
    const int T = 40, C = 5;
    OutSpec o{"logits", {std::string("batch"), T, C}, {1, T, C}, {}};
    o.values.assign(T * C, 0.0f);
    // Class 0 is the blank, so the steps read a, a, blank, b, space, c. The repeated a collapses
    // to one and the result is "ab c"; the other 34 steps are blank.
    const int best[] = {1, 1, 0, 2, 4, 3};
    for (int t = 0; t < T; ++t) {
        const int b = t < 6 ? best[t] : 0;
        // The four losing classes share 0.1, so each row sums to 1 (0.9 + 4 x 0.025) and
        // step_confidence takes 0.9 as it stands instead of applying a softmax.
        for (int c = 0; c < C; ++c) o.values[static_cast<std::size_t>(t * C + c)] = c == b ? 0.9f : 0.025f;
    }
    return tiny_model(image_input(), {o});
}

// Gives each test its own model folder. Files have to be put there before load(), since a backend
// reflects what the folder held when it was loaded; a test that adds a file loads again.
struct EngineFixture : ::testing::Test {
    TempDir dir;
    void put(const std::string& name, const std::string& bytes) { write_file(dir.path / name, bytes); }
    std::unique_ptr<VisionBackend> load() {
        auto b = load_model_set(dir.path);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method has one to
        // return. A failed load therefore yields null, and callers check the pointer before using
        // it. The error text is evaluated only on failure.
        EXPECT_TRUE(b) << b.error().message();
        return b ? std::move(*b) : nullptr;
    }
};

using BackendTest = EngineFixture;

// A folder with a single model still loads; the other kinds fail only when they are asked for,
// with an error that names the pack and the folder.
TEST_F(BackendTest, FaceModelAlone) {
    put("det_10g.onnx", scrfd_model());
    auto b = load();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->name(), "onnxruntime");
    EXPECT_TRUE(b->require_model(ModelKind::FaceDetect));
    // A 320 x 320 picture: letterbox scale 2, no padding.
    auto faces = b->detect_faces(solid(320, 320, 128));
    ASSERT_TRUE(faces) << faces.error().message();
    ASSERT_EQ(faces->size(), 1u);
    EXPECT_FLOAT_EQ((*faces)[0].score, 0.95f);
    // Coordinates are those of the picture, not of the model's 640 x 640 frame: the box was 32, 0,
    // 64, 64 there and the landmark 80, 48, both divided by the scale of 2.
    EXPECT_EQ((*faces)[0].bbox, (BBox{16, 0, 32, 32}));
    EXPECT_EQ((*faces)[0].landmarks[0], (Point{40, 24}));
    auto objects = b->detect_objects(solid(10, 10, 0));
    ASSERT_FALSE(objects);
    EXPECT_EQ(objects.error().message(), "model pack objects is not installed in " + dir.path.string());
    for (ModelKind k : {ModelKind::FaceEmbed, ModelKind::Objects, ModelKind::Ocr})
        EXPECT_EQ(b->require_model(k).error().kind(), VisionError::Kind::ModelNotInstalled);
    EXPECT_EQ(b->recognize_text(solid(4, 4, 0)).error().message(),
              "model pack ocr is not installed in " + dir.path.string());
    // Buffers that do not hold the image, and images without pixels, are refused, never sampled.
    RgbaImage short_buf = solid(10, 10, 0);
    // 10 x 10 x 4 is 400 bytes, so this buffer is exactly one byte short.
    short_buf.pixels.resize(399);
    EXPECT_EQ(b->detect_faces(short_buf).error().message(), "invalid image buffer: expected 400 RGBA bytes, got 399");
    // With width 0 the empty buffer has just the expected length, 0 x 7 x 4, so a length
    // comparison alone would let it through; the zero side has to be refused by itself.
    EXPECT_EQ(b->detect_faces(solid(0, 7, 0)).error().kind(), VisionError::Kind::InvalidInput);
}

TEST_F(BackendTest, ObjectsWithFoodMerged) {
    put("yolox_s.onnx", yolox_model());
    auto b = load();
    ASSERT_TRUE(b);
    auto labels = b->detect_objects(solid(640, 640, 50));
    ASSERT_TRUE(labels) << labels.error().message();
    // Merging renames labels but does not join them: two foods stay two entries with their own
    // scores, and the list runs from the highest score down.
    ASSERT_EQ(labels->size(), 3u);
    EXPECT_EQ((*labels)[0], (ObjectLabel{"food", 0.9f}));
    EXPECT_EQ((*labels)[1], (ObjectLabel{"food", 0.8f}));
    EXPECT_EQ((*labels)[2], (ObjectLabel{"dog", 0.7f}));
}

TEST_F(BackendTest, EmbeddingIsUnitLengthOrRefused) {
    put("det_10g.onnx", scrfd_model());
    put("edgeface_base.onnx", embed_model(512, 0.5f));
    auto b = load();
    ASSERT_TRUE(b);
    auto im = solid(320, 320, 90);
    auto faces = b->detect_faces(im);
    ASSERT_TRUE(faces && faces->size() == 1);
    auto e = b->embed_face(im, faces->front());
    ASSERT_TRUE(e) << e.error().message();
    ASSERT_EQ(e->size(), 512u);
    float s = 0;
    for (float v : *e) s += v * v;
    EXPECT_NEAR(s, 1.0f, 1e-5);
    // 512 equal values scaled to unit length are each 1 / sqrt(512), about 0.0442.
    EXPECT_NEAR((*e)[0], 1.0f / std::sqrt(512.0f), 1e-6);

    // This folder holds no detector, so the face found by the first backend is passed in; a face
    // is plain data and not tied to the backend that found it.
    TempDir other;
    write_file(other.path / "edgeface_base.onnx", embed_model(256, 0.5f));
    auto b256 = load_model_set(other.path);
    ASSERT_TRUE(b256);
    auto bad = (*b256)->embed_face(im, faces->front());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "backend error: EdgeFace produced 256 dims, expected 512");
    // An all-zero embedding has no length to divide by. It comes back unchanged as zeros, where a
    // division would have filled it with NaN.
    write_file(other.path / "edgeface_base.onnx", embed_model(512, 0.0f));
    auto zero = (*load_model_set(other.path))->embed_face(im, faces->front());
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, std::vector<float>(512, 0.0f));
}

TEST_F(BackendTest, TextRecognisedPerLineAndPerBox) {
    put("ch_PP-OCRv5_det_mobile.onnx", db_model());
    put("en_PP-OCRv5_rec_mobile.onnx", recognizer_model());
    auto b0 = load();
    ASSERT_TRUE(b0);
    EXPECT_FALSE(b0->require_model(ModelKind::Ocr));  // no dictionary yet: no text recognition
    // Text recognition needs detector, recognizer and dictionary together. The folder is loaded
    // anew because b0 was built without the dictionary.
    put("ppocrv5_en_dict.txt", "a\nb\nc\n");
    auto b = load();
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->require_model(ModelKind::Ocr));
    // The picture is as large as the detector's map, so the expected boxes need no rescaling.
    auto blocks = b->recognize_text(solid(960, 960, 255));
    ASSERT_TRUE(blocks) << blocks.error().message();
    // The single detected box is recognised twice, once as a line of its own and once as a box,
    // hence two blocks with equal text and position.
    ASSERT_EQ(blocks->size(), 2u);
    // The detected rectangle is grown on each side by area x 1.5 / perimeter: 6000 / 440 is about
    // 13.64. So x becomes 86.36 and the width 227.27.
    const float d = 200.0f * 20.0f * 1.5f / (2.0f * 220.0f);
    for (const auto& blk : *blocks) {
        EXPECT_EQ(blk.text, "ab c");
        // The block score is the detection score times the mean confidence of the decoded
        // characters, 0.9 each, so about 0.81.
        EXPECT_NEAR(blk.score, 0.9f * 0.9f, 1e-5);
        EXPECT_NEAR(blk.bbox.x, 100 - d, 1e-4);
        EXPECT_NEAR(blk.bbox.w, 200 + 2 * d, 1e-4);
    }
}

TEST(EngineTest, RunModelChecksInputsAndOutputTypes) {
    TempDir dir;
    // The final true makes the output 64-bit integers. The model still loads; the type is refused
    // only when run_model reads the result.
    write_file(dir.path / "i64.onnx", tiny_model(image_input(), {{"ids", {2}, {2}, {}, true}}));
    auto m = load_onnx_static(dir.path / "i64.onnx", {1, 3, 8, 8});
    ASSERT_TRUE(m) << m.error().message();
    std::vector<float> in(3 * 8 * 8, 1.0f);
    auto r = run_model(*m, in, {1, 3, 8, 8});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "backend error: onnxruntime output has I64, expected F32");
    // 10 values are offered for a shape that needs 3 x 8 x 8 = 192, so the failure concerns the
    // input tensor and comes before any output is looked at.
    auto short_in = run_model(*m, std::span(in).first(10), {1, 3, 8, 8});
    ASSERT_FALSE(short_in);
    EXPECT_TRUE(short_in.error().message().starts_with("backend error: onnxruntime input tensor: "));
    // A model whose input shape is fixed differently than requested cannot be prepared.
    write_file(dir.path / "fixed.onnx",
               tiny_model({std::int64_t{1}, std::int64_t{3}, std::int64_t{4}, std::int64_t{4}}, {{"o", {1}, {1}, {2.5f}}}));
    auto fixed = load_onnx_static(dir.path / "fixed.onnx", {1, 3, 8, 8});
    ASSERT_FALSE(fixed);
    EXPECT_TRUE(fixed.error().message().starts_with("backend error: onnxruntime load " + (dir.path / "fixed.onnx").string() + ": "))
        << fixed.error().message();
    // The same file loads once the requested shape agrees with the one fixed in the graph, which
    // shows that the refusal above came from the shape and not from the file.
    auto ok = load_onnx_static(dir.path / "fixed.onnx", {1, 3, 4, 4});
    ASSERT_TRUE(ok);
    auto out = run_model(*ok, std::vector<float>(48, 7.0f), {1, 3, 4, 4});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].shape, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ((*out)[0].values, (std::vector<float>{2.5f}));
}

TEST(EngineTest, OutputsComeInGraphOrder) {
    TempDir dir;
    std::vector<OutSpec> outs;
    // Names run backwards, z9 down to z5, so sorting outputs by name would reverse them. Output k
    // has k + 1 values all equal to k, so shape and contents both give its position away: the
    // first is {1, 1} holding 0, the last {1, 5} holding 4.
    for (int k = 0; k < 5; ++k)
        outs.push_back({"z" + std::to_string(9 - k), {1, k + 1}, {1, k + 1}, std::vector<float>(static_cast<std::size_t>(k + 1), float(k))});
    write_file(dir.path / "m.onnx", tiny_model(image_input(), outs));
    auto m = load_onnx_static(dir.path / "m.onnx", {1, 3, 2, 2});
    ASSERT_TRUE(m);
    auto out = run_model(*m, std::vector<float>(12, 1.0f), {1, 3, 2, 2});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ((*out)[k].shape, (std::vector<std::uint64_t>{1, k + 1}));
        EXPECT_EQ((*out)[k].values.front(), float(k));
    }
}

// A damaged model file fails the whole load rather than counting as not installed. The error
// prefix tells which stage refused it: decoding for the input patch, or the engine.
TEST(EngineTest, CorruptFilesFailTheLoad) {
    TempDir dir;
    write_file(dir.path / "det_10g.onnx", "this is not a model");
    auto b = load_model_set(dir.path);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().message().starts_with("backend error: ONNX decode for static input patch: ")) << b.error().message();
    // Well-formed bytes, but a graph the engine refuses: the error names the path.
    write_file(dir.path / "det_10g.onnx", tiny_model(image_input(), {{"o", {1}, {1}, {}}}, "NoSuchOperator"));
    b = load_model_set(dir.path);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().message().starts_with("backend error: onnxruntime load " + (dir.path / "det_10g.onnx").string() + ": "))
        << b.error().message();
}

TEST(EngineTest, CapitalExtensionIsLoadedByPathWithoutThePatch) {
    TempDir dir;
    // Not a model: through the patch it would fail to decode; by path the engine reports it.
    write_file(dir.path / "m.ONNX", "garbage");
    auto bad = load_onnx_static(dir.path / "m.ONNX", {1, 3, 4, 4});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("backend error: onnxruntime load " + (dir.path / "m.ONNX").string() + ": "))
        << bad.error().message();
    // The same path now holds a real model, so the capital extension itself is no obstacle to
    // loading and running.
    write_file(dir.path / "m.ONNX", tiny_model(image_input(), {{"o", {1}, {1}, {4.0f}}}));
    auto m = load_onnx_static(dir.path / "m.ONNX", {1, 3, 4, 4});
    ASSERT_TRUE(m) << m.error().message();
    auto out = run_model(*m, std::vector<float>(48, 0.0f), {1, 3, 4, 4});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0].values, (std::vector<float>{4.0f}));
}

using vision_test::EngineDirOverride;

TEST(EngineTest, AKilledEngineIsLostNotTheInputsFault) {
    TempDir dir;
    write_file(dir.path / "m.onnx", tiny_model(image_input(), {{"o", {1}, {1}, {3.0f}}}));
    // The process may already have engine children from earlier tests, so the one started here is
    // identified as the difference between two listings.
    const auto before = vision_test::engine_children();
    auto engine = start_onnx_engine();
    ASSERT_TRUE(engine) << engine.error().message();
    auto m = load_onnx_static(*engine, dir.path / "m.onnx", {1, 3, 2, 2});
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(run_model(*m, std::vector<float>(12, 1.0f), {1, 3, 2, 2}));
    EXPECT_FALSE((*engine)->lost());
    std::vector<pid_t> started;
    for (pid_t p : vision_test::engine_children())
        if (std::find(before.begin(), before.end(), p) == before.end()) started.push_back(p);
    // Exactly one new child must be found before the kill, so that the signal cannot hit another
    // test's engine.
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(::kill(started[0], SIGKILL), 0);
    // The second round checks that the loss is remembered: later calls still fail as unavailable
    // and still report the signal that ended the child.
    for (int round = 0; round < 2; ++round) {
        auto r = run_model(*m, std::vector<float>(12, 1.0f), {1, 3, 2, 2});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), VisionError::Kind::BackendUnavailable) << r.error().message();
        EXPECT_NE(r.error().message().find("signal: 9"), std::string::npos) << r.error().message();
    }
    EXPECT_TRUE((*engine)->lost());
    // A lost engine is not restarted behind the caller's back; loading through it fails as well,
    // although the model file is fine.
    auto again = load_onnx_static(*engine, dir.path / "m.onnx", {1, 3, 2, 2});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), VisionError::Kind::BackendUnavailable);
    // The input's own faults stay errors of the input.
    auto fresh = load_onnx_static(dir.path / "m.onnx", {1, 3, 2, 2});
    ASSERT_TRUE(fresh);
    // 5 values for a shape of 12 is the caller's mistake, so the kind is Backend.
    // BackendUnavailable is kept for a lost engine, and callers can tell the two apart.
    EXPECT_EQ(run_model(*fresh, std::vector<float>(5, 1.0f), {1, 3, 2, 2}).error().kind(), VisionError::Kind::Backend);
}

TEST(EngineTest, AnEngineThatStopsAnsweringIsEndedAndLost) {
    // Greets like the real engine, then reads requests and never answers.
    TempDir dir;
    // The greeting is 9 bytes: a little-endian length of 5, which counts the bytes after itself,
    // then a zero status byte and a 32-bit zero.
    write_file(dir.path / "engine.mjs",
               "const b = Buffer.alloc(9); b.writeUInt32LE(5, 0); b.writeUInt8(0, 4); b.writeUInt32LE(0, 5);\n"
               "process.stdout.write(b); process.stdin.on('data', () => {});\n");
    // Has to be in place before the engine starts, since it decides which engine.mjs is run.
    // Declared after dir, it restores the variable before the folder is removed.
    EngineDirOverride over(dir.path);
    // The short timeout keeps the test quick: the greeting is sent at once, and only the load
    // below waits it out.
    auto engine = start_onnx_engine({.answer_timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(engine) << engine.error().message();
    const std::string model = tiny_model(image_input(), {{"o", {1}, {1}, {3.0f}}});
    auto m = (*engine)->load_bytes({reinterpret_cast<const std::uint8_t*>(model.data()), model.size()}, {1, 3, 2, 2});
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().find("no answer in time, ended"), std::string::npos) << m.error();
    EXPECT_TRUE((*engine)->lost());
}

TEST(EngineTest, AnEngineOutOfMemoryIsLostNotTheInputsFault) {
    TempDir dir;
    write_file(dir.path / "huge.onnx", vision_test::unallocatable_model());
    const auto before = vision_test::engine_children();
    {
        // The inner scope destroys the model and then the engine before the children are listed
        // again below; otherwise a child still held by the test could be taken for a leftover.
        auto engine = start_onnx_engine();
        ASSERT_TRUE(engine) << engine.error().message();
        // Whether the runtime meets the allocation when it prepares the model or when it runs it,
        // the failure is the engine's: it is ended and counts as lost.
        std::optional<VisionError> error;
        auto m = load_onnx_static(*engine, dir.path / "huge.onnx", {1, 3, 2, 2});
        if (!m) {
            error = m.error();
        } else {
            auto r = run_model(*m, std::vector<float>(12, 1.0f), {1, 3, 2, 2});
            // If the run succeeded, this ends the test here, so error holds a value on both paths
            // that reach the checks below.
            ASSERT_FALSE(r);
            error = r.error();
        }
        EXPECT_EQ(error->kind(), VisionError::Kind::BackendUnavailable) << error->message();
        EXPECT_NE(error->message().find("engine exited (out of memory: "), std::string::npos) << error->message();
        EXPECT_TRUE((*engine)->lost());
    }
    for (pid_t p : vision_test::engine_children())
        EXPECT_NE(std::find(before.begin(), before.end(), p), before.end()) << "engine child " << p << " left";
}

TEST(EngineTest, AChildThatBreaksTheProtocolAndLivesOnIsEnded) {
    // Each child keeps running after its input ends (a timer holds node open), so only the
    // client can end it.
    const std::string greet =
        "const hello = Buffer.alloc(9); hello.writeUInt32LE(5, 0); hello.writeUInt8(0, 4); hello.writeUInt32LE(0, 5);\n"
        "process.stdout.write(hello);\n";
    // 1 << 30 milliseconds is about 12 days, so the timer outlasts the test and the child does not
    // leave on its own.
    const std::string live_on = "setInterval(() => {}, 1 << 30);\n";
    // Frames are a 4-byte little-endian length, a status byte and a payload. The refused greeting
    // has length 1 and status 1; the empty answer has length 0 and so lacks even a status; four
    // 0xff bytes read as 4294967295, far over the 256 MiB cap. Cases without loads leave answer
    // unused.
    struct Case {
        const char* name;
        std::string script;
        bool starts;         // the greeting is accepted
        int loads;           // model loads asked for: all but the last succeed
        const char* answer;  // what the last load's error holds
    } cases[] = {
        {"refused greeting", "const b = Buffer.alloc(5); b.writeUInt32LE(1, 0); b.writeUInt8(1, 4); process.stdout.write(b);\n",
         false, 0, ""},
        {"empty answer", greet + "process.stdin.on('data', () => process.stdout.write(Buffer.alloc(4)));\n", true, 1,
         "engine exited"},
        // A length prefix of almost 4 GiB is refused, not allocated.
        {"oversized answer", greet + "process.stdin.on('data', () => process.stdout.write(Buffer.from([0xff, 0xff, 0xff, 0xff])));\n",
         true, 1, "engine exited (answer of 4294967295 bytes over the 268435456 byte cap, ended; signal: 9"},
        // Each load answered twice in one write: the second answer would be taken for the next
        // request's.
        {"answer without a request",
         greet + "const ok = Buffer.from([5, 0, 0, 0, 0, 1, 0, 0, 0]);\n"
                 "process.stdin.on('data', () => process.stdout.write(Buffer.concat([ok, ok])));\n",
         true, 2, "engine exited (an answer came without a request, ended; signal: 9"},
        {"silent after greeting, engine dropped", greet, true, 0, ""},
    };
    // The scripted children answer any input without reading it, so one small model serves every
    // case.
    const std::string model = tiny_model(image_input(), {{"o", {1}, {1}, {3.0f}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The timer is appended to every script, so each case tests that the client ends the
        // child, not that the child exits.
        write_file(dir.path / "engine.mjs", c.script + live_on);
        EngineDirOverride over(dir.path);
        const auto before = vision_test::engine_children();
        {
            auto engine = start_onnx_engine({.answer_timeout = std::chrono::milliseconds(300)});
            ASSERT_EQ(bool(engine), c.starts) << (engine ? "" : engine.error().message());
            if (!engine) {
                EXPECT_EQ(engine.error().kind(), VisionError::Kind::BackendUnavailable);
            }
            // Holds the models of successful loads until the case ends. Declared after the engine,
            // they are released before it.
            std::vector<std::shared_ptr<EngineModel>> loaded;
            // A case whose engine does not start has zero loads, so the missing engine is never
            // dereferenced here.
            for (int i = 0; i < c.loads; ++i) {
                auto m = (*engine)->load_bytes({reinterpret_cast<const std::uint8_t*>(model.data()), model.size()},
                                               {1, 3, 2, 2});
                // With the doubled answer the first load consumes one copy and succeeds; the
                // second load has to notice the stray copy and fail instead of accepting it.
                if (i + 1 < c.loads) {
                    ASSERT_TRUE(m) << m.error();
                    loaded.push_back(*m);
                    continue;
                }
                ASSERT_FALSE(m);
                EXPECT_NE(m.error().find(c.answer), std::string::npos) << m.error();
                EXPECT_TRUE((*engine)->lost());
            }
        }
        // No child of this test is left running.
        for (pid_t p : vision_test::engine_children())
            EXPECT_NE(std::find(before.begin(), before.end(), p), before.end()) << "engine child " << p << " left";
    }
}

TEST(EngineTest, UnavailableWithoutNodeModulesOrScript) {
    TempDir dir;
    const char* before = std::getenv("VISION_ENGINE_DIR");
    // Copied because setenv may invalidate the pointer getenv returned. From here on, before only
    // tells whether the variable was set at all, which an empty string could not.
    const std::string saved = before ? before : "";
    ::setenv("VISION_ENGINE_DIR", dir.path.c_str(), 1);
    auto none = start_onnx_engine();
    // The script alone, without its node_modules: node fails to load ONNX Runtime.
    fs::copy_file(fs::path(VISION_ENGINE_SOURCE_DIR) / "engine.mjs", dir.path / "engine.mjs");
    auto bare = start_onnx_engine();
    // The variable is restored before any ASSERT, since a failing one returns at once and would
    // leave later tests pointed at this folder.
    if (before)
        ::setenv("VISION_ENGINE_DIR", saved.c_str(), 1);
    else
        ::unsetenv("VISION_ENGINE_DIR");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), VisionError::Kind::BackendUnavailable);
    EXPECT_TRUE(none.error().message().starts_with("backend unavailable: onnxruntime engine script ")) << none.error().message();
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().kind(), VisionError::Kind::BackendUnavailable);
    // The reason node gives for failing reaches the error text, so a reader can see which package
    // is absent.
    EXPECT_NE(bare.error().message().find("onnxruntime-node"), std::string::npos) << bare.error().message();
}

onnx::ModelProto parse(const std::string& bytes) {
    onnx::ModelProto m;
    EXPECT_TRUE(m.ParseFromString(bytes));
    return m;
}

// Shows a fixed dimension as its number and a symbolic one as its name; a dimension with neither
// gives an empty string.
std::vector<std::string> dims_of(const onnx::ValueInfoProto& v) {
    std::vector<std::string> out;
    for (const auto& d : v.type().tensor_type().shape().dim())
        out.push_back(d.has_dim_value() ? std::to_string(d.dim_value()) : d.dim_param());
    return out;
}

TEST(StaticPatchTest, FixesSymbolicNamesOnInputsAndOutputs) {
    using V = std::vector<std::string>;
    // The patch binds the input's symbolic names to the requested sizes by position and then
    // replaces the same names on the outputs. "batch" becomes 1, while "other" has no binding and
    // stays symbolic.
    const std::string model = tiny_model(image_input(), {{"o", {std::string("batch"), std::string("other"), 7}, {1, 1, 7}, {}}});
    auto patched = static_input_patch(model, {1, 3, 640, 640});
    ASSERT_TRUE(patched);
    auto m = parse(*patched);
    EXPECT_EQ(dims_of(m.graph().input(0)), (V{"1", "3", "640", "640"}));
    EXPECT_EQ(dims_of(m.graph().output(0)), (V{"1", "other", "7"}));
    EXPECT_EQ(m.graph().value_info_size(), 0);

    // One name used for both sides is bound to the same number, 640, in both places.
    const std::string hh = tiny_model({std::int64_t{1}, std::int64_t{3}, std::string("h"), std::string("h")}, {{"o", {1}, {1}, {}}});
    EXPECT_EQ(dims_of(parse(*static_input_patch(hh, {1, 3, 640, 640})).graph().input(0)), (V{"1", "3", "640", "640"}));

    // With five dimensions and four requested sizes, the first four are fixed and the one left
    // over keeps its name.
    const std::string five = tiny_model({std::string("b"), std::int64_t{3}, std::string("h"), std::string("w"), std::string("extra")},
                                        {{"o", {1}, {1}, {}}});
    EXPECT_EQ(dims_of(parse(*static_input_patch(five, {1, 3, 48, 320})).graph().input(0)), (V{"1", "3", "48", "320", "extra"}));

    auto bad = static_input_patch("\xff\xff\xff", {1, 3, 4, 4});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("backend error: ONNX decode for static input patch: "));
}

TEST(DictionaryTest, LinesCrLfAndTrailingSpace) {
    TempDir dir;
    // Line ends and trailing spaces go, leading spaces stay. The blank line stays as an empty
    // entry because an entry's position determines its class: dropping it would shift " c" and
    // everything after it by one.
    write_file(dir.path / "d.txt", std::string("a\r\nb \n\n c\n"));
    auto d = read_dictionary(dir.path / "d.txt");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (std::vector<std::string>{"a", "b", "", " c"}));
    // The byte 0xff cannot occur in UTF-8, so the file is refused as a reading error, the same
    // kind as a missing file.
    write_file(dir.path / "bad.txt", std::string("a\n\xff\n"));
    auto bad = read_dictionary(dir.path / "bad.txt");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), VisionError::Kind::Io);
    EXPECT_EQ(read_dictionary(dir.path / "missing.txt").error().kind(), VisionError::Kind::Io);
}

TEST(FoodTest, MergesEachEntry) {
    auto out = merge_food_labels({{"apple", 0.5f}, {"dog", 0.4f}, {"cake", 0.3f}});
    EXPECT_EQ(out, (std::vector<ObjectLabel>{{"food", 0.5f}, {"dog", 0.4f}, {"food", 0.3f}}));
}

// Landmarks already at the positions align_face aims for in its 112 x 112 crop, so aligning with
// them changes nothing. The other cases are derived by scaling and turning these points.
const std::array<Point, 5> kTemplate = {Point{38.2946f, 51.6963f}, Point{73.5318f, 51.5014f}, Point{56.0252f, 71.7366f},
                                        Point{41.5493f, 92.3655f}, Point{70.7299f, 92.2041f}};

TEST(AlignTest, IdentityScaleAndRotation) {
    auto t = similarity_transform(kTemplate);
    EXPECT_NEAR(t[0], 1, 1e-4);
    EXPECT_NEAR(t[1], 0, 1e-4);
    EXPECT_NEAR(t[2], 0, 1e-3);
    EXPECT_NEAR(t[3], 0, 1e-3);
    RgbaImage im = solid(112, 112, 0);
    for (std::size_t i = 0; i < im.pixels.size(); i += 4) {
        const std::size_t p = i / 4;
        // Red encodes the column and green the row, so a shifted or swapped crop shows up.
        // Doubling stays within a byte, as 111 x 2 = 222. Alpha is 9 to prove that the crop sets
        // it to 255 itself.
        im.pixels[i] = static_cast<std::uint8_t>(p % 112 * 2);
        im.pixels[i + 1] = static_cast<std::uint8_t>(p / 112 * 2);
        im.pixels[i + 2] = static_cast<std::uint8_t>(p % 7);
        im.pixels[i + 3] = 9;
    }
    auto crop = align_face(im, kTemplate);
    ASSERT_EQ(crop.pixels.size(), 50176u);
    for (std::size_t i = 0; i < crop.pixels.size(); i += 4) {
        EXPECT_EQ(crop.pixels[i], im.pixels[i]) << i;
        EXPECT_EQ(crop.pixels[i + 1], im.pixels[i + 1]) << i;
        EXPECT_EQ(crop.pixels[i + 3], 255);
        // One mismatch usually means thousands, so the loop stops after the first failing pixel.
        if (::testing::Test::HasFailure()) break;
    }
    std::array<Point, 5> twice{}, turned{};
    for (int i = 0; i < 5; ++i) {
        twice[i] = {kTemplate[i].x * 2, kTemplate[i].y * 2};
        turned[i] = {-kTemplate[i].y, kTemplate[i].x};  // 90 degrees about the origin
    }
    // The transform leads from crop to picture: landmarks twice as far out give a scale of 2, not
    // 0.5. The first two numbers are scale times cosine and scale times sine, so the quarter turn
    // below gives 0 and 1.
    auto t2 = similarity_transform(twice);
    EXPECT_NEAR(t2[0], 2, 1e-4);
    EXPECT_NEAR(t2[1], 0, 1e-4);
    RgbaImage big = solid(224, 224, 0);
    for (std::size_t i = 0; i < big.pixels.size(); i += 4) big.pixels[i] = static_cast<std::uint8_t>(i / 4 % 224);
    auto c2 = align_face(big, twice);
    // Red equals the column in the big picture, so crop column 40 reads column 80.
    EXPECT_EQ(c2.pixels[(5 * 112 + 40) * 4], 80);
    auto t3 = similarity_transform(turned);
    EXPECT_NEAR(t3[0], 0, 1e-4);
    EXPECT_NEAR(t3[1], 1, 1e-4);
    // Beyond the border the crop repeats the edge pixel, never black.
    auto edge = align_face(solid(10, 10, 200), kTemplate);
    // The crop's last pixel maps to (111, 111), far outside the 10 x 10 picture, and takes the
    // nearest border value.
    EXPECT_EQ(edge.pixels[(111 * 112 + 111) * 4], 200);
}

TEST(TextStepsTest, GroupLines) {
    auto box = [](float y) { return TextBox{{0, y, 50, 20}, 0.8f}; };
    // For boxes 20 high, a vertical offset of 12 (0.6 of the height) still joins one line and 13
    // does not.
    EXPECT_EQ(group_lines({box(0), box(12)}).size(), 1u);
    EXPECT_EQ(group_lines({box(0), box(13)}).size(), 2u);
    auto lines = group_lines({box(0), TextBox{{100, 5, 30, 20}, 0.6f}});
    ASSERT_EQ(lines.size(), 1u);
    // The line's box is the union of its members: right edge 100 + 30 = 130, bottom 5 + 20 = 25.
    // Scores are summed and counted, so a mean can be taken later.
    EXPECT_EQ(lines[0].bbox, (BBox{0, 0, 130, 25}));
    EXPECT_FLOAT_EQ(lines[0].score_sum, 1.4f);
    EXPECT_EQ(lines[0].count, 2u);
}

TEST(TextStepsTest, CropMarginsAndWhiteOutside) {
    auto im = solid(100, 100, 10);
    struct Case {
        BBox box;
        TextRegion::Kind kind;
        std::uint32_t w, h;
    };
    // Edges are rounded outwards to whole pixels. The first line runs from 18 to 42 and 48 to 62,
    // giving 24 x 14; the second from 19 to 41 and 49 to 56, giving 22 x 7. A Box gets no margin:
    // 20.5 to 40.5 becomes 20 to 41, 21 wide.
    const Case cases[] = {
        // 10 high: margin 1.2 → from 18.8 to 41.2 and 48.8 to 61.2.
        {{20, 50, 20, 10}, TextRegion::Kind::Line, 24, 14},
        // 5 high: margin 0.96 → 19.04..40.96 and 49.04..55.96.
        {{20, 50, 20, 5}, TextRegion::Kind::Line, 22, 7},
        {{20.5f, 50, 20, 5}, TextRegion::Kind::Box, 21, 5},
    };
    for (const auto& c : cases) {
        auto crop = crop_region(im, {c.box, 1.0f, c.kind});
        ASSERT_TRUE(crop);
        EXPECT_EQ(crop->width, c.w);
        EXPECT_EQ(crop->height, c.h);
    }
    EXPECT_FALSE(crop_region(im, {{20, 50, 0, 5}, 1.0f, TextRegion::Kind::Box}));
    // The box reaches 5 pixels past the right and bottom edges. Its first pixel is (95, 95),
    // inside the picture; its last is (104, 104), outside and therefore white.
    auto out = crop_region(im, {{95, 95, 10, 10}, 1.0f, TextRegion::Kind::Box});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->pixels[0], 10);
    EXPECT_EQ(out->pixels[(9 * 10 + 9) * 4], 255);
}

TEST(TextStepsTest, PackRecognizerInput) {
    // The width keeps the aspect ratio at height 48: 100 x 48 / 20 = 240. A very thin crop would
    // round to 0 and is held at 1.
    EXPECT_EQ(recognizer_width(100, 20), 240u);
    EXPECT_EQ(recognizer_width(1000, 20), 2400u);
    EXPECT_EQ(recognizer_width(1, 1000), 1u);
    std::vector<float> narrow(3 * 48 * 240);
    for (std::size_t i = 0; i < narrow.size(); ++i) narrow[i] = static_cast<float>(i % 240);
    auto p = pack_recognizer_input(narrow, 240);
    // The packed input is 3 x 48 x 320 whatever the text width. Narrow text sits at the left and
    // the rest of each row is -1; row 143 is the last row of the last channel.
    ASSERT_EQ(p.size(), 46080u);
    EXPECT_EQ(p[239], 239.0f);
    EXPECT_EQ(p[240], -1.0f);
    EXPECT_EQ(p[143 * 320 + 319], -1.0f);
    std::vector<float> wide(3 * 48 * 2400);
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>(i % 2400);
    auto q = pack_recognizer_input(wide, 2400);
    // Text wider than 320 is cut to its middle: (2400 - 320) / 2 = 1040, so columns 1040 to 1359
    // remain in every row.
    EXPECT_EQ(q[0], 1040.0f);
    EXPECT_EQ(q[319], 1359.0f);
    EXPECT_EQ(q[100 * 320], 1040.0f);
    // Stretching only the read window gives the same values as stretching everything.
    RgbaImage crop = solid(1000, 20, 0);
    for (std::size_t i = 0; i < crop.pixels.size(); ++i) crop.pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
    auto full = pack_recognizer_input(preprocess::resize_to_tensor(crop, 2400, 48, preprocess::NormalizeMode::HalfMean), 2400);
    // Takes the window's first column and width, matching the middle cut above. The comparison is
    // exact, so both ways have to compute each pixel with the same arithmetic.
    auto window = preprocess::resize_to_tensor_columns(crop, 2400, 48, preprocess::NormalizeMode::HalfMean, 1040, 320);
    EXPECT_TRUE(full == window);
}

// Builds recognizer output in which the given class wins each step with hi and the others share
// the remainder, so every row sums to 1. C must be at least 2 and each class below C.
TensorOutput steps(const std::vector<int>& best, std::size_t C, float hi = 0.9f) {
    TensorOutput t{{1, best.size(), C}, std::vector<float>(best.size() * C, (1.0f - hi) / static_cast<float>(C - 1))};
    for (std::size_t s = 0; s < best.size(); ++s) t.values[s * C + static_cast<std::size_t>(best[s])] = hi;
    return t;
}

TEST(TextStepsTest, CtcDecodeAndSpaceClass) {
    std::vector<std::string> dict;
    // The 95 printable ASCII characters from space on. Class k stands for entry k - 1, so class 5
    // is "$" and class 7 is "&".
    for (int i = 0; i < 95; ++i) dict.push_back(std::string(1, static_cast<char>(' ' + i)));
    struct Case {
        std::vector<int> best;
        std::size_t classes;
        std::string text;
        int confidences;
    };
    // A class for space exists only when there are two more classes than entries: with 97 classes,
    // 96 is the space. With 99 it is not, and the space in that case comes from class 1, the first
    // entry. In the first case the blank between the fives keeps them as two characters, while the
    // direct repeat is dropped.
    const Case cases[] = {
        {{0, 5, 5, 0, 5, 7, 7}, 97, "$$&", 3},
        {{96}, 97, " ", 1},
        {{96, 97, 98, 1}, 99, " ", 1 + 3},  // classes 96 to 98 decode to nothing but count
        {{}, 97, "", 0},
    };
    for (const auto& c : cases) {
        auto [text, mean] = ctc_greedy_decode(steps(c.best, c.classes), dict);
        EXPECT_EQ(text, c.text);
        // Each kept step has confidence 0.9, so the mean is 0.9 too; with no steps it is 0 rather
        // than a division by zero.
        EXPECT_NEAR(mean, c.confidences ? 0.9f : 0.0f, 1e-5);
    }
    // Ties go to the highest class.
    TensorOutput tie{{1, 1, 3}, {0.2f, 0.4f, 0.4f}};
    // Classes 1 and 2 both have 0.4; class 2 wins and maps to the second entry.
    EXPECT_EQ(ctc_greedy_decode(tie, {"x", "y"}).first, "y");
}

TEST(TextStepsTest, StepConfidence) {
    // A row without negatives that sums to 1 is taken as probabilities, and its value is returned
    // unchanged.
    const float probs[] = {0.1f, 0.7f, 0.2f};
    EXPECT_FLOAT_EQ(step_confidence(probs, 1), 0.7f);
    // This row sums to 5, so it is treated as raw scores and gets a softmax: 148.4 / 151.4 is
    // about 0.98.
    const float raw[] = {0, 0, 5, 0};
    EXPECT_NEAR(step_confidence(raw, 2), std::exp(5.0f) / (std::exp(5.0f) + 3), 1e-6);
    // These values also sum to 1, but a negative cannot be a probability, so the softmax applies
    // here too and gives about 0.95.
    const float neg[] = {-1.0f, 2.0f};
    EXPECT_NEAR(step_confidence(neg, 1), std::exp(2.0f) / (std::exp(2.0f) + std::exp(-1.0f)), 1e-6);
}

}  // namespace
