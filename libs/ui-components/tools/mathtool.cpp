// mathtool: the native math renderer from the command line (tests and hand checks).
//
//   mathtool boxes EXPR                                   the box tree as JSON
//   mathtool cells EXPR [--scale K]                       "COLUMNS ROWS"
//   mathtool png EXPR OUT.png [--scale K] [--dark]        the formula painted
//   mathtool sheet FILE OUT.png                           one formula a line, stacked, scale 2
//   mathtool doc DOC.json OUT.png [--width COLS]          a Markdown block tree (mdtool blocks'
//                                                         JSON) painted as a page, 80 columns wide

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "blocks_json.hpp"
#include "gfx/image/bands.hpp"
#include "md_parser/math.hpp"
#include "ui_components/math/layout.hpp"
#include "ui_components/math/paint.hpp"
#include "ui_components/math/render.hpp"
#include "mathtool_doc.hpp"

namespace {

namespace um = ui_components::math;

// Returns the exit status so that callers can write `return usage()`. 2 stands for a wrong command
// line, while 1 is used for input that cannot be read, parsed or painted and for output that
// cannot be written.
int usage() {
  std::fputs(
      "usage: mathtool boxes EXPR\n"
      "       mathtool cells EXPR [--scale K]\n"
      "       mathtool png EXPR OUT.png [--scale K] [--dark]\n"
      "       mathtool sheet FILE OUT.png\n"
      "       mathtool doc DOC.json OUT.png [--width COLS]\n",
      stderr);
  return 2;
}

// `ok` turns false on an argument that is unknown or malformed. Parsing goes on regardless, so the
// caller must test it before using the other fields.
struct Options {
  float scale = 1;
  bool dark = false;
  bool ok = true;
};

// `from` is the index after the command's operands: 3 for cells, 4 for png. A repeated --scale
// takes the last value, and a --scale with nothing after it ends up in the final branch as an
// error.
Options options(int argc, char** argv, int from) {
  Options o;
  for (int i = from; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--dark") {
      o.dark = true;
    } else if (a == "--scale" && i + 1 < argc) {
      char* end = nullptr;
      o.scale = std::strtof(argv[++i], &end);
      // The index has already moved on to the value. `end` still at its start means no number was
      // read, and a character left over rejects input such as "2x".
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
  // Closing first flushes the buffer, so the test below catches a failed open, a failed write and
  // an error that shows up only at the flush.
  out.close();
  if (!out) {
    std::fprintf(stderr, "mathtool: cannot write %s\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Each command takes at least one operand, so argv[2] can be read from here on.
  if (argc < 3) return usage();
  const std::string_view cmd = argv[1];
  if (cmd == "boxes") {
    if (argc != 3) return usage();
    auto e = md_parser::math::parse(argv[2]);
    // A formula that does not parse still yields JSON, the box of its source as plain text. The
    // message then goes to standard error and the exit status is 1.
    const auto box = e ? um::layout::layout_default(*e) : um::layout::plain_text(argv[2]);
    std::cout << um::layout::to_json(box) << "\n";
    if (!e) std::fprintf(stderr, "mathtool: %s\n", e.error().c_str());
    return e ? 0 : 1;
  }
  if (cmd == "cells") {
    const Options o = options(argc, argv, 3);
    // The option parser is shared with png, but a colour scheme has no bearing on a size, so
    // --dark is refused here.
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
    // A width of 0 means there is no picture, and this is settled before the output file is
    // opened.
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
      // Empty lines only separate formulas and add no picture.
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
  if (cmd == "doc") {
    // The option comes with its value, so five arguments cannot be right.
    if (argc != 4 && argc != 6) return usage();
    std::size_t width = 80;
    if (argc == 6) {
      if (std::string_view(argv[4]) != "--width") return usage();
      char* end = nullptr;
      const unsigned long w = std::strtoul(argv[5], &end, 10);
      // strtoul accepts a minus sign and wraps the value round, so the sign is tested on the text.
      // A number too large for the type comes back as its maximum and fails the upper bound; "80x"
      // fails on the leftover character.
      if (end == argv[5] || *end != '\0' || argv[5][0] == '-' || w < 8 || w > 1000) {
        std::fputs("mathtool: --width takes a number of columns from 8 to 1000\n", stderr);
        return 2;
      }
      width = w;
    }
    auto blocks = mdtool_blocks::load(argv[2]);
    if (!blocks) {
      std::fprintf(stderr, "mathtool: %s\n", blocks.error().c_str());
      return 1;
    }
    return write_png(mathtool_doc::paint_document(*blocks, width), argv[3]) ? 0 : 1;
  }
  return usage();
}
