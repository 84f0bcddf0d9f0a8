/*
 * Checks the SVG renderer and the diagtool command by comparing their output as text. Golden
 * sources go through render_svg, and the stored SVG beside each is handed to xmllint and
 * rsvg-convert, so the shell must be able to find both programs. Smaller cases look for single
 * elements, which pins coordinates and attribute order. The diagtool cases write sources to a
 * temporary folder, call the built program through run() and compare exit status and redirected
 * output.
 */
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "libdiag/libdiag.hpp"
#include "libdiag/render.hpp"

namespace {

namespace fs = std::filesystem;
using namespace libdiag::render::graph;

// A file that cannot be opened reads as an empty string, so a missing golden shows up as a
// mismatch.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives the exit status of the shell that runs command, so a program it cannot find shows as 127.
// -1 stands for a shell ended by a signal or never started.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Width and height from a PNG's IHDR chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& p) {
    const auto bytes = read_file(p);
    // The 8-byte signature and the chunk's 4-byte length and 4-byte type put the width at bytes 16
    // to 19 and the height at 20 to 23.
    if (bytes.size() < 24) return {0, 0};
    const auto be = [&](std::size_t i) {
        // Each byte turns unsigned before widening, since a negative char would fill the upper
        // bits with ones. Bytes 00 00 01 2C give 256 + 44 = 300.
        return (std::uint32_t(std::uint8_t(bytes[i])) << 24) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[i + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[i + 3]));
    };
    return {be(16), be(20)};
}

std::vector<fs::path> golden_sources() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(LIBDIAG_GOLDEN_DIR))
        if (e.path().extension() == ".dg") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Each golden is byte-exact, well-formed XML, and renders to a PNG of the document's size.
TEST(SvgWriter, GoldensAreExactWellFormedAndRender) {
    const auto sources = golden_sources();
    // Without a lower bound, an empty folder would skip the loop and pass.
    ASSERT_GE(sources.size(), 9u);
    const fs::path png_dir = fs::current_path() / "golden_png";
    fs::create_directories(png_dir);
    for (const auto& src : sources) {
        auto svg_path = src;
        svg_path.replace_extension(".svg");
        const auto svg = libdiag::render_svg(read_file(src));
        ASSERT_TRUE(svg.has_value()) << src;
        EXPECT_EQ(*svg, read_file(svg_path)) << src;
        EXPECT_EQ(run("xmllint --noout '" + svg_path.string() + "'"), 0) << svg_path;
        const auto png = png_dir / (src.stem().string() + ".png");
        // png_dir is kept between runs, so an old PNG could otherwise be measured in place of a
        // new one.
        fs::remove(png);
        ASSERT_EQ(run("rsvg-convert -o '" + png.string() + "' '" + svg_path.string() + "'"), 0) << svg_path;
        // The height search starts at the width so that it stays in the root tag. 7 and 8 are the
        // lengths of the two search texts, and stod stops at the closing quote, so 103.0" reads as
        // 103.
        const auto w_at = svg->find("width=\"", svg->find("<svg")) + 7;
        const auto h_at = svg->find("height=\"", w_at) + 8;
        const auto [w, h] = png_size(png);
        EXPECT_EQ(w, static_cast<std::uint32_t>(std::stod(svg->substr(w_at)))) << png;
        EXPECT_EQ(h, static_cast<std::uint32_t>(std::stod(svg->substr(h_at)))) << png;
    }
}

TEST(SvgWriter, OneNodeDocument) {
    const auto svg = *libdiag::render_svg("a");
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"103.0\" height=\"130.0\">\n"), std::string::npos);
    EXPECT_NE(svg.find("  <rect class=\"node\" x=\"20.0\" y=\"20.0\" width=\"45.0\" height=\"54.0\" rx=\"3\"/>\n"),
              std::string::npos);
    EXPECT_NE(svg.find("  <text class=\"node-label\" x=\"42.5\" y=\"47.0\" text-anchor=\"middle\">a</text>\n"),
              std::string::npos);
    EXPECT_EQ(svg.find("<path"), std::string::npos);
    EXPECT_EQ(svg.find("class=\"group\""), std::string::npos);
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
}

TEST(SvgWriter, EdgesAndMarkers) {
    const auto down = *libdiag::render_svg("a -> b: x");
    EXPECT_NE(down.find("<path class=\"edge\" d=\"M 42.5,74.0 V 128.0\" marker-end=\"url(#arr)\"/>"), std::string::npos);
    EXPECT_NE(down.find("<text class=\"edge-label\" x=\"46.5\" y=\"83.0\">x</text>"), std::string::npos);
    const auto both = *libdiag::render_svg("a <-> b\na -- c");
    EXPECT_NE(both.find("marker-start=\"url(#arr-rev)\" marker-end=\"url(#arr)\"/>"), std::string::npos);
    // The route drops 9 from a's bottom edge at 74, crosses to the column centred on 141.5 and
    // drops again. The tag closing straight after d shows that -- carries no marker.
    EXPECT_NE(both.find("d=\"M 42.5,74.0 V 83.0 H 141.5 V 128.0\"/>"), std::string::npos);
    // Right, b -> a with b in a later column: below both boxes, 18 px under the lower bottom.
    const auto back = *libdiag::render_svg("dir: right\na -> b\nb -> a");
    EXPECT_NE(back.find("d=\"M 141.5,74.0 V 92.0 H 42.5 V 74.0\""), std::string::npos);
}

TEST(SvgWriter, GroupsWithoutLaidOutMembersAreLeftOut) {
    // The layout is made for a alone and its graph changed afterwards, so ghost is named by a
    // group and an edge but has no box.
    auto lay = *layout::layout(std::get<libdiag::Graph>(libdiag::parse::parse("a")->v), 100, 100);
    lay.graph.groups.push_back({{"ghost"}, "hidden"});
    lay.graph.groups.push_back({{}, "empty"});
    lay.graph.edges.push_back({"a", "ghost", "x", libdiag::EdgeArrow::Forward});
    const auto svg = svg::to_svg(lay);
    EXPECT_EQ(svg.find("hidden"), std::string::npos);
    EXPECT_EQ(svg.find("empty"), std::string::npos);
    EXPECT_EQ(svg.find("<path"), std::string::npos);
}

TEST(Diagtool, ModesAndParseErrors) {
    const auto dir = fs::temp_directory_path() / ("diagtool-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "ok.dg") << "tree\na\n  b\n";
    // Ahead of } stand a, a line feed, two spaces and a line feed, which puts it at byte 5,
    // counted from 0.
    std::ofstream(dir / "bad.dg") << "a\n  \n}\n";
    const std::string tool = DIAGTOOL_PATH;
    const auto out = dir / "out.txt";
    EXPECT_EQ(run(tool + " text '" + (dir / "ok.dg").string() + "' --width 5 --height 5 > '" + out.string() + "'"), 0);
    EXPECT_EQ(read_file(out), "\u2514\u2500\u2500 a\n    \u2514\u2500\u2500 b\n");
    EXPECT_EQ(run(tool + " parse '" + (dir / "ok.dg").string() + "' > '" + out.string() + "'"), 0);
    EXPECT_EQ(read_file(out), "tree\n  \"a\" label=none\n    \"b\" label=none\n");
    EXPECT_EQ(run(tool + " svg '" + (dir / "bad.dg").string() + "' 2> '" + out.string() + "'"), 1);
    EXPECT_EQ(read_file(out), "expected graph statement, found } at byte 5\n");
    fs::remove_all(dir);
}

// A folder given as the source is refused like a missing file, where it once read as an empty
// diagram and succeeded.
TEST(Diagtool, AFolderIsNoSource) {
    const auto dir = fs::temp_directory_path() / ("diagtool-dir-" + std::to_string(::getpid()));
    fs::create_directories(dir / "sub");
    const std::string tool = DIAGTOOL_PATH;
    const auto out = dir / "out.txt", err = dir / "err.txt";
    // The tool reads the source before it looks at the mode, so these must fail alike, with status
    // 2 rather than a parse error's 1.
    for (const char* mode : {"svg", "text", "parse"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(run(tool + " " + mode + " '" + (dir / "sub").string() + "' > '" + out.string() + "' 2> '" +
                      err.string() + "'"),
                  2);
        EXPECT_EQ(read_file(out), "");
        EXPECT_EQ(read_file(err), "cannot read " + (dir / "sub").string() + "\n");
    }
    fs::remove_all(dir);
}

// A size that is no number, an unknown option or an option without its value is refused with the
// usage line: "--width abc" once drew at width 0 and "--width -5" at a width near 2^64.
TEST(Diagtool, BadOptionsAreRefused) {
    const auto dir = fs::temp_directory_path() / ("diagtool-opt-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "ok.dg") << "a -> b\n";
    const std::string tool = DIAGTOOL_PATH;
    const auto out = dir / "out.txt", err = dir / "err.txt";
    // These go unquoted into the shell, which splits them into arguments. "--width 5 --height"
    // passes its first pair and fails on the second, and the long run of nines does not fit in 64
    // bits.
    for (const char* opts : {"--width abc", "--width -5", "--height 4x", "--width", "--depth 3", "--width 5 --height",
                             "--width 99999999999999999999999"}) {
        SCOPED_TRACE(opts);
        EXPECT_EQ(run(tool + " text '" + (dir / "ok.dg").string() + "' " + opts + " > '" + out.string() + "' 2> '" +
                      err.string() + "'"),
                  2);
        EXPECT_EQ(read_file(out), "");
        EXPECT_EQ(read_file(err), "usage: diagtool svg|text|parse FILE [--width W --height H]\n");
    }
    EXPECT_EQ(run(tool + " text '" + (dir / "ok.dg").string() + "' --height 30 --width 40 > '" + out.string() + "'"), 0);
    fs::remove_all(dir);
}

TEST(SvgWriter, EscapeXml) {
    EXPECT_EQ(svg::escape_xml("a < b & \"c\" 'd' > &lt;"), "a &lt; b &amp; &quot;c&quot; &apos;d&apos; &gt; &amp;lt;");
    EXPECT_EQ(svg::escape_xml("h\xc3\xa9"), "h\xc3\xa9");
    // Characters XML cannot hold become U+FFFD; tab and line feed stay.
    EXPECT_EQ(svg::escape_xml(std::string("a\0b\x1f\t\n\xef\xbf\xbe\xef\xbf\xbd", 12)),
              "a\uFFFDb\uFFFD\t\n\uFFFD\uFFFD");
    const auto svg = *libdiag::render_svg(std::string("a: x\0y", 6));
    EXPECT_NE(svg.find(">x\uFFFDy</text>"), std::string::npos);
}

}  // namespace
