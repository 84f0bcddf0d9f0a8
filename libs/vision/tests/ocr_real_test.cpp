// Text recognition with real exported PP-OCR weights (the pinned npm test fixture), placed under
// the registry's "ocr" file names, on a picture drawn by ffmpeg.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/process.hpp"
#include "download_fixture.hpp"
#include "media/image.hpp"
#include "vision/backend.hpp"

namespace {

using namespace vision_test;
using vision::models::ModelKind;

struct Pinned {
    const char* file;
    const char* sha256;
};
// The fixture's files as pinned by the lock file; a changed package fails here, not in the reading.
constexpr Pinned kFixture[] = {
    {"ch_PP-OCRv4_det_infer.onnx", "30a86f5731181461d08021402766601e4302a9b9b9666be8aff402696339cdff"},
    {"ch_PP-OCRv4_rec_infer.onnx", "06b3e6af6c59a1ba5d53790ed8c2e4b2de389870b6cf5a97f349f3412cb269c0"},
    {"ppocr_keys_v1.txt", "28b2362ad4ab2dc38769aa72feb535e3a9ddb3fd2a7585a05920e6393b1dc7f7"},
};

TEST(OcrRealTest, ReadsDrawnText) {
    const fs::path assets = VISION_OCR_FIXTURE_DIR;
    TempDir dir;
    auto names = ModelKind::file_paths(ModelKind::Ocr, dir.path);
    ASSERT_EQ(names.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const fs::path src = assets / kFixture[i].file;
        ASSERT_TRUE(fs::exists(src)) << src << " is missing; run scripts/install-deps.sh";
        ASSERT_TRUE(vision::models::verify_sha256(src, kFixture[i].sha256)) << src;
        fs::copy_file(src, names[i]);
    }
    namespace proc = common::process;
    const fs::path pic = dir.path / "pic.png";
    auto made = proc::Command("ffmpeg")
                    .args({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=white:s=640x160", "-frames:v",
                           "1", "-vf",
                           "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='PIXORA 2024':"
                           "fontcolor=black:fontsize=64:x=40:y=48",
                           "-y", pic.string()})
                    .output();
    ASSERT_TRUE(made && made->status.success());
    const std::string png = read_all(pic);
    auto image = media::image::decode_still(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(image);
    auto backend = vision::backend::load_model_set(dir.path);
    ASSERT_TRUE(backend) << backend.error().message();
    ASSERT_TRUE((*backend)->require_model(ModelKind::Ocr));
    auto blocks = (*backend)->recognize_text(*image);
    ASSERT_TRUE(blocks) << blocks.error().message();
    ASSERT_FALSE(blocks->empty());
    // The first block is the line (cropped with its margin); it reads the whole text.
    EXPECT_EQ(blocks->front().text, "PIXORA 2024");
    EXPECT_GT(blocks->front().score, 0.5f);
    const auto& b = blocks->front().bbox;
    EXPECT_GT(b.x, 20);
    EXPECT_LT(b.x + b.w, 520);
    EXPECT_GT(b.y, 20);
    EXPECT_LT(b.y + b.h, 140);

    // The command-line program reads the same picture: the text lines as JSON, no faces or labels.
    auto run = proc::Command(VISION_RUN_PROGRAM).args({"--models", dir.path.string(), pic.string()}).stdout_to(proc::Stdio::Piped).output();
    ASSERT_TRUE(run && run->status.success());
    const std::string out(run->out.begin(), run->out.end());
    EXPECT_TRUE(out.starts_with("{\"kind\":\"text\",\"text\":\"PIXORA 2024\",\"box\":[")) << out;
    EXPECT_EQ(out.find("\"face\""), std::string::npos);
}

// vision-run with these arguments ends with status 1, nothing on its output and `error` as its
// whole error text.
void expect_refused(const std::vector<std::string>& args, const std::string& error) {
    namespace proc = common::process;
    auto run = proc::Command(VISION_RUN_PROGRAM).args(args).stdout_to(proc::Stdio::Piped).stderr_to(proc::Stdio::Piped).output();
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.exited);
    EXPECT_EQ(run->status.code, 1);
    EXPECT_EQ(std::string(run->out.begin(), run->out.end()), "");
    EXPECT_EQ(std::string(run->err.begin(), run->err.end()), error);
}

// A models folder that holds no model at all (a mistyped path, an empty folder, a file) lets no
// detection run: the program fails and names the folder instead of printing nothing and
// succeeding. A folder with only some kinds' files still runs those (above).
TEST(VisionRunProgram, AModelsFolderWithNoModelFails) {
    namespace proc = common::process;
    TempDir dir;
    const fs::path pic = dir.path / "pic.png";
    auto made = proc::Command("ffmpeg")
                    .args({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1",
                           "-y", pic.string()})
                    .output();
    ASSERT_TRUE(made && made->status.success());
    fs::create_directories(dir.path / "empty");
    std::ofstream(dir.path / "a-file") << "x";
    for (const fs::path& models : {dir.path / "no-such-folder", dir.path / "empty", dir.path / "a-file"}) {
        SCOPED_TRACE(models.string());
        expect_refused({"--models", models.string(), pic.string()},
                       "error: vision: no model is installed in " + models.string() + "\n");
    }
}

// A folder given as the picture opens as a stream whose reading throws: it is refused like an
// unreadable file instead of aborting the program.
TEST(VisionRunProgram, AFolderAsThePictureIsRefused) {
    TempDir dir;
    expect_refused({"--models", dir.path.string(), dir.path.string()}, "error: cannot read " + dir.path.string() + "\n");
}

}  // namespace
