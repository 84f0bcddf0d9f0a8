/*
 * Turns laid-out UI elements into scene drawing commands: text, rich text spans, buttons,
 * checkboxes, text inputs, scrollbars and icons. Each draw function takes its element's payload,
 * resolves colours against the theme, multiplies them by the caller's alpha and appends commands
 * to the Lowerer's scene in painting order, backgrounds first. Positions are in cells, with a text
 * row one unit high; text is measured unscaled and multiplied by its scale when placed. Text
 * inputs go further than the rest: they update the runtime's caret, anchor and recorded text while
 * drawing, and report in input_view which part of the text is shown.
 */
#include <algorithm>
#include <cmath>

#include "encoding/utf8.hpp"
#include "gfx/svg/svg.hpp"
#include "ui/layout/text.hpp"
#include "ui/runtime/lower.hpp"

namespace ui::runtime::lower {

using element::ElementCore;
using gfx::scene::Rgba;
namespace text = ui::layout::text;

namespace {

constexpr std::string_view kEllipsis = "…";
// Lower bound for divisors, so a zero scale or scroll range gives a large finite number instead of
// a division by zero.
constexpr float kTiny = 1.1920929e-7f;  // 2^-23

gfx::scene::Bounds bounds(const Rect& r) { return {r.x, r.y, r.w, r.h}; }
// Only the alpha changes, so factors can be stacked: a selection drawn at 0.35 inside an element
// faded to 0.5 ends up at 0.175 of the accent's own alpha.
Rgba scaled(Rgba c, float a) {
  c.a *= a;
  return c;
}

// Leading ASCII is written byte for byte into a string sized up front; at the first other
// character the string shrinks to what was written and the rest is appended as UTF-8. For "ab…"
// the string starts at 3 bytes, drops to 2 and ends at 5.
std::string encode(std::span<const char32_t> chars) {
  std::string s(chars.size(), '\0');
  std::size_t i = 0;
  for (; i < chars.size() && chars[i] < 0x80; ++i) s[i] = static_cast<char>(chars[i]);
  if (i == chars.size()) return s;
  s.resize(i);
  for (char32_t c : chars.subspan(i)) encoding::utf8::append(s, c);
  return s;
}

// A text command made in its slot (no command built beside the list and moved in), its text
// still empty.
gfx::scene::cmd::Text& push_text_command(Scene& scene, float x, float y, Rgba colour, float scale, text::Face bold_face,
                                         text::Face face, bool underline, bool dim) {
  // The reference points into the command list. Both users fill in the text before they add
  // another command, so it never has to outlive a growth of the list.
  auto& t = std::get<gfx::scene::cmd::Text>(scene.commands.emplace_back(gfx::scene::cmd::Text{}).payload);
  t.pos = {x, y};
  t.colour = colour;
  t.scale = scale;
  t.font = face.font;
  // The two flags come from different lookups: bold from the bold step, italic from the final
  // face, whose font is also the one drawn.
  t.bold = bold_face.synthesise;
  t.italic = face.synthesise;
  t.underline = underline;
  t.strike = dim;  // the byte carries dim
  return t;
}

void push_text(Scene& scene, std::string s, float x, float y, Rgba colour, float scale, text::Face bold_face,
               text::Face face, bool underline, bool dim) {
  push_text_command(scene, x, y, colour, scale, bold_face, face, underline, dim).text = std::move(s);
}

// Keeps both steps of the lookup: bold supplies only its synthesise flag to the command, face
// supplies the font to measure and draw with.
struct Resolved {
  text::Face bold, face;
};
// The italic lookup starts from the font the bold lookup returned, so bold italic text passes
// through both. Callers must measure with face.font, not the element's font, or widths will not
// match what is drawn.
Resolved resolve_face(std::uint16_t font, bool bold, bool italic) {
  if (!bold && !italic) return {{font, false}, {font, false}};  // as the lookups answer plain text
  const auto b = text::bold_face(font, bold);
  return {b, text::italic_face(b.font, italic)};
}

// A widget's text: scale 1, the element's font, no style bytes.
void widget_text(Scene& scene, std::string s, float x, float y, Rgba colour, std::uint16_t font) {
  push_text(scene, std::move(s), x, y, colour, 1.0f, text::Face{font, false}, text::Face{font, false}, false, false);
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx: "é" is two
// bytes but counts once.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Returns the selection as a half-open range of character indexes, lower end first, or nothing
// without an anchor. A missing caret counts as the end of the text. Both ends are clamped before
// they are compared: with 5 characters, anchor 7 and caret 2 give 2 to 5, while anchor 9 and caret
// 7 both become 5 and select nothing.
std::optional<std::pair<std::size_t, std::size_t>> editing_selection(const UiRuntime& rt, std::uint64_t id,
                                                                     std::size_t count) {
  auto a = rt.anchors.find(id);
  if (a == rt.anchors.end()) return std::nullopt;
  auto c = rt.carets.find(id);
  const std::size_t caret = std::min<std::size_t>(c == rt.carets.end() ? count : c->second, count);
  const std::size_t anchor = std::min<std::size_t>(a->second, count);
  if (anchor == caret) return std::nullopt;
  return std::make_pair(std::min(anchor, caret), std::max(anchor, caret));
}

}  // namespace

// Path data that does not parse gives an empty path, so callers have no error to handle.
gfx::scene::PathEls svg_path(std::string_view data) {
  auto p = gfx::svg::parse_path_data(data);
  return p ? std::move(*p) : gfx::scene::PathEls{};
}

namespace {
// The width of r visible within c, in the text's unscaled cells.
float visible_width(const Rect& r, const Rect& c, float scale) {
  // The overlap is floored at zero for rectangles that do not meet, then divided by the scale. A
  // box from 2 to 12 under a clip from 0 to 8 overlaps by 6, which at scale 2 is room for 3
  // unscaled cells.
  return std::max(std::min(r.x + r.w, c.x + c.w) - std::max(r.x, c.x), 0.0f) / std::max(scale, kTiny);
}
}  // namespace

// Cuts one line to its visible width and marks the cut with an ellipsis. The 0.001 allowance keeps
// rounding from cutting a line that just fits. With one-cell characters and a one-cell ellipsis, 8
// characters in 5 cells become 4 and the ellipsis.
std::string fit_line(std::string_view line, const Rect& r, const Rect& c, std::uint16_t font, float scale) {
  const float available = visible_width(r, c, scale);
  if (text::text_width(line, font) <= available + 0.001f) return std::string(line);
  const float ew = text::text_width(kEllipsis, font);
  // With less room than one cell plus the ellipsis, the mark would crowd out the text, so the line
  // is cut bare.
  if (available < 1 + ew) return std::string(line.substr(0, text::fit_prefix(line, available, font)));
  std::string out(line.substr(0, text::fit_prefix(line, available - ew, font)));
  out += kEllipsis;
  return out;
}

// Drops whole characters that start before left or do not fit before right, and returns what
// remains with its new x. With one-cell characters at scale 1, "abcdef" at x 0 between 2.5 and 5
// skips "abc" and returns "de" at 3. A span wholly outside returns an empty string and the x it
// was given.
std::pair<std::string, float> clip_span_text(std::string_view s, float x, float left, float right, std::uint16_t font,
                                             float scale) {
  const float w = text::text_width(s, font);
  if (x >= right || left >= x + w * scale) return {std::string(), x};
  const float hidden = std::max(left - x, 0.0f) / std::max(scale, kTiny);
  std::size_t skip = text::fit_prefix(s, hidden, font);
  // The fitting prefix ends before a character that straddles the left edge. That character is
  // skipped too, together with its continuation bytes, so the rest starts on a character boundary.
  if (skip < s.size() && text::text_width(s.substr(0, skip), font) < hidden) {
    ++skip;
    while (skip < s.size() && (static_cast<unsigned char>(s[skip]) & 0xC0) == 0x80) ++skip;
  }
  const float x0 = x + scale * text::text_width(s.substr(0, skip), font);
  const std::string_view rest = s.substr(skip);
  const std::size_t keep = text::fit_prefix(rest, std::max(right - x0, 0.0f) / scale, font);
  return {std::string(rest.substr(0, keep)), x0};
}

namespace widgets {

// Draws a text block, one row per line, skipping rows outside the clip. Wrapped text breaks at the
// box width and is not shortened; unwrapped text breaks only at newlines and each line is cut to
// the visible width.
void draw_text(Lowerer& l, const ElementCore& e, const Rect& n, const Rect& c, float alpha) {
  const auto& p = std::get<element::TextPayload>(e.payload);
  const Rgba colour = scaled(e.color.value_or(l.runtime->theme.color(UiTheme::Text)), alpha);
  const auto f = resolve_face(e.font.value_or(0), e.bold, e.italic);
  const float scale = e.text_scale().value_or(1.0f);
  // Takes a callable rather than a string, so a row outside the clip costs no copy. Partly visible
  // rows are kept: with a clip from 2 to 5, a row at 1.5 is drawn and one at 1 is not.
  auto emit = [&](std::size_t i, auto&& make) {
    const float y = n.y + static_cast<float>(i);
    if (y < c.y + c.h && y + 1 > c.y) push_text(l.out.scene, make(), n.x, y, colour, scale, f.bold, f.face, e.underline, e.dim);
  };
  if (p.wrap) {
    // Wraps to the full box and not to the clip, so line breaks stay put while the element
    // scrolls. The width is divided by the scale because the text is measured unscaled.
    auto lines = text::wrap_text(p.text, n.w / scale, f.face.font);
    for (std::size_t i = 0; i < lines->size(); ++i) emit(i, [&] { return (*lines)[i]; });
    return;
  }
  std::string_view rest = p.text;
  for (std::size_t i = 0;; ++i) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const float y = n.y + static_cast<float>(i);
    if (y < c.y + c.h && y + 1 > c.y) {
      // A line that fits whole (most do) is copied straight into its command; else as fit_line cuts it.
      auto& t = push_text_command(l.out.scene, n.x, y, colour, scale, f.bold, f.face, e.underline, e.dim);
      if (text::text_width(line, f.face.font) <= visible_width(n, c, scale) + 0.001f) {
        t.text.assign(line);
      } else {
        t.text = fit_line(line, n, c, f.face.font, scale);
      }
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last line for ever. A trailing newline still yields one empty last line.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

// Lays styled spans side by side on a single row, each clipped on its own, so a clip edge can fall
// inside one span without affecting the others.
void draw_spans(Lowerer& l, const ElementCore& e, const Rect& n, const Rect& c, float alpha) {
  if (!(c.y < n.y + 1 && c.y + c.h > n.y)) return;
  const auto& p = std::get<element::SpansPayload>(e.payload);
  const float scale = e.text_scale().value_or(1.0f);
  const Rect v = intersect(n, c);
  const float left = v.x, right = v.x + v.w;
  float x = n.x;
  for (const auto& span : p.spans) {
    const auto f = resolve_face(e.font.value_or(0), span.bold || e.bold, span.italic || e.italic);
    // Measured on the whole span before clipping, because x must advance by the full width for the
    // next span to land correctly, even if this one is partly or wholly hidden.
    const float w = text::text_width(span.text, f.face.font);
    if (x >= right) break;
    auto [s, x0] = clip_span_text(span.text, x, left, right, f.face.font, scale);
    if (!s.empty()) {
      if (span.background)
        l.out.scene.fill_rect({x0, n.y, text::text_width(s, f.face.font) * scale, 1}, scaled(*span.background, alpha));
      // The nearest colour wins: the span's, then the element's, then the theme's text colour.
      const Rgba colour = scaled(span.color.value_or(e.color.value_or(l.runtime->theme.color(UiTheme::Text))), alpha);
      push_text(l.out.scene, std::move(s), x0, n.y, colour, scale, f.bold, f.face, span.underline || e.underline,
                span.dim || e.dim);
    }
    x += w * scale;
  }
}

// Picks the face in a fixed order: disabled beats selected or focused, which beats hovered. Focus
// shares the pressed face and adds an accent border, but not on a disabled button.
void draw_button(Lowerer& l, const ElementCore& e, std::uint64_t id, const Rect& n, float alpha) {
  const UiRuntime& rt = *l.runtime;
  const UiTheme& th = rt.theme;
  const bool focused = rt.focused == id;
  const auto& p = std::get<element::ButtonPayload>(e.payload);
  std::size_t face = UiTheme::ButtonFace;
  if (e.disabled) {
    face = UiTheme::DisabledFace;
  } else if (e.selected || focused) {
    face = UiTheme::ButtonPressed;
  } else if (rt.hovered == id) {
    face = UiTheme::ButtonHover;
  }
  l.out.scene.rounded_rect(bounds(n), scaled(th.color(face), alpha), th.radius);
  if (focused && !e.disabled) l.out.scene.border(bounds(n), scaled(th.color(UiTheme::Accent), alpha), th.radius);
  const std::uint16_t font = e.font.value_or(0);
  // Leaves one cell free on either side. With a width of 9 at most 7 cells of label remain; a
  // label 3 wide is then centred at offset 3, one 7 wide at offset 1.
  const std::string_view label = p.label.substr(0, text::fit_prefix(p.label, std::max(n.w - 2, 0.0f), font));
  const float w = text::text_width(label, font);
  Rgba colour = e.disabled ? th.color(UiTheme::MutedText)
                : e.selected ? th.color(UiTheme::Accent)
                             : e.color.value_or(th.color(UiTheme::Text));
  widget_text(l.out.scene, std::string(label), n.x + std::max((n.w - w) * 0.5f, 1.0f), n.y + (n.h - 1) * 0.5f,
              scaled(colour, alpha), font);
}

// Draws the box, its tick when checked, and the label to its right. The accent edge shows for
// checked, hovered or focused; an unchecked box keeps the disabled face as its fill.
void draw_checkbox(Lowerer& l, const ElementCore& e, std::uint64_t id, const Rect& n, float alpha) {
  const UiRuntime& rt = *l.runtime;
  const UiTheme& th = rt.theme;
  const bool focused = rt.focused == id;
  const auto& p = std::get<element::CheckboxPayload>(e.payload);
  Scene& scene = l.out.scene;
  const float s = std::min(n.h, 0.8f);
  // Twice as wide as high in cells, which looks square where a cell is twice as tall as it is
  // wide. In a row 1 high, s is 0.8 and the box is 1.6 by 0.8, set 0.1 below the top.
  const Rect b{n.x, n.y + (n.h - s) * 0.5f, 2 * s, s};
  const float r = std::min(th.radius, s / 3);
  const Rgba fill = p.checked ? th.color(UiTheme::Accent) : th.color(UiTheme::DisabledFace);
  const Rgba edge = p.checked || rt.hovered == id || focused ? th.color(UiTheme::Accent) : th.color(UiTheme::MutedText);
  scene.rounded_rect(bounds(b), scaled(fill, alpha), r);
  scene.border(bounds(b), scaled(edge, alpha), r);
  if (p.checked) {
    // Parsed on first use and kept for the life of the program; its coordinates lie in a 24 by 24
    // square.
    static const gfx::scene::PathEls tick = svg_path("M4 12.5l5.5 5.5L20 6.5");
    const float iw = std::max(2 * s - 0.48f, 0.1f), ih = std::max(s - 0.24f, 0.1f);
    // The largest scale at which that square fits inside the margins, with x stretched by two. For
    // s of 0.8 the inner area is 1.12 by 0.56, so k is 0.56 / 24 and the tick fills it exactly.
    const float k = std::min(0.5f * iw, ih) / 24;
    const float tx = n.x + 0.24f + (iw - 48 * k) * 0.5f, ty = b.y + 0.12f + (ih - 24 * k) * 0.5f;
    scene.push_clip(bounds(n));
    scene.push_transform(gfx::scene::Affine{2 * k, 0, 0, k, tx, ty});
    scene.stroke_path(tick, Rgba{1, 1, 1, alpha}, 6 * k);
    scene.pop_transform();
    scene.pop_clip();
  }
  const std::uint16_t font = e.font.value_or(0);
  const float x = n.x + 2 * s + 0.7f;
  const std::string_view label = p.label.substr(0, text::fit_prefix(p.label, std::max(n.x + n.w - x, 0.0f), font));
  const Rgba colour = focused ? th.color(UiTheme::Accent) : e.color.value_or(th.color(UiTheme::Text));
  widget_text(scene, std::string(label), x, n.y + (n.h - 1) * 0.5f, scaled(colour, alpha), font);
}

// Chooses the half-open range of characters a single-line input shows, given the x of each caret
// position. It takes the earliest start that keeps the caret within the width less an ellipsis,
// then extends right while characters fit. With one-cell characters, a one-cell ellipsis, width 5,
// 10 characters and the caret at 8, it starts at 4 and ends at 9.
std::pair<std::size_t, std::size_t> input_window(const std::vector<float>& stops, std::size_t caret,
                                                 std::size_t count, float width, std::uint16_t font) {
  const float e = text::text_width(kEllipsis, font);
  std::size_t first = 0;
  if (caret != 0) {
    // Stays in force if the width is smaller than the ellipsis, when no start satisfies the test;
    // the window then begins at the caret.
    first = caret;
    for (std::size_t i = 0; i <= caret; ++i)
      if (stops[caret] - stops[i] <= width - e) {
        first = i;
        break;
      }
  }
  std::size_t j = std::max(first, caret);
  while (j < count && stops[j + 1] - stops[first] <= width + 0.001f) ++j;
  return {first, j};
}

// Draws the field, then one of three bodies: placeholder, multi-line or single line. Each sets
// input_view to the first visible character and first visible row, and closes the clip it opened
// before returning.
void draw_text_input(Lowerer& l, const ElementCore& e, std::uint64_t id, const Rect& n, float alpha, bool focused) {
  UiRuntime& rt = *l.runtime;
  const UiTheme& th = rt.theme;
  Scene& scene = l.out.scene;
  const auto& p = std::get<element::TextInputPayload>(e.payload);
  const std::uint16_t font = e.font.value_or(0);
  const Rgba accent = th.color(UiTheme::Accent);
  std::string masked;
  if (p.mask) {
    // One mask character per code point of the value, so caret and selection indexes mean the same
    // in both texts.
    for (std::size_t i = 0, k = char_count(p.value); i < k; ++i) encoding::utf8::append(masked, *p.mask);
  }
  const std::string_view d = p.mask ? std::string_view(masked) : std::string_view(p.value);
  scene.rounded_rect(bounds(n), scaled(th.color(UiTheme::DisabledFace), alpha), th.radius);
  if (focused) {
    scene.border({n.x + 0.2f, n.y + 0.1f, n.w - 0.4f, n.h - 0.2f}, scaled(accent, 0.3f * alpha), th.radius);
    scene.border({n.x + 0.09f, n.y + 0.05f, n.w - 0.18f, n.h - 0.1f}, scaled(accent, alpha), th.radius);
  }
  // Decoded into a buffer kept across frames: long texts are redrawn every frame.
  thread_local std::vector<char32_t> chars;
  text::code_points_into(d, chars);
  const std::size_t count = chars.size();
  // Edits record the value itself, so a masked input compares the value, not what it draws.
  if (auto it = rt.edited_texts.find(id); it == rt.edited_texts.end() || it->second != p.value) {
    // A value that differs from the recorded one, or is seen for the first time, puts the caret at
    // its end. The anchor is dropped because its index referred to the old text.
    rt.edited_texts[id] = std::string(p.value);
    rt.carets[id] = count;
    rt.anchors.erase(id);
  }
  // Two cells of padding on each side; the floor of 1 keeps wrapping and windowing supplied with a
  // positive width in very narrow fields.
  const float x0 = n.x + 2, W = std::max(n.w - 4, 1.0f);
  if (d.empty() && !p.placeholder.empty()) {
    const float y = n.y + (n.h - 1) * 0.5f;
    scene.push_clip(bounds(n));
    widget_text(scene, std::string(p.placeholder), x0, y, scaled(th.color(UiTheme::MutedText), alpha), font);
    if (focused) scene.fill_rect({x0, y, 0.16f, 1}, scaled(accent, alpha));
    scene.pop_clip();
    l.input_view = std::make_pair(0, 0);
    return;
  }
  auto cit = rt.carets.find(id);
  const std::size_t caret = std::min<std::size_t>(cit == rt.carets.end() ? count : cit->second, count);
  const auto sel = editing_selection(rt, id, count);
  const Rgba sel_colour = scaled(accent, 0.35f * alpha);
  if (p.multiline) {
    // One row is left free above and one below, with at least one row shown: height 4 gives 2
    // rows. The sign is tested first because converting a negative float to an unsigned integer is
    // undefined.
    const float fh = std::floor(n.h);
    const std::size_t rows_visible = std::max<std::size_t>((fh > 0 ? static_cast<std::size_t>(fh) : 0) >= 2
                                                                ? static_cast<std::size_t>(fh) - 2
                                                                : 0,
                                                            1);
    struct Row {
      // sl is the line's offset in the whole text; start and end are half-open offsets within that
      // line, so a row's characters begin at sl + start.
      std::size_t line, sl, start, end;
    };
    // One pass over the lines: their wrapped rows, and the caret's line and column.
    thread_local std::vector<Row> rows;
    rows.clear();
    std::size_t line = 0, col = 0;
    const char32_t* const first = chars.data();
    for (std::size_t sl = 0, li = 0;; ++li) {
      const auto i = static_cast<std::size_t>(std::find(first + sl, first + count, U'\n') - first);
      if (sl <= caret && caret <= i) line = li, col = caret - sl;
      auto segs = text::wrap_chars_cached(std::span<const char32_t>(chars).subspan(sl, i - sl), W, font);
      for (const auto& [a, b] : *segs) rows.push_back({li, sl, a, b});
      // An empty line still needs a row to show and to hold the caret. It also means rows is never
      // empty, which the size() - 1 below depends on.
      if (segs->empty()) rows.push_back({li, sl, 0, 0});
      if (i == count) break;
      sl = i + 1;
    }
    std::size_t R = rows.size() - 1;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].line == line && rows[i].start <= col && col <= rows[i].end) {
        // The first match wins, so a caret on a wrap boundary shows at the end of the upper row.
        R = i;
        break;
      }
    // Scrolls just far enough to make the caret's row the bottom one: with 2 rows visible, row 1
    // gives 0 and row 5 gives 4. The comparison avoids subtracting below zero in unsigned
    // arithmetic.
    const std::size_t F = R + 1 < rows_visible ? 0 : R - rows_visible + 1;
    scene.push_clip(bounds(n));
    for (std::size_t q = 0; q < rows_visible && F + q < rows.size(); ++q) {
      const Row& row = rows[F + q];
      const float y = n.y + 1 + static_cast<float>(q);
      auto rc = std::span<const char32_t>(chars).subspan(row.sl + row.start, row.end - row.start);
      if (sel) {
        const auto stops = text::caret_stops(rc, font);
        // Converts a text index to a column of this line, limited to this row. Rows 0 to 10 and 10
        // to 15 split a selection of 3 to 12 into 3 to 10 and 10 to 12; on a row it does not
        // touch, both ends meet and nothing is filled.
        auto rel = [&](std::size_t v) { return std::clamp<std::size_t>(v > row.sl ? v - row.sl : 0, row.start, row.end); };
        const std::size_t a = rel(sel->first), b = rel(sel->second);
        if (a < b)
          scene.fill_rect({x0 + stops[a - row.start], y, stops[b - row.start] - stops[a - row.start], 1}, sel_colour);
      }
      widget_text(scene, encode(rc), x0, y, scaled(th.color(UiTheme::Text), alpha), font);
    }
    if (focused) {
      const Row& row = rows[R];
      auto rc = std::span<const char32_t>(chars).subspan(row.sl + row.start, row.end - row.start);
      const auto stops = text::caret_stops(rc, font);
      const std::size_t cc = std::min(col > row.start ? col - row.start : 0, row.end - row.start);
      scene.fill_rect({x0 + stops[cc], n.y + 1 + static_cast<float>(R - F), 0.16f, 1}, scaled(accent, alpha));
    }
    l.input_view = std::make_pair(0, F);
    scene.pop_clip();
    return;
  }
  const auto stops = text::caret_stops(chars, font);
  const auto [first, end] = input_window(stops, caret, count, W, font);
  std::vector<char32_t> vis(chars.begin() + static_cast<std::ptrdiff_t>(first),
                            chars.begin() + static_cast<std::ptrdiff_t>(end));
  const bool lead = first > 0 && !vis.empty(), trail = end < count && !vis.empty();
  // The ellipsis replaces a character instead of being inserted, so vis[k] still corresponds to
  // character first + k.
  if (lead) vis.front() = U'…';
  if (trail) vis.back() = U'…';
  const float ew = first > 0 ? text::text_width(kEllipsis, font) : 0.0f;
  // Gives the x of a character index within the window. Once the first character is an ellipsis,
  // later ones shift by its width instead of the hidden character's. With one-cell characters and
  // first at 4, index 8 lies at 8 - 5 + 1 = 4.
  auto xat = [&](std::size_t i) {
    if (first == 0) return stops[i];
    if (i == first) return 0.0f;
    return stops[i] - stops[first + 1] + ew;
  };
  scene.push_clip(bounds(n));
  const float y = n.y + (n.h - 1) * 0.5f;
  if (sel) {
    const std::size_t a = std::max(sel->first, first), b = std::min(sel->second, end);
    if (a < b) scene.fill_rect({x0 + xat(a), y, xat(b) - xat(a), 1}, sel_colour);
  }
  const Rgba text_colour = th.color(UiTheme::Text);
  if (!p.highlight || p.mask) {
    widget_text(scene, encode(vis), x0, y, scaled(text_colour, alpha), font);
  } else {
    std::vector<Rgba> colours(vis.size(), text_colour);
    for (const auto& range : p.highlight(d)) {
      // Highlight ranges index the characters of the whole text, so they are cut to the window
      // here. Where ranges overlap, the later one wins.
      for (std::size_t i = std::max(range.start, first); i < std::min(range.end, end); ++i) {
        const std::size_t k = i - first;
        // The ellipses are not part of the value and keep the plain text colour.
        if ((lead && k == 0) || (trail && k + 1 == vis.size())) continue;
        colours[k] = range.color;
      }
    }
    for (std::size_t k = 0; k < vis.size();) {
      // Groups neighbours of equal colour into one text command, placed by xat so the runs join
      // up.
      std::size_t j = k + 1;
      while (j < vis.size() && colours[j] == colours[k]) ++j;
      widget_text(scene, encode(std::span<const char32_t>(vis).subspan(k, j - k)), x0 + xat(first + k), y,
                  scaled(colours[k], alpha), font);
      k = j;
    }
  }
  if (focused) scene.fill_rect({x0 + (caret <= first ? 0.0f : xat(caret)), y, 0.16f, 1}, scaled(accent, alpha));
  l.input_view = std::make_pair(first, 0);
  scene.pop_clip();
}

// Draws a thumb along the last column or row for each axis whose content exceeds the view. Its
// length is the view's share of the content, its place the scrolled fraction of the free track. A
// view of 10 over content of 40, scrolled by 15, gives a thumb of 2.5 at 7.5 * 15 / 30 = 3.75,
// before the 0.15 inset.
void draw_scrollbars(Lowerer& l, const ElementCore&, std::uint64_t id, const layout::LayoutNode& node, float alpha) {
  const UiRuntime& rt = *l.runtime;
  Offset2 off;
  if (auto it = rt.scroll_offsets.find(id); it != rt.scroll_offsets.end()) off = it->second;
  const Rect& n = node.rect;
  const float vw = n.w, vh = n.h, cw = node.content_w, ch = node.content_h;
  const Rgba colour = scaled(rt.theme.color(UiTheme::MutedText), 0.7f * alpha);
  if (ch > vh) {
    const float t = std::max(vh * vh / ch, 1.0f);
    l.out.scene.rounded_rect(
        {n.x + n.w - 1 + 0.15f, n.y + (vh - t) * (off.y / std::max(ch - vh, kTiny)) + 0.15f, 0.7f, std::max(t - 0.3f, 0.3f)},
        colour, 0.35f);
  }
  if (cw > vw) {
    const float t = std::max(vw * vw / cw, 2.0f);
    l.out.scene.rounded_rect(
        {n.x + (vw - t) * (off.x / std::max(cw - vw, kTiny)) + 0.15f, n.y + n.h - 1 + 0.15f, std::max(t - 0.3f, 0.3f), 0.7f},
        colour, 0.35f);
  }
}

// Fits a path drawn in a 24 by 24 square into the box, centred, with x stretched by two as for the
// checkbox tick. A box of 4 by 1 gives k = 1/24, so the icon is 2 wide and starts 1 cell in.
void draw_icon(Lowerer& l, const ElementCore& e, const Rect& n, float alpha) {
  const auto& p = std::get<element::IconPayload>(e.payload);
  const float k = std::min(0.5f * n.w, n.h) / 24;
  const float tx = n.x + (n.w - 48 * k) * 0.5f, ty = n.y + (n.h - 24 * k) * 0.5f;
  const Rgba colour = scaled(e.color.value_or(l.runtime->theme.color(UiTheme::Text)), alpha);
  Scene& scene = l.out.scene;
  scene.push_clip(bounds(n));
  scene.push_transform(gfx::scene::Affine{2 * k, 0, 0, k, tx, ty});
  // The parsed path is never changed: the command shares it rather than copying it.
  gfx::scene::PathList path(p.path);
  // A positive stroke width draws the outline; zero or less fills the shape.
  if (p.stroke_width > 0) {
    scene.stroke_path(std::move(path), colour, 2 * k * p.stroke_width);
  } else {
    scene.fill_path(std::move(path), colour);
  }
  scene.pop_transform();
  scene.pop_clip();
}

}  // namespace widgets
}  // namespace ui::runtime::lower
