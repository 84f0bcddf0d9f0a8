// End to end: `pixorafe import` of real pictures, then `pixorafe-detect` with generated face,
// embedding and object models and the real PP-OCRv4 files; the results read back with sqlite3.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/process.hpp"
#include "test_support.hpp"
#include "tiny_models.hpp"
#include "vision/models.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = common::process;
using vision::models::ModelKind;

std::string run_out(const std::string& program, const std::vector<std::string>& args, int* status = nullptr) {
    auto r = proc::Command(program).args(args).stdout_to(proc::Stdio::Piped).stderr_to(proc::Stdio::Inherit).output();
    EXPECT_TRUE(r.has_value()) << program;
    if (!r) return "";
    if (status) *status = r->status.success() ? 0 : 1;
    return std::string(r->out.begin(), r->out.end());
}

void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// One frame of an ffmpeg source, through an optional filter, as a picture; ffmpeg's status.
int make_picture(const fs::path& out, const std::string& source, const std::string& filter = {}) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source, "-frames:v", "1"};
    if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
    args.insert(args.end(), {"-y", out.string()});
    int st = 1;
    run_out("ffmpeg", args, &st);
    return st;
}

// Generated face, embedding and object models and the real PP-OCRv4 files under the names of
// the registry.
void write_models(const fs::path& models) {
    write_file(models / std::string(ModelKind::files(ModelKind::FaceDetect)[0].name), vision_test::scrfd_model());
    write_file(models / std::string(ModelKind::files(ModelKind::FaceEmbed)[0].name), vision_test::embed_model(512, 0.5f));
    write_file(models / std::string(ModelKind::files(ModelKind::Objects)[0].name), vision_test::yolox_model());
    const char* ocr_fixture[] = {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt"};
    auto ocr_names = ModelKind::file_paths(ModelKind::Ocr, models);
    ASSERT_EQ(ocr_names.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const fs::path src = fs::path(VISION_OCR_FIXTURE_DIR) / ocr_fixture[i];
        ASSERT_TRUE(fs::exists(src)) << src << " is missing; run scripts/install-deps.sh";
        fs::copy_file(src, ocr_names[i]);
    }
}

TEST(DetectEndToEnd, ImportThenDetect) {
    ingest_test::TempDir tmp;
    const fs::path pics = tmp / "pictures", data = tmp / "data", models = tmp / "models";
    fs::create_directories(pics);
    fs::create_directories(models);
    // Square pictures: the generated face model's one face lies near the top of its square input,
    // which a letterboxed wide picture would leave in the padding.
    int st = 1;
    ASSERT_EQ(make_picture(pics / "a.png", "testsrc2=s=320x320:d=1"), 0);
    ASSERT_EQ(make_picture(pics / "b.png", "testsrc2=s=400x400:d=1", "hflip"), 0);
    ASSERT_EQ(make_picture(pics / "text.png", "color=c=white:s=640x640",
                           "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='PIXORA 2024':"
                           "fontcolor=black:fontsize=64:x=40:y=288"),
              0);

    const std::string imported = run_out(PIXORAFE_BINARY, {"import", "--data-dir", data.string(), pics.string()}, &st);
    ASSERT_EQ(st, 0) << imported;

    write_models(models);

    const std::string out =
        run_out(DETECT_BINARY, {"--data-dir", data.string(), "--models", models.string(), "--passes", "1"}, &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(out,
              "scanning photos \u2014 1/3\nscanning photos \u2014 2/3\nscanning photos \u2014 3/3\n"
              "detection up to date \u2014 3 items scanned\ndetect done\n");

    const std::string db = (data / "replica.sqlite").string();
    auto q = [&](const std::string& sql) { return run_out("sqlite3", {db, sql}); };
    EXPECT_EQ(q("SELECT status, count(*) FROM detect_state GROUP BY status;"), "done|3\n");
    EXPECT_NE(q("SELECT text FROM item_text;").find("PIXORA 2024"), std::string::npos) << q("SELECT text FROM item_text;");
    // The generated object model sees a dog in every picture.
    EXPECT_EQ(q("SELECT count(*) FROM item_labels WHERE label = 'dog';"), "3\n") << q("SELECT * FROM item_labels;");
    EXPECT_EQ(q("SELECT count(*), count(DISTINCT person_id), count(person_id) FROM item_faces;"), "3|1|3\n");

    // A second pass finds nothing new.
    const std::string again =
        run_out(DETECT_BINARY, {"--data-dir", data.string(), "--models", models.string(), "--passes", "1"}, &st);
    EXPECT_EQ(again, "detection up to date\n");

    // Everything has its derived images already, and the three pictures were made moments apart.
    EXPECT_EQ(run_out(DETECT_BINARY, {"--data-dir", data.string(), "--backfill"}, &st), "back-filled 0 items\n");
    EXPECT_EQ(st, 0);
    const std::string memories = run_out(DETECT_BINARY, {"--data-dir", data.string(), "--memories"}, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(memories.starts_with("event\t")) << memories;
    EXPECT_EQ(std::count(memories.begin(), memories.end(), '\n'), 1) << memories;
}

// A run that cannot detect says so in its exit status, and one whose models cannot be installed
// ends rather than retrying for ever.
TEST(DetectEndToEnd, ARunThatCannotDetectEndsWithAFailingStatus) {
    struct Case {
        const char* name;
        bool all_files;  // every registry file present (as junk), else only the face detector
        const char* starts;
    };
    const Case cases[] = {
        {"models that do not load", true, "detection unavailable: "},
        {"a model that cannot be installed", false, "model download failed (face-detect): invalid input: sha256 mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ingest_test::TempDir tmp;
        const fs::path data = tmp / "data", models = tmp / "models";
        fs::create_directories(models);
        for (auto k : ModelKind::ALL) {
            for (const auto& p : ModelKind::file_paths(k, models)) write_file(p, "not a model");
            if (!c.all_files) break;
        }
        auto r = proc::Command(DETECT_BINARY)
                     .args({"--data-dir", data.string(), "--models", models.string(), "--passes", "1"})
                     .env("VISION_ENGINE_DIR", (tmp / "no-engine-here").string())
                     .stdout_to(proc::Stdio::Piped)
                     .stderr_to(proc::Stdio::Inherit)
                     .deadline(std::chrono::seconds(120))
                     .output();
        ASSERT_TRUE(r.has_value()) << r.error().message();
        const std::string out(r->out.begin(), r->out.end());
        EXPECT_FALSE(r->status.success()) << out;
        EXPECT_TRUE(out.starts_with(c.starts)) << out;
        // The run ends here: it promises no retry.
        EXPECT_EQ(out.find("retrying"), std::string::npos) << out;
    }
}

// A pass count that is no whole number from 1 up is refused with the usage line before anything
// runs: "-1" once read as 4294967295 passes, and 4294967297 as one.
TEST(DetectEndToEnd, APassCountThatIsNoPositiveNumberIsRefused) {
    ingest_test::TempDir tmp;
    const fs::path data = tmp / "data";
    for (const char* passes : {"-1", "0", "4294967296", "4294967297", "99999999999999999999", "2x", ""}) {
        SCOPED_TRACE(passes);
        auto r = proc::Command(DETECT_BINARY)
                     .args({"--data-dir", data.string(), "--models", (tmp / "models").string(), "--passes", passes})
                     .stdout_to(proc::Stdio::Piped)
                     .stderr_to(proc::Stdio::Piped)
                     .deadline(std::chrono::seconds(60))
                     .output();
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_TRUE(r->status.exited);
        EXPECT_EQ(r->status.code, 2);
        EXPECT_EQ(std::string(r->out.begin(), r->out.end()), "");
        EXPECT_EQ(std::string(r->err.begin(), r->err.end()),
                  "usage: pixorafe-detect --data-dir D [--models DIR] [--passes N] [--memories] [--backfill]\n");
    }
}

TEST(DetectEndToEnd, TheInstalledProgramFindsItsEngine) {
    ingest_test::TempDir tmp;
    const fs::path pics = tmp / "pictures", data = tmp / "data", models = tmp / "models", prefix = tmp / "prefix";
    fs::create_directories(pics);
    fs::create_directories(models);
    int st = 1;
    ASSERT_EQ(make_picture(pics / "a.png", "testsrc2=s=320x320:d=1"), 0);
    run_out(PIXORAFE_BINARY, {"import", "--data-dir", data.string(), pics.string()}, &st);
    ASSERT_EQ(st, 0);
    write_models(models);

    const std::string installed = run_out(CMAKE_PROGRAM, {"--install", BUILD_DIR, "--prefix", prefix.string()}, &st);
    ASSERT_EQ(st, 0) << installed;
    const std::string program = (prefix / "bin" / "pixorafe-detect").string();
    ASSERT_TRUE(fs::exists(program));
    const std::vector<std::string> args = {"--data-dir", data.string(), "--models", models.string(), "--passes", "1"};
    const char* saved = std::getenv("VISION_ENGINE_DIR");
    const std::string saved_text = saved ? saved : "";
    ::unsetenv("VISION_ENGINE_DIR");
    const std::string plain = run_out(program, args, &st);
    // The folder installed with the program comes before the variable: a useless one is passed over.
    ::setenv("VISION_ENGINE_DIR", (tmp / "no-engine-here").c_str(), 1);
    const std::string built = run_out(DETECT_BINARY, {"--data-dir", data.string(), "--models", models.string()}, &st);
    run_out(PIXORAFE_BINARY, {"import", "--data-dir", (tmp / "second").string(), pics.string()}, &st);
    const std::string over = run_out(program, {"--data-dir", (tmp / "second").string(), "--models", models.string()}, &st);
    if (saved)
        ::setenv("VISION_ENGINE_DIR", saved_text.c_str(), 1);
    else
        ::unsetenv("VISION_ENGINE_DIR");
    EXPECT_EQ(plain, "scanning photos \u2014 1/1\ndetection up to date \u2014 1 items scanned\ndetect done\n");
    EXPECT_EQ(over, plain);
    // The program in the build tree has no engine beside it and follows the variable.
    EXPECT_TRUE(built.starts_with("detection unavailable: backend unavailable: onnxruntime engine script " +
                                  (tmp / "no-engine-here" / "engine.mjs").string()))
        << built;
}

}  // namespace
