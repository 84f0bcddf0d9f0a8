// Small scenes rendered by gfx-render, looked at and committed; every render
// must match them pixel for pixel.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>

#include "gfx/scene/offscreen.hpp"
#include "media/image.hpp"
#include "scene_json.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kDir = GFX_GOLDEN_DIR;
// The committed images have this size, and the tool tests below pass the same numbers as --width
// and --height.
constexpr std::uint32_t kW = 160, kH = 96;

// A file that can't be opened reads as an empty string, which the callers then meet as a parse or
// decode failure.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Packs each pixel as 0x00RRGGBB to match the renderer's buffer, so bytes 12 34 56 in hex become
// 0x123456. Alpha is dropped. An image that can't be decoded gives an empty vector.
std::vector<std::uint32_t> decode_rgb(const fs::path& png) {
    const std::string bytes = read(png);
    auto img = media::image::decode_still(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!img) return {};
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i + 3 < img->pixels.size(); i += 4)
        out.push_back(static_cast<std::uint32_t>(img->pixels[i]) << 16 | img->pixels[i + 1] << 8 | img->pixels[i + 2]);
    return out;
}

// Returns the exit code, or -1 when the command did not exit normally, so a crash can't be
// mistaken for one of the expected codes 0, 1 and 2.
int run(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

namespace font_test {
std::uint16_t dm_sans();        // font_test.cpp: DM Sans as font 1
void noto_emoji_fallback();     // font_test.cpp: Noto Emoji as a registered fallback face
}

TEST(Golden, ScenesMatchTheirImages) {
    // Must run before rendering, and before anything else registers a font, because scenes refer
    // to fonts by number.
    ASSERT_EQ(font_test::dm_sans(), 1) << "text.json draws font 1 in DM Sans";
    font_test::noto_emoji_fallback();
    int count = 0;
    for (const auto& entry : fs::directory_iterator(kDir)) {
        if (entry.path().extension() != ".json") continue;
        ++count;
        auto scene = gfx_tool::scene_from_json(read(entry.path()), kDir);
        ASSERT_TRUE(scene.has_value()) << entry.path() << ": " << scene.error();
        // The buffer starts filled with the scene's clear colour, and the scene is drawn over it.
        std::vector<std::uint32_t> px(kW * kH, gfx::scene::pack_clear(scene->clear_colour));
        gfx::scene::render_into_scaled(*scene, px, kW, kH, 4);
        fs::path png = entry.path();
        // Only the last extension is replaced, so clips.json is compared with clips.golden.png.
        png.replace_extension(".golden.png");
        const auto expected = decode_rgb(png);
        // Stops here when the image is missing or has another size, since the loop below indexes
        // both vectors by the same i.
        ASSERT_EQ(expected.size(), px.size()) << png;
        std::size_t diff = 0;
        for (std::size_t i = 0; i < px.size(); ++i) diff += px[i] != expected[i];
        EXPECT_EQ(diff, 0u) << entry.path().filename() << ": " << diff << " pixels differ";
    }
    // Without a minimum, an empty or wrong folder would pass with nothing compared.
    EXPECT_GE(count, 10);
}

TEST(Golden, ToolWritesTheSamePixels) {
    // The process id in the name keeps test runs going on at the same time from overwriting each
    // other's output.
    const fs::path out = fs::temp_directory_path() / ("gfx_golden_" + std::to_string(::getpid()) + ".png");
    // Three workers must give the same pixels as the committed image, so splitting the work may
    // not change the result.
    ASSERT_EQ(run(std::string(GFX_RENDER_TOOL) + " " + (kDir / "clips.json").string() + " " + out.string() +
                  " --width 160 --height 96 --workers 3"),
              0);
    EXPECT_EQ(decode_rgb(out), decode_rgb(kDir / "clips.golden.png"));
    fs::remove(out);
}

TEST(Golden, ToolDrawsTextAndWritesTheAtlas) {
    const std::string tool = GFX_RENDER_TOOL;
    const std::string tmp = fs::temp_directory_path() / ("gfx_text_" + std::to_string(::getpid()));
    const std::string fonts = GFX_FONT_CACHE;
    ASSERT_EQ(run(tool + " --atlas " + tmp + "_atlas.png"), 0);
    // This is the size of the printable ASCII atlas at q 4: 32 cells of 8 pixels by three rows of
    // 64.
    EXPECT_EQ(decode_rgb(tmp + "_atlas.png").size(), 256u * 192u);
    // The tool is a separate process and shares none of the fonts registered here, so both must be
    // named on its command line. Its first --font takes number 1, which text.json expects.
    ASSERT_EQ(run(tool + " " + (kDir / "text.json").string() + " " + tmp + ".png --width 160 --height 96 --font " +
                  fonts + "/dm-sans/DMSans_400Regular.ttf --fallback " + fonts +
                  "/noto-emoji/NotoEmoji_400Regular.ttf --workers 4"),
              0);
    EXPECT_EQ(decode_rgb(tmp + ".png"), decode_rgb(kDir / "text.golden.png"));
    EXPECT_EQ(run(tool + " " + (kDir / "text.json").string() + " /dev/null --font /dev/null 2>/dev/null"), 2);
    fs::remove(tmp + "_atlas.png");
    fs::remove(tmp + ".png");
}

// The tool exits with 1 for a wrong command line and with 2 for input that it can't load.
TEST(Golden, ToolUsageErrors) {
    const std::string tool = GFX_RENDER_TOOL;
    const std::string scene = (kDir / "rects.json").string();
    const std::string quiet = " 2>/dev/null";
    EXPECT_EQ(run(tool + " " + scene + " /dev/null --width 16385" + quiet), 1);
    EXPECT_EQ(run(tool + " " + scene + " /dev/null --height 99999" + quiet), 1);
    EXPECT_EQ(run(tool + " " + scene + " /dev/null --width 0" + quiet), 1);
    EXPECT_EQ(run(tool + " " + scene + quiet), 1);
    EXPECT_EQ(run(tool + " --demo" + quiet), 1);
    EXPECT_EQ(run(tool + " " + scene + " /dev/null --zoom x" + quiet), 1);
    const fs::path bad = fs::temp_directory_path() / ("gfx_bad_" + std::to_string(::getpid()) + ".json");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the tool reads it.
    std::ofstream(bad) << R"({"commands":[{"kind":"Path","path":"M0 0 X","fill":[1,1,1,1]}]})";
    EXPECT_EQ(run(tool + " " + bad.string() + " /dev/null" + quiet), 2);
    // The tool's error output is thrown away above, so the exact message is checked by parsing the
    // same file in this process.
    auto parsed = gfx_tool::scene_from_json(read(bad), kDir);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "command 0: field `path`: unsupported path command 'X'");
    fs::remove(bad);
    // A folder for the scene, a font or a picture the scene names is refused like a missing
    // file, where reading it once aborted the program.
    const fs::path folder = fs::temp_directory_path() / ("gfx_folder_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // The picture name "." stands for a folder, so the scene itself parses as JSON and only
    // loading its image can fail.
    std::ofstream(folder / "image.json") << R"({"commands":[{"kind":"Image","rect":[0,0,4,4],"image":"."}]})";
    EXPECT_EQ(run(tool + " " + folder.string() + " /dev/null" + quiet), 2);
    EXPECT_EQ(run(tool + " " + scene + " /dev/null --font " + folder.string() + quiet), 2);
    EXPECT_EQ(run(tool + " " + scene + " /dev/null --fallback " + folder.string() + quiet), 2);
    EXPECT_EQ(run(tool + " " + (folder / "image.json").string() + " /dev/null" + quiet), 2);
    fs::remove_all(folder);
}
