// Our boxes against Chromium's MathML layout of the same formulas, set in the same font file
// at 100 px: widths and heights within a factor of 1.5, medians within 0.85–1.15.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "chromium.hpp"
#include "gfx/image/bands.hpp"
#include "media/image.hpp"
#include "md_parser/math.hpp"
#include "ui_components/math/font.hpp"
#include "ui_components/math/render.hpp"

namespace {

namespace fs = std::filesystem;

using ui_components_test::chromium_available;
using ui_components_test::chromium_dump_dom;

const char* const kFormulas[] = {
    "x",
    "x + y",
    "a - b",
    "x^2",
    "x_(i)",
    "x^2 + y^2 = z^2",
    "a/b",
    "(x+1)/(x-1)",
    "1/2 + 1/3",
    "(a/b)",
    "(a)",
    "[1, 2, 3]",
    "{a, b}",
    "[[1,2],[3,4]]",
    "[[a,b,c],[d,e,f],[g,h,i]]",
    "alpha + beta = gamma",
    "sum(k, k:=1, n)",
    "sum(k^2, k:=1, n)",
    "prod(x_i, i:=1, n)",
    "int(f(x), 0, 1)",
    "int(f, 0)",
    "int(g)",
    "oint(F)",
    "lim(x -> 0, sin(x)/x)",
    "log(2, x)",
    "sqrt(x)",
    "sqrt(x^2 + 1)",
    "sqrt(a/b)",
    "root(3, x)",
    "abs(x)",
    "norm(v)",
    "floor(x) + ceil(y)",
    "fact(n)",
    "binom(n, k)",
    "vec(v)",
    "hat(x)",
    "bar(z)",
    "f''(x)",
    "a <= b != c",
    "a -> b",
    "e^(i*pi) + 1 = 0",
    "subsup(x, i, 2)",
};

// Formulas whose boxes differ by design, with the reason.
const std::map<std::string, std::string> kAllowed = {
    // Chromium sets integral limits as scripts of the integral glyph; ours stand right of a
    // larger sign.
    {"int(f(x), 0, 1)", "limits right of integrals"},
    {"int(f, 0)", "limits right of integrals"},
    // The MathML writer leaves out a group's parentheses; the native layout draws them.
    {"(a)", "parentheses absent from the MathML"},
    {"(a/b)", "parentheses absent from the MathML"},
    // The index stands 0.1 em below the radical's top, and accents 0.12 em above the 1-em text
    // box, where Chromium measures against the glyphs' ink.
    {"root(3, x)", "index placed against the radical's box"},
    {"hat(x)", "accent placed above the text box, not the ink"},
    // The primes are one script-size superscript; Chromium raises the MathML <mo> primes as a
    // stretchy operator.
    {"f''(x)", "primes set as a script-size superscript"},
};

// The font file written into `dir` and a page of every formula through the MathML writer, one a
// paragraph, at `px` per em, each `heights[i]` px tall when given; the caller ends the body.
std::string formula_page(const fs::path& dir, int px, const std::string& paragraph_style,
                         const std::vector<std::uint32_t>& heights = {}) {
  fs::create_directories(dir);
  {
    const auto bytes = ui_components::math::font::embedded_bytes();
    std::ofstream(dir / "math.ttf", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
      "@font-face{font-family:PixoraMath;src:url(math.ttf)}"
      "math{font-family:PixoraMath;math-style:normal;font-size:" + std::to_string(px) + "px}" +
      paragraph_style + "</style></head><body>\n";
  int n = 0;
  for (const char* f : kFormulas) {
    auto html = md_parser::math::to_html(f, false);
    EXPECT_TRUE(html) << f;
    const std::string height =
        static_cast<std::size_t>(n) < heights.size() ? " style=\"height:" + std::to_string(heights[n]) + "px\"" : "";
    page += "<p id=\"f" + std::to_string(n) + "\"" + height + ">" + html.value_or("") + "</p>\n";
    ++n;
  }
  return page;
}

}  // namespace

TEST(MathBrowser, BoxesMatchChromiumsMathLayout) {
  if (!chromium_available()) GTEST_SKIP() << "chromium not installed";
  const fs::path dir = fs::temp_directory_path() / ("mathbrowser-" + std::to_string(::getpid()));
  std::string page = formula_page(dir, 100, "p{margin:0;padding:40px 0;white-space:nowrap}");
  page +=
      "<script>document.fonts.load('100px PixoraMath').then(()=>document.fonts.ready).then(()=>{"
      "const r=document.createElement('pre');r.id='boxes';let t='';"
      "document.querySelectorAll('p').forEach(p=>{const b=p.querySelector('math').getBoundingClientRect();"
      "t+='box '+p.id+' '+b.width.toFixed(2)+' '+b.height.toFixed(2)+'\\n';});"
      "r.textContent=t;document.body.appendChild(r);});</script></body></html>\n";
  const int n = static_cast<int>(std::size(kFormulas));
  const fs::path html = dir / "page.html";
  std::ofstream(html, std::ios::binary) << page;
  const auto dom = chromium_dump_dom(html, dir, true);
  fs::remove_all(dir);
  ASSERT_TRUE(dom);
  const std::string& out = *dom;

  std::vector<double> wr, hr;
  const std::regex line("box f(\\d+) ([0-9.]+) ([0-9.]+)");
  int seen = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it, ++seen) {
    const std::string f = kFormulas[std::stoi((*it)[1])];
    const double cw = std::stod((*it)[2]), ch = std::stod((*it)[3]);
    const auto ours = ui_components::math::render(f);
    // Chromium sets token elements to their glyphs' ink, so heights are compared with the
    // ink of our polygons; widths with our boxes (advances).
    float top = 1e9f, bottom = -1e9f;
    for (const auto& poly : ours->polygons) {
      for (const auto& q : poly) top = std::min(top, q.y), bottom = std::max(bottom, q.y);
    }
    const double ink = bottom > top ? bottom - top : ours->height;
    const double w = cw / (ours->width * 100), h = ch / (ink * 100);
    wr.push_back(w);
    hr.push_back(h);
    std::printf("%-28s chromium %7.1f x %6.1f  ours %7.1f x %6.1f (ink)  ratio %.2f x %.2f\n", f.c_str(), cw, ch,
                ours->width * 100, ink * 100, w, h);
    if (kAllowed.count(f)) continue;
    EXPECT_TRUE(w >= 1 / 1.5 && w <= 1.5) << f << " width ratio " << w;
    EXPECT_TRUE(h >= 1 / 1.5 && h <= 1.5) << f << " height ratio " << h;
  }
  ASSERT_EQ(seen, n) << out.substr(0, 3000);
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("median ratio: width %.3f, height %.3f\n", median(wr), median(hr));
  EXPECT_GE(median(wr), 0.85);
  EXPECT_LE(median(wr), 1.15);
  EXPECT_GE(median(hr), 0.85);
  EXPECT_LE(median(hr), 1.15);
}

namespace {

std::optional<media::image::RgbaImage> read_png(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto image = media::image::decode_still(bytes);
  if (!image) return std::nullopt;
  return std::move(*image);
}

// Two pictures left and right of a 17-px gap with a grey rule down its middle, on white.
std::vector<std::uint32_t> side_by_side(const media::image::RgbaImage& a, const media::image::RgbaImage& b, std::uint32_t& width,
                                        std::uint32_t& height) {
  constexpr std::uint32_t gap = 17;
  width = a.width + gap + b.width;
  height = std::max(a.height, b.height);
  std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * height, 0xFFFFFF);
  for (std::uint32_t y = 0; y < height; ++y) out[static_cast<std::size_t>(y) * width + a.width + gap / 2] = 0xB0B0B0;
  const auto blit = [&](const media::image::RgbaImage& im, std::uint32_t x0) {
    for (std::uint32_t y = 0; y < im.height; ++y) {
      for (std::uint32_t x = 0; x < im.width; ++x) {
        const std::uint8_t* p = &im.pixels[(static_cast<std::size_t>(y) * im.width + x) * 4];
        const auto over_white = [&](std::uint8_t c) { return (c * p[3] + 255 * (255 - p[3]) + 127) / 255; };
        out[static_cast<std::size_t>(y) * width + x0 + x] =
            static_cast<std::uint32_t>(over_white(p[0]) << 16 | over_white(p[1]) << 8 | over_white(p[2]));
      }
    }
  };
  blit(a, 0);
  blit(b, a.width + gap);
  return out;
}

}  // namespace

// Chromium's screenshot of the formulas at 32 px an em (mathtool sheet's scale: two 16-px rows an
// em, 16 px between formulas; each line as tall as our picture of it) beside mathtool sheet of the same list, for eyes: Chromium's pixels
// change with its version, so nothing is compared. PIXORA_UPDATE_GOLDEN=1 writes the three images
// beside the math goldens.
TEST(MathBrowser, ScreenshotBesideTheSheet) {
  if (!chromium_available()) GTEST_SKIP() << "chromium not installed";
  const fs::path dir = fs::temp_directory_path() / ("mathshot-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream list(dir / "formulas.txt");
    for (const char* f : kFormulas) list << f << "\n";
  }
  const fs::path ours = dir / "mathtool.png", theirs = dir / "chromium.png";
  ASSERT_TRUE(ui_components_test::run_program(MATHTOOL_PATH, {"sheet", (dir / "formulas.txt").string(), ours.string()}));
  const auto sheet = read_png(ours);
  ASSERT_TRUE(sheet);
  // Each of Chromium's lines as tall as the sheet's picture of that formula, so the rows line up.
  std::vector<std::uint32_t> heights;
  for (const char* f : kFormulas) heights.push_back(ui_components::math::measure_cells(f, 2).second * 16);
  std::string page =
      formula_page(dir, 32, "body{margin:0;background:#fff}p{margin:0 0 16px 0;white-space:nowrap}", heights);
  page += "</body></html>\n";
  std::ofstream(dir / "page.html", std::ios::binary) << page;
  const std::uint32_t w = sheet->width + 32, h = sheet->height;
  ASSERT_TRUE(ui_components_test::run_program(
      "chromium", {"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                   "--user-data-dir=" + (dir / "profile").string(), "--allow-file-access-from-files",
                   "--virtual-time-budget=3000", "--window-size=" + std::to_string(w) + "," + std::to_string(h),
                   "--screenshot=" + theirs.string(), "file://" + (dir / "page.html").string()}));
  const auto shot = read_png(theirs);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, w);
  EXPECT_EQ(shot->height, h);
  std::uint32_t cw = 0, ch = 0;
  const auto both = side_by_side(*shot, *sheet, cw, ch);
  const auto png = gfx::image::encode_png(both, cw, ch);
  std::ofstream(dir / "side_by_side.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  if (std::getenv("PIXORA_UPDATE_GOLDEN") != nullptr) {
    const fs::path golden = MATH_GOLDEN_DIR;
    fs::copy_file(theirs, golden / "chromium_formulas.png", fs::copy_options::overwrite_existing);
    fs::copy_file(ours, golden / "mathtool_formulas.png", fs::copy_options::overwrite_existing);
    fs::copy_file(dir / "side_by_side.png", golden / "formulas_side_by_side.png", fs::copy_options::overwrite_existing);
  }
  fs::remove_all(dir);
}
