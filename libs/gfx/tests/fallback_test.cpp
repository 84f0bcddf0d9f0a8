// Fallback faces: fc-match (a fake one first on PATH, counting its runs) with its deadline and
// bad answers, candidate files, registered faces, limits, and our outline raster against
// FreeType's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H

#include <common/clock.hpp>

#include "gfx/font/fallback.hpp"
#include "gfx/font/font.hpp"
#include "font/primary.hpp"

namespace fs = std::filesystem;
using gfx::font::fallback::Store;

namespace {

// The tests read these two files at fixed paths, so both fonts must be installed there.
const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kWqy = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
constexpr char32_t kHan = 0x4E2D;        // in wqy-microhei, not in DejaVu Sans
constexpr char32_t kNowhere = 0x10FFFD;  // in no font

// A file that cannot be opened yields an empty vector, so the failure surfaces later, when the
// bytes are parsed.
std::vector<std::uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sets an environment variable for one scope and puts the former state back on exit. The optional
// tells a variable that was unset from one set to an empty value. Only the name's pointer is kept,
// so the name must outlive the guard, as string literals do.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value) : name_(name) {
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A temporary directory holding a fake fc-match, put first on PATH; it appends a line to
// "runs" each time it starts.
class FakeFcMatch {
public:
    // Members are initialised in declaration order, so dir_ exists before path_guard_ uses it, and
    // the comma expression creates the directory before PATH names it. The old PATH stays behind
    // it, so the script can still find its own tools.
    explicit FakeFcMatch(const std::string& body)
        : dir_(fs::temp_directory_path() / ("gfx_fc_" + std::to_string(::getpid()) + "_" + std::to_string(next_++))),
          path_guard_("PATH", (fs::create_directories(dir_), dir_.string() + ":" + std::getenv("PATH"))) {
        const fs::path script = dir_ / "fc-match";
        // The temporary stream closes at the end of this statement, so the script is completely
        // written before anything can run it.
        std::ofstream(script) << "#!/bin/sh\necho run >> '" << (dir_ / "runs").string() << "'\n" << body << "\n";
        ::chmod(script.c_str(), 0755);
    }
    // The directory goes first, then the member guard restores PATH. The error_code overload keeps
    // a failed removal from throwing out of the destructor.
    ~FakeFcMatch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // If the script never ran there is no file, the loop reads nothing and the count is 0.
    int runs() const {
        std::ifstream in(dir_ / "runs");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    const fs::path& dir() const { return dir_; }

private:
    // Together with the process id this keeps directories apart, both within one run and between
    // test processes running side by side.
    static inline int next_ = 0;
    fs::path dir_;
    EnvGuard path_guard_;
};

}  // namespace

TEST(Fallback, HungFcMatchIsKilledThenCandidates) {
    // exec makes sleep take over the shell's process, so killing the started process ends the
    // sleep itself and leaves no child behind.
    FakeFcMatch fc("exec sleep 30");
    Store s({kDejaVu, kWqy}, common::system_clock());
    const auto t0 = std::chrono::steady_clock::now();
    const auto* face = s.font_for(kHan);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_NE(face, nullptr);
    EXPECT_TRUE(face->has_char(kHan));
    // The lower bound shows that the lookup really waited for its deadline, the upper one that it
    // did not sit out the 30 second sleep.
    EXPECT_GE(secs, 1.9);
    EXPECT_LT(secs, 4.0);
    EXPECT_EQ(fc.runs(), 1);
    EXPECT_EQ(s.face_count(), 2u) << "DejaVu Sans stays loaded though it lacks the character";
}

TEST(Fallback, BadAnswersFallThroughToCandidates) {
    // Exit 1, invalid UTF-8, a LastResort answer, and 5,000 bytes all lead to the candidates.
    const fs::path tmp = fs::temp_directory_path() / ("gfx_lr_" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    // The copy does contain kHan, so accepting it would make the lookup succeed; a null result
    // shows it was refused for its name.
    fs::copy_file(kWqy, tmp / "LASTRESORT.ttf", fs::copy_options::overwrite_existing);
    const std::string bodies[] = {
        "echo " + kWqy + "; exit 1",
        "printf '\\377\\376'",
        "printf '%s' '" + (tmp / "LASTRESORT.ttf").string() + "'",
        "head -c 5000 /dev/zero | tr '\\0' a",
    };
    for (const auto& body : bodies) {
        FakeFcMatch fc(body);
        // The only candidate lacks kHan. If any answer were wrongly accepted, face_count() or the
        // returned pointer would give it away.
        Store s({kDejaVu}, common::system_clock());
        EXPECT_EQ(s.font_for(kHan), nullptr) << body;
        EXPECT_EQ(fc.runs(), 1) << body;
        EXPECT_EQ(s.face_count(), 1u) << body << ": only the candidate was loaded";
    }
    fs::remove_all(tmp);
}

TEST(Fallback, AnswerLoadsAndMissesAreAskedOnce) {
    // The spaces before the path and the newline after it must be stripped for the file to be
    // found.
    FakeFcMatch fc("printf '  %s\\n' " + kWqy);
    // With no candidates, a face can come only from the answer of fc-match.
    Store s({}, common::system_clock());
    const auto* face = s.font_for(kHan);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(s.font_for(kHan), face);
    EXPECT_EQ(fc.runs(), 1) << "a found character is cached";

    // The answer names a font without this character, so the lookup fails and that miss is
    // remembered; the second call starts no process.
    EXPECT_EQ(s.font_for(kNowhere), nullptr);
    EXPECT_EQ(s.font_for(kNowhere), nullptr);
    EXPECT_EQ(fc.runs(), 2) << "a miss is asked once";
    ASSERT_TRUE(s.register_font(read_all(kDejaVu)));
    EXPECT_EQ(s.font_for(kNowhere), nullptr);
    EXPECT_EQ(fc.runs(), 3) << "registering a face clears the misses";
}

// Covers three limits of the store: one file reached by two names, the number of faces, and bytes
// that are no font.
TEST(Fallback, LimitsSymlinksAndMappingLine) {
    FakeFcMatch fc("exit 1");
    const fs::path link = fc.dir() / "dejavu-link.ttf";
    fs::create_symlink(kDejaVu, link);
    EnvGuard debug("GFX_DEBUG_FALLBACK", "");
    testing::internal::CaptureStderr();
    // The link and its target resolve to the same file and the third path does not exist, so three
    // candidates give one face and one mapping line, which shows the resolved path.
    Store s({link.string(), kDejaVu, "/nonexistent/font.ttf"}, common::system_clock());
    EXPECT_EQ(s.font_for(kNowhere), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.face_count(), 1u) << "a symlinked file loads once";
    EXPECT_EQ(err, "fallback: mapping " + fs::canonical(kDejaVu).string() + " (0 MB)\n");

    const auto bytes = read_all(kDejaVu);
    // One face is already loaded from the candidates, so seven more reach the limit of 8. The same
    // bytes count again each time: unlike files, registered faces are not merged.
    for (int i = 1; i < 8; ++i) ASSERT_TRUE(s.register_font(bytes)) << i;
    auto ninth = s.register_font(bytes);
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error(), "at most 8 fallback fonts can be loaded");
    // The store is full here, yet the parse error is reported, so the bytes are parsed before the
    // limit is applied.
    EXPECT_EQ(s.register_font({1, 2, 3}).error(), "fallback font parse");
}

TEST(Fallback, EnvironmentCandidate) {
    FakeFcMatch fc("exit 1");
    {
        // Declared before the Store so that the variable is set for the store's whole life.
        EnvGuard env("GFX_FALLBACK_FONT", kWqy);
        Store s;
        EXPECT_NE(s.font_for(kHan), nullptr);
        EXPECT_EQ(s.face_count(), 1u) << "the variable's file is the first candidate";
    }
    {
        EnvGuard env("GFX_FALLBACK_FONT", "/nonexistent/font.ttf");
        Store s;
        // fc-match fails here, so the face has to come from the default candidates after the
        // missing one.
        const auto* face = s.font_for(U'A');
        ASSERT_NE(face, nullptr) << "a missing file only drops that candidate";
        EXPECT_EQ(s.face_count(), 1u);
    }
}

TEST(Fallback, OutlineRasterMatchesFreeType) {
    // FreeType's smooth raster draws the same outline, scaled to the same 1/64-pixel points and
    // placed in the same pixel box; our coverage must agree within 2 levels on 99 % of pixels.
    // DejaVu Sans has TrueType arcs with implicit on-curve points, wqy-microhei dense CJK strokes.
    struct Case {
        std::string file;
        std::vector<char32_t> chars;
    };
    const std::vector<Case> cases = {
        {kDejaVu, {U'I', U'a', U'g', U'@', U'S', U'&', U'8', char32_t{0x00E9}, char32_t{0x2603}}},
        {kWqy, {kHan, char32_t{0x9F98}, char32_t{0x3042}, char32_t{0x9B31}}},
    };
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    std::size_t total = 0, close = 0, near = 0;
    for (const Case& cs : cases) {
        FT_Face ft;
        ASSERT_EQ(FT_New_Face(lib, cs.file.c_str(), 0, &ft), 0);
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(read_all(cs.file));
        auto face = gfx::font::PrimaryFont::parse(bytes);
        ASSERT_TRUE(face);
        const float span = (*face)->ascent() - (*face)->descent();
        for (float s : {9.0f, 12.5f, 16.0f, 23.7f, 40.0f, 64.0f}) {
            // s is the pixel distance from ascent to descent, so k converts font units to pixels
            // and a is the baseline's distance below the top of that span.
            const float k = s / span, a = (*face)->ascent() * k;
            for (char32_t c : cs.chars) {
                const gfx::font::GlyphBitmap ours = gfx::font::fallback::rasterize(**face, c, s);
                ASSERT_GT(ours.width * ours.height, 0u);
                // Unscaled loading leaves the points in font units, so the test can apply the same
                // scale as our raster instead of FreeType's own sizing.
                ASSERT_EQ(FT_Load_Char(ft, c, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0);
                // A reference into the glyph slot: the points are rewritten in place below, and
                // the next FT_Load_Char replaces them with fresh ones.
                FT_Outline& o = ft->glyph->outline;
                // Our box: its left column and its bottom edge, y up from the baseline.
                FT_BBox bb;
                ASSERT_EQ(FT_Outline_Get_BBox(&o, &bb), 0);
                // Splitting off the whole part of a lets the floor work on a small number. With a
                // 14.6 and a glyph top of 10.2 pixels, floor(0.6 - 10.2) + 14 gives row 4.
                const float t = std::trunc(a);
                const float top = std::floor(a - t - static_cast<float>(bb.yMax) * k) + t;
                const float left = static_cast<float>(ours.xmin);
                // Continuing that example with height 12, the box ends at row 16, so its bottom
                // edge is 14.6 - 16 = -1.4, below the baseline.
                const float bottom_up = a - (top + static_cast<float>(ours.height));
                for (int p = 0; p < o.n_points; ++p) {
                    const float x = static_cast<float>(o.points[p].x) * k, y = static_cast<float>(o.points[p].y) * k;
                    // FreeType's raster wants 1/64 pixel units with the box's lower left corner at
                    // the origin. An x of 3.5 with left 2 becomes 224 - 128 = 96, or 1.5 pixels.
                    o.points[p].x = std::lround(x * 64.0f) - std::lround(left * 64.0f);
                    o.points[p].y = std::lround(y * 64.0f) - std::lround(bottom_up * 64.0f);
                }
                // The raster draws into the buffer it is given, so the buffer must have our box's
                // exact size and start at zero.
                std::vector<unsigned char> buf(static_cast<std::size_t>(ours.width) * ours.height, 0);
                FT_Bitmap bm{};
                bm.rows = ours.height;
                bm.width = ours.width;
                // A positive pitch stores the top row first, the same order as our coverage, so
                // both can be compared by index.
                bm.pitch = static_cast<int>(ours.width);
                bm.buffer = buf.data();
                bm.num_grays = 256;
                bm.pixel_mode = FT_PIXEL_MODE_GRAY;
                ASSERT_EQ(FT_Outline_Get_Bitmap(lib, &o, &bm), 0);
                for (std::size_t i = 0; i < buf.size(); ++i) {
                    // Pixels empty in both images are left out, as blank margins would push the
                    // agreement up without proving anything.
                    if (buf[i] == 0 && ours.coverage[i] == 0) continue;
                    ++total;
                    close += std::abs(static_cast<int>(buf[i]) - static_cast<int>(ours.coverage[i])) <= 2;
                    near += std::abs(static_cast<int>(buf[i]) - static_cast<int>(ours.coverage[i])) <= 6;
                }
            }
        }
        FT_Done_Face(ft);
    }
    FT_Done_FreeType(lib);
    // Guards against passing on almost no pixels, which would also make the ratios below
    // meaningless.
    ASSERT_GT(total, 1000u);
    // The byte rules differ by a level (round(255 c) against FreeType's floor(256 c)) and
    // FreeType rounds its crossings down to 1/256 pixel; the rest must agree.
    EXPECT_GE(static_cast<double>(close) / static_cast<double>(total), 0.99) << close << " of " << total;
    // A second, wider tolerance limits the outliers: of 10,000 counted pixels at most 20 may
    // differ by more than 6 levels.
    EXPECT_GE(static_cast<double>(near) / static_cast<double>(total), 0.998) << near << " of " << total;
}

TEST(Fallback, OutlineRasterOddSizes) {
    // Sizes no view asks for draw nothing rather than overflow: zero, negative, not a number,
    // infinite, or so large that a glyph's box leaves every integer range.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(read_all(kDejaVu));
    auto face = gfx::font::PrimaryFont::parse(bytes);
    ASSERT_TRUE(face);
    // The last two sizes are finite but make glyph boxes far too large for integer coordinates, so
    // the size must be judged before any conversion to an integer.
    for (const float s : {0.0f, -12.0f, NAN, INFINITY, 1e30f, 3e38f}) {
        for (const char32_t c : {U'I', U'-', U'.', U'@'}) {
            const gfx::font::GlyphBitmap g = gfx::font::fallback::rasterize(**face, c, s);
            EXPECT_EQ(g.width * g.height, 0u) << s << " " << static_cast<std::uint32_t>(c);
            EXPECT_TRUE(g.coverage.empty());
        }
    }
    // A sliver of a size still draws within its box.
    const gfx::font::GlyphBitmap tiny = gfx::font::fallback::rasterize(**face, U'@', 0.3f);
    // Only the buffer's size is required to match its box; whether any pixel is visible at this
    // size is left open.
    EXPECT_EQ(tiny.coverage.size(), static_cast<std::size_t>(tiny.width) * tiny.height);
}
