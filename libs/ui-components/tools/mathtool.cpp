// mathtool: the native math renderer from the command line (tests and hand checks).
//
//   mathtool boxes EXPR                                   the box tree as JSON
//   mathtool cells EXPR [--scale K]                       "COLUMNS ROWS"
//   mathtool png EXPR OUT.png [--scale K] [--dark]        the formula painted
//   mathtool sheet FILE OUT.png                           one formula a line, stacked, scale 2

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/image/bands.hpp"
#include "md_parser/math.hpp"
#include "ui_components/math/layout.hpp"
#include "ui_components/math/paint.hpp"
#include "ui_components/math/render.hpp"

namespace {

namespace um = ui_components::math;

int usage() {
  std::fputs(
      "usage: mathtool boxes EXPR\n"
      "       mathtool cells EXPR [--scale K]\n"
      "       mathtool png EXPR OUT.png [--scale K] [--dark]\n"
      "       mathtool sheet FILE OUT.png\n",
      stderr);
  return 2;
}

struct Options {
  float scale = 1;
  bool dark = false;
  bool ok = true;
};

Options options(int argc, char** argv, int from) {
  Options o;
  for (int i = from; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--dark") {
      o.dark = true;
    } else if (a == "--scale" && i + 1 < argc) {
      char* end = nullptr;
      o.scale = std::strtof(argv[++i], &end);
      if (end == argv[i] || *end != '\0') o.ok = false;
    } else {
      o.ok = false;
    }
  }
  return o;
}

bool write_png(const um::Picture& p, const char* path) {
  const auto bytes = gfx::image::encode_png(p.pixels, p.width, p.height);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "mathtool: cannot write %s\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view cmd = argv[1];
  if (cmd == "boxes") {
    if (argc != 3) return usage();
    auto e = md_parser::math::parse(argv[2]);
    const auto box = e ? um::layout::layout_default(*e) : um::layout::plain_text(argv[2]);
    std::cout << um::layout::to_json(box) << "\n";
    if (!e) std::fprintf(stderr, "mathtool: %s\n", e.error().c_str());
    return e ? 0 : 1;
  }
  if (cmd == "cells") {
    const Options o = options(argc, argv, 3);
    if (!o.ok || o.dark) return usage();
    const auto [cols, rows] = um::measure_cells(argv[2], o.scale);
    std::printf("%u %u\n", cols, rows);
    return 0;
  }
  if (cmd == "png") {
    if (argc < 4) return usage();
    const Options o = options(argc, argv, 4);
    if (!o.ok) return usage();
    const auto picture = um::paint(argv[2], o.scale, o.dark);
    if (picture.width == 0) {
      std::fputs("mathtool: nothing to paint at this scale\n", stderr);
      return 1;
    }
    return write_png(picture, argv[3]) ? 0 : 1;
  }
  if (cmd == "sheet") {
    if (argc != 4) return usage();
    std::ifstream in(argv[2]);
    if (!in) {
      std::fprintf(stderr, "mathtool: cannot read %s\n", argv[2]);
      return 1;
    }
    std::vector<um::Picture> pictures;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      pictures.push_back(um::paint(line, 2, false));
    }
    const auto sheet = um::stack(pictures, 16, false);
    if (sheet.width == 0) {
      std::fputs("mathtool: no formulas\n", stderr);
      return 1;
    }
    return write_png(sheet, argv[3]) ? 0 : 1;
  }
  return usage();
}
