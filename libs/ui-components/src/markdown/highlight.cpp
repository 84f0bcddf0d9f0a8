/*
 * Turns a labelled code block into lines of styled runs and remembers the results in one
 * process-wide cache. The label picks the language, whose grammar must be loaded; until then a
 * call only requests the load and returns none, so the caller has to ask again later. Code, label
 * and theme together identify a result, and a mutex guards the map.
 */
#include "ui_components/markdown/highlight.hpp"

#include <mutex>
#include <unordered_map>

#include "common/siphash.hpp"
#include "synhl/registry.hpp"

namespace ui_components::markdown::highlight {
namespace {

using synhl::lang::Language;

constexpr std::size_t kCacheLimit = 128;

// The key alone could be shared by two different blocks, so an entry keeps what it was made from and a
// hit needs all of it equal.
struct Entry {
  std::string code;
  std::string label;
  bool light = false;
  HighlightedCode value;
};

struct Cache {
  std::mutex mu;
  std::unordered_map<std::uint64_t, Entry> map;
};

// Allocated once and never freed, so the cache stays usable by code that runs during program exit.
Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// Tries the label as a language name first, then as a file extension by way of a made-up path.
std::optional<Language> language_of(std::string_view label) {
  if (auto l = Language::from_name(label)) return l;
  std::string path = "x.";
  path.append(label);
  return Language::from_path(path);
}

// A final newline does not open another line: "a\nb" and "a\n b" count 2, "a\n" counts 1 and empty
// code 0.
std::size_t line_count(std::string_view code) {
  std::size_t n = 0;
  for (char c : code) n += c == '\n';
  if (!code.empty() && code.back() != '\n') ++n;
  return n;
}

}  // namespace

// The byte 0xFF cannot occur in valid UTF-8, so it marks where each text ends: code "ab" with
// label "c" feeds the hash differently from "a" with "bc".
std::uint64_t cache_key(std::string_view code, std::string_view label, bool light) {
  common::siphash::SipHasher13 h;
  h.write(code);
  h.write_u8(0xFF);
  h.write(label);
  h.write_u8(0xFF);
  h.write_u8(light ? 1 : 0);
  return h.finish();
}

CodeRun to_code_run(const synhl::highlight::StyledSegment& segment) {
  CodeRun run;
  run.text = std::string(segment.text);
  // Without a foreground the run keeps its default colour. Channels go from 0..255 to 0..1, always
  // opaque.
  if (segment.style.fg)
    run.colour = gfx::Rgba{segment.style.fg->r / 255.0f, segment.style.fg->g / 255.0f, segment.style.fg->b / 255.0f,
                           1.0f};
  run.bold = segment.style.bold;
  run.italic = segment.style.italic;
  run.underline = segment.style.underline;
  return run;
}

void to_code_run(const synhl::highlight::Row& row, std::vector<CodeRun>& out) {
  for (const auto& seg : row) out.push_back(to_code_run(seg));
}

std::optional<HighlightedCode> highlight_code(std::string_view code, std::string_view label, bool light) {
  if (label.empty()) return std::nullopt;
  return highlight_code_with_key(cache_key(code, label, light), code, label, light);
}

std::optional<HighlightedCode> highlight_code_with_key(std::uint64_t key, std::string_view code,
                                                       std::string_view label, bool light) {
  if (label.empty()) return std::nullopt;
  auto language = language_of(label);
  if (!language) return std::nullopt;
  if (!synhl::grammar::is_loaded(*language)) {
    synhl::grammar::request_load(*language);
    return std::nullopt;
  }
  synhl::highlight::set_dark_theme(!light);
  Cache& c = cache();
  {
    // The lock covers only the lookup and later the store, so highlighting never blocks other
    // threads. Two threads may therefore compute the same block, and the later store replaces the
    // earlier.
    std::lock_guard lock(c.mu);
    if (auto it = c.map.find(key); it != c.map.end() && it->second.light == light && it->second.code == code &&
                                   it->second.label == label)
      return it->second.value;
  }
  std::vector<std::vector<CodeRun>> lines;
  {
    // This call's own palette, whatever another thread has set the process-wide flag to meanwhile.
    synhl::highlight::ScopedTheme theme(!light);
    synhl::highlight::SyntaxState state(*language);
    state.set_text(code);
    auto rows = state.highlight_lines(0, line_count(code));
    lines.reserve(rows.size());
    for (const auto& row : rows) {
      lines.emplace_back();
      to_code_run(row, lines.back());
    }
  }
  auto value = std::make_shared<const std::vector<std::vector<CodeRun>>>(std::move(lines));
  std::lock_guard lock(c.mu);
  // A full map is emptied before the insert, which keeps it at 128 entries or fewer.
  if (c.map.size() > kCacheLimit - 1) c.map.clear();
  c.map.insert_or_assign(key, Entry{std::string(code), std::string(label), light, value});
  return value;
}

std::size_t cache_size() {
  std::lock_guard lock(cache().mu);
  return cache().map.size();
}

}  // namespace ui_components::markdown::highlight
