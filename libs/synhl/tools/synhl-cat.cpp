// synhl-cat FILE [--lang NAME] [--light] [--from N --height H] [--outline]
// Prints a file highlighted with 24-bit ANSI colours (or its outline), loading the grammars it needs
// before highlighting.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "synhl/highlight.hpp"
#include "common/read_file.hpp"

namespace {

using synhl::lang::Language;
namespace hl = synhl::highlight;

// Returns the exit status for a usage error, so main can print the usage and leave in one return
// statement.
int usage() {
  std::cerr << "usage: synhl-cat FILE [--lang NAME] [--light] [--from N --height H] [--outline]\n";
  return 2;
}

// Accepts only text that strtoull consumes to its end, so "" and "12x" fail. A leading minus is
// refused separately because strtoull would accept "-1" and wrap it to a huge value. On failure
// `out` keeps its old value.
bool parse_count(const char* text, std::size_t& out) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-') return false;
  out = static_cast<std::size_t>(v);
  return true;
}

// Appends one segment, gathering its attributes into a single escape sequence: bold with
// foreground 255,0,0 gives "1;38;2;255;0;0" between ESC[ and m. The reset after the text keeps a
// style from running into the next segment; an unstyled segment gets no escapes.
void write_segment(std::string& out, const hl::StyledSegment& seg) {
  std::string codes;
  auto add = [&](const std::string& c) { codes += (codes.empty() ? "" : ";") + c; };
  if (seg.style.bold) add("1");
  if (seg.style.italic) add("3");
  if (seg.style.underline) add("4");
  if (seg.style.fg) add("38;2;" + std::to_string(seg.style.fg->r) + ";" + std::to_string(seg.style.fg->g) + ";" +
                        std::to_string(seg.style.fg->b));
  if (seg.style.bg) add("48;2;" + std::to_string(seg.style.bg->r) + ";" + std::to_string(seg.style.bg->g) + ";" +
                        std::to_string(seg.style.bg->b));
  if (codes.empty()) {
    out += seg.text;
  } else {
    out += "\x1b[" + codes + "m";
    out += seg.text;
    out += "\x1b[0m";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, lang_name;
  bool light = false, outline = false;
  // The defaults select the whole file: start at line index 0, with no limit on height.
  std::size_t from = 0, height = SIZE_MAX;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that lacks its value fails the `i + 1 < argc` test and falls through to the usage
    // error, as does a second file name.
    if (a == "--lang" && i + 1 < argc) {
      lang_name = argv[++i];
    } else if (a == "--light") {
      light = true;
    } else if (a == "--outline") {
      outline = true;
    } else if (a == "--from" && i + 1 < argc) {
      if (!parse_count(argv[++i], from)) return usage();
    } else if (a == "--height" && i + 1 < argc) {
      if (!parse_count(argv[++i], height)) return usage();
    } else if (!a.starts_with("--") && file.empty()) {
      file = a;
    } else {
      return usage();
    }
  }
  if (file.empty()) return usage();
  auto read = common::read_whole_file(file);
  if (!read) {
    std::cerr << "synhl-cat: cannot read " << file << "\n";
    return 1;
  }
  std::string text = std::move(*read);

  std::optional<Language> language;
  if (!lang_name.empty()) {
    language = Language::from_name(lang_name);
    // A name that from_name does not know is tried as the label of a code fence. If that fails
    // too, the language stays empty and the mode becomes Plain; the file's path is not consulted.
    if (!language) language = hl::fence_language("```" + lang_name);
  } else {
    language = Language::from_path(file);
  }
  Language mode = language.value_or(Language::Plain);

  synhl::grammar::init(common::make_channel<synhl::grammar::GrammarEvent>());
  // The grammar of the text and those of the languages embedded in it, loaded before the first
  // highlighting so that the output does not depend on background loads.
  std::set<Language::Value> wanted;
  if (mode.has_grammar()) wanted.insert(mode.value());
  if (mode == Language::Markdown) {
    wanted.insert(Language::MarkdownInline);
    // Offers every line to fence_language. For "a\nb" the slices start at 0 and 2; the clamped end
    // then makes s 4, past the size of 3, which ends the loop.
    for (std::size_t s = 0; s <= text.size();) {
      std::size_t e = std::min(text.find('\n', s), text.size());
      if (auto l = hl::fence_language(std::string_view(text).substr(s, e - s))) wanted.insert(l->value());
      s = e + 1;
    }
  } else if (mode == Language::Html) {
    wanted.insert(Language::Css);
    wanted.insert(Language::JavaScript);
  } else if (mode == Language::JavaScript || mode == Language::TypeScript) {
    wanted.insert(Language::Css);
    wanted.insert(Language::Html);
  }
  // Only a failure of the file's own grammar is reported; one for an embedded language passes
  // silently.
  for (auto l : wanted)
    if (!synhl::grammar::finish_blocking_load(l) && l == mode.value())
      std::cerr << "synhl-cat: the " << mode.name() << " grammar did not load; showing plain text\n";

  hl::set_dark_theme(!light);
  hl::SyntaxState state(language);
  state.set_text(text);
  std::string out;
  if (outline) {
    std::vector<std::string_view> lines;
    for (std::size_t i = 0; i < state.line_count(); ++i) lines.push_back(state.line_text(i));
    for (const auto& item : state.outline(lines))
      out += std::to_string(item.line + 1) + ":" + std::to_string(item.column + 1) + " " + item.kind + " " +
             item.label + "\n";
  } else if (!mode.has_grammar()) {
    // Without a grammar the state keeps no text: the lines are shown as they are, split and
    // windowed as the highlighted ones.
    std::vector<std::string_view> lines;
    // Empty text gives no lines, while "a\n" gives two, the second empty.
    if (!text.empty()) {
      for (std::size_t s = 0;;) {
        const std::size_t e = text.find('\n', s);
        lines.push_back(std::string_view(text).substr(s, e == std::string::npos ? std::string::npos : e - s));
        if (e == std::string::npos) break;
        s = e + 1;
      }
    }
    // Height is capped before the addition so that the SIZE_MAX default cannot wrap the sum. With
    // 10 lines, from 4 and height 3 end at 7; from 12 ends at 10 and prints nothing.
    const std::size_t end = std::min(lines.size(), from + std::min(height, lines.size()));
    for (std::size_t i = from; i < end; ++i) {
      out += lines[i];
      out += "\n";
    }
  } else {
    for (const auto& row : state.highlight_lines(from, height)) {
      for (const auto& seg : row) write_segment(out, seg);
      out += "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
