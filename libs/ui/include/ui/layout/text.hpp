#pragma once
// Text measurement in terminal cells and line breaking. Cell metrics (font 0, or every font once
// terminal metrics are on) sum the drawing core's cell widths; proportional metrics ask the
// drawing core through a replaceable seam. Costly results sit in small per-thread caches keyed
// by SipHash-1-3 digests of the arguments.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui::layout::text {

using FontId = std::uint16_t;
using Lines = std::vector<std::string>;
using LinesPtr = std::shared_ptr<const Lines>;
// (start, end) code-point indices, end exclusive.
using Spans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using SpansPtr = std::shared_ptr<const Spans>;
// (byte offset after the character, right edge).
using Edges = std::vector<std::pair<std::uint32_t, float>>;
using EdgesPtr = std::shared_ptr<const Edges>;

// Proportional metrics. Defaults are gfx::font::text_width and gfx::font::char_advance.
struct Metrics {
    float (*text_width)(std::string_view text, FontId font) = nullptr;
    float (*char_advance)(char32_t c, FontId font) = nullptr;
};
Metrics default_metrics() noexcept;
// Replaces the proportional metrics for the whole process; callers empty their caches.
void set_metrics(Metrics m) noexcept;

void set_terminal_metrics() noexcept;
bool terminal_metrics() noexcept;

float text_width(std::string_view text, FontId font);
float char_width(char32_t c, FontId font);
float cached_char_advance(char32_t c, FontId font);
std::size_t fit_prefix(std::string_view text, float width, FontId font);

struct Face {
    FontId font = 0;
    bool synthesise = false;
    bool operator==(const Face&) const = default;
};
Face bold_face(FontId font, bool bold);
Face italic_face(FontId font, bool italic);
// The registered faces (gfx::font::link_bold_face / link_italic_face), if any.
std::optional<FontId> registered_bold_face(FontId font);
std::optional<FontId> registered_italic_face(FontId font);

LinesPtr wrap_text(std::string_view text, float width, FontId font);
SpansPtr wrap_chars(std::span<const char32_t> chars, float width, FontId font);
SpansPtr wrap_chars_cached(std::span<const char32_t> chars, float width, FontId font);
EdgesPtr char_edges(std::string_view text, FontId font);
// Drops one reference to a line list; the list is freed with its last reference.
inline void drop_lines(LinesPtr& lines) noexcept { lines.reset(); }

struct Extent {
    float width = 0;
    float lines = 1;
    bool operator==(const Extent&) const = default;
};
Extent text_extent(std::string_view text, FontId font, float scale);
std::vector<float> caret_stops(std::span<const char32_t> chars, FontId font);
std::size_t fit_chars_after_ellipsis(std::span<const char32_t> chars, std::size_t start, float width,
                                     FontId font);
std::size_t wrapped_row_count(std::string_view text, float width, FontId font);

// Code points of UTF-8 text; bad bytes become U+FFFD one byte at a time.
std::vector<char32_t> code_points(std::string_view text);
// The same into a caller's buffer, whose storage is kept for the next call.
void code_points_into(std::string_view text, std::vector<char32_t>& out);

// Cache inspection and control for this thread.
enum class CacheKind { width, advance, edges, text_wrap, char_wrap };
void clear_thread_caches() noexcept;
std::size_t cache_size(CacheKind kind) noexcept;
bool cache_contains(CacheKind kind, std::uint64_t digest) noexcept;

// Key digests (SipHash-1-3, zero keys) as the caches compute them.
std::uint64_t string_key(std::string_view text, float width, FontId font) noexcept;
std::uint64_t chars_key(std::span<const char32_t> chars, float width, FontId font) noexcept;
std::uint64_t char_key(char32_t c, FontId font) noexcept;
// Test hook: every cache digest passes through it (nullptr: unchanged), to force collisions.
void set_digest_filter(std::uint64_t (*filter)(std::uint64_t)) noexcept;

}  // namespace ui::layout::text
