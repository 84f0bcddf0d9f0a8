#pragma once
// Fenced code blocks of the native Markdown view as lines of coloured runs, highlighted by synhl and
// kept in a small process-wide cache so that a view rebuilt every frame highlights each block once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/scene/scene.hpp"
#include "synhl/highlight.hpp"

namespace ui_components::markdown::highlight {

struct CodeRun {
  std::string text;
  std::optional<gfx::Rgba> colour;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool operator==(const CodeRun&) const = default;
};

// Lines of runs, shared between the cache and every caller that received them.
using HighlightedCode = std::shared_ptr<const std::vector<std::vector<CodeRun>>>;

// None when the label is empty or names no language, or while the language's grammar is not loaded
// (its load is requested then).
std::optional<HighlightedCode> highlight_code(std::string_view code, std::string_view label, bool light);

CodeRun to_code_run(const synhl::highlight::StyledSegment& segment);
void to_code_run(const synhl::highlight::Row& row, std::vector<CodeRun>& out);

// SipHash-1-3 with zero keys over code, 0xFF, label, 0xFF, light.
std::uint64_t cache_key(std::string_view code, std::string_view label, bool light);
// highlight_code with the cache key given (the seam that lets tests make two blocks collide).
std::optional<HighlightedCode> highlight_code_with_key(std::uint64_t key, std::string_view code,
                                                       std::string_view label, bool light);
std::size_t cache_size();

}  // namespace ui_components::markdown::highlight
