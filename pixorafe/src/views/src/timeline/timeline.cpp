#include "pixorafe/views/timeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/encoding.hpp"
#include "pixorafe/views/text.hpp"
#include "pixorafe/views/widgets.hpp"

namespace pixorafe::views::timeline {

namespace {

using app::AppMsg;

// The search as the App reads it: blank when only Unicode white space, which filters nothing.
bool searching(const app::App& app) { return !encoding::trim_white_space(app.search).empty(); }

struct Band {
  float lo, hi;
  bool meets(float a, float b) const { return hi >= a && lo <= b; }
};

// The change callable of the search box and the list's scroll observer: shared, capturing
// nothing, made once for all frames instead of once per frame.
const el::ChangeFn& search_changed() {
  static const el::ChangeFn fn =
      el::ChangeFn::lasting([](std::string t) { return el::MsgBox(AppMsg::search_changed(std::move(t))); });
  return fn;
}
const el::ResizeFn& scroll_observer() {
  static const el::ResizeFn fn = el::ResizeFn::lasting([](el::ScrollState s) -> el::OptMsg {
    return el::OptMsg(std::in_place, AppMsg::viewport_resized(s.offset_y, s.viewport_h));
  });
  return fn;
}

Element<AppMsg> header(FrameArena& a, const app::App& app, const UiTheme& theme) {
  el::TextInputPayload input;
  input.value = a.copy(app.search);
  input.on_change = search_changed();
  input.placeholder = "search photos…";  // a constant: lives as long as any frame
  Element<AppMsg> row = el::row<AppMsg>(a);
  std::move(row).height(Length::fixed(1)).gap(2).child(Element<AppMsg>(a, el::ElementKind::TextInput, std::move(input))
                                                           .key("timeline-search")
                                                           .width(Length::fixed(36))
                                                           .height(Length::fixed(1)));
  if (app.person_filter)
    std::move(row).child(el::text<AppMsg>(a, "person filter — clear")
                             .color(theme.color(UiTheme::Accent))
                             .on_click(AppMsg::set_person_filter(std::nullopt)));
  if (searching(app)) {
    fmt::basic_memory_buffer<char, 64> text;
    fmt::format_to(std::back_inserter(text), "{} matches", app.timeline.size());
    std::move(row).child(el::text<AppMsg>(a, std::string_view(text.data(), text.size()))
                             .color(theme.color(UiTheme::MutedText)));
  }
  return row;
}

// A tile's picture, made in its slot of the list: the bitmap is made right in the payload (no
// local moved in); its pixel size is taken from it after.
[[gnu::always_inline]] inline el::ElementCore& picture(el::ArenaList<el::ElementCore>& list, FrameArena& a,
                                                       app::App& app, const state::TimelineItem& item) {
  // The blob hash made in the call's own argument: an optional filled in a local first and then
  // copied stalls on its freshly stored flag, a tenth of the tile loop.
  el::ElementCore& e = list.emplace_back(
      a, el::ElementKind::Image,
      el::ImagePayload{app.tiles.get(item.id, item.placehash,
                                     item.thumb_hash ? std::optional<std::string_view>(*item.thumb_hash) : std::nullopt),
                       0, 0});
  auto& p = *std::get_if<el::ImagePayload>(&e.payload);
  p.pixel_width = p.image.w;
  p.pixel_height = p.image.h;
  return e;
}

// A tile row's tiles, each made in its slot of the row's list (no record moved in); a plain tile
// is the picture alone (the same rectangle, border and click region as a column holding it, one
// element fewer).
struct RowTiles {
  app::App* app;
  gfx::scene::Rgba accent;
  std::size_t start, end, selected;
};

void fill_tiles(const RowTiles& t, el::ElementCore& row) {
  FrameArena& a = *row.arena;
  app::App& app = *t.app;
  auto& tiles = row.children_list();
  tiles.reserve(tiles.size() + (t.end - t.start));  // lists sized once, not grown from eight slots
  for (std::size_t k = t.start; k < t.end; ++k) {
    const auto& item = app.timeline[k];
    el::ElementCore* at;
    if (!item.favorite) {
      at = &picture(tiles, a, app, item);
    } else {
      at = &tiles.emplace_back(a, el::ElementKind::Column, el::ContainerPayload{el::ArenaList<el::ElementCore>(&a)});
      auto& inside = at->children_list();
      inside.reserve(2);
      picture(inside, a, app, item).width = Length::fill(1);
      inside[0].height = Length::fill(1);
      inside.emplace_back(a, el::ElementKind::Text, el::TextPayload{"fav", false}).color = t.accent;  // a constant text
    }
    el::ElementCore& tile = *at;
    tile.width = Length::fixed(kTileWidth);
    tile.height = Length::fixed(kTileHeight);
    tile.click_slot().emplace(AppMsg::open_item(k));
    if (k == t.selected) tile.extras_record().border = t.accent;
  }
}

// One entry of the list's body: a day heading, a tile row or a placeholder run.
struct BodyEntry {
  enum Kind : std::uint8_t { Heading, Tiles, Placeholder } kind;
  float height;            // a placeholder's
  std::string_view text;   // a heading's (set as the entries are copied into the frame)
  std::size_t start, end;  // a row's items
  std::uint64_t key;       // a row's cache key
};

struct BodyEntries {
  app::App* app;
  gfx::scene::Rgba accent;
  std::size_t selected;
  bool defer_rows;
  const BodyEntry* entries;
  std::size_t count;
};

// The body's entries made in their slots. A row whose tiles the caches may serve leaves them to
// be made when first read: a frame whose rows are replayed builds none of them.
void fill_body(const BodyEntries& b, el::ElementCore& body) {
  FrameArena& a = *body.arena;
  auto& list = body.children_list();
  list.reserve(list.size() + b.count);
  for (std::size_t i = 0; i < b.count; ++i) {
    const BodyEntry& e = b.entries[i];
    switch (e.kind) {
      case BodyEntry::Heading: {
        el::ElementCore& text = list.emplace_back(a, el::ElementKind::Text, el::TextPayload{e.text, false});
        text.bold = true;
        text.height = Length::fixed(1);  // one line, as measured; given, not measured
        break;
      }
      case BodyEntry::Placeholder: {
        el::ElementCore& spacer = list.emplace_back(a, el::ElementKind::Spacer, el::SpacerPayload{});
        spacer.width = Length::fill(1);
        spacer.height = Length::fixed(e.height);
        break;
      }
      case BodyEntry::Tiles: {
        el::ElementCore& row =
            list.emplace_back(a, el::ElementKind::Row, el::ContainerPayload{el::ArenaList<el::ElementCore>(&a)});
        row.gap = 1;
        // As tall as its tiles: said outright, so the list's layout takes the height as given
        // instead of measuring the row.
        row.height = Length::fixed(kTileHeight);
        row.cache_key = e.key;
        const RowTiles tiles{b.app, b.accent, e.start, e.end, b.selected};
        if (b.defer_rows)
          row.defer_children(tiles, &fill_tiles);
        else
          fill_tiles(tiles, row);
        break;
      }
    }
  }
}

// Each day's row count and top (relative to the first day's), for one generation of the days,
// item count and column count. Kept between frames: a frame of the same generation uses them as
// they are, with no walk over the days (the list's length and storage are checked as well); days
// of generation 0 are not tracked and are walked every frame.
struct DayOffsets {
  std::uint64_t generation = 0;
  const state::DayGroup* data = nullptr;
  std::size_t days = 0, total = 0;
  std::uint64_t columns = 0;
  bool valid = false;
  std::vector<std::uint64_t> rows;
  std::vector<double> top;  // days + 1 entries: top[d] is day d's top, top[days] the end
  // Whether day d's heading holds control characters: 0 not yet looked at, 1 no, 2 yes. Filled
  // as headings are built, so a heading is looked through once per generation.
  std::vector<std::uint8_t> controls;
};

DayOffsets& day_offsets(const app::App& app, std::size_t total, std::uint64_t cols) {
  thread_local DayOffsets cache;
  const auto& days = app.days;
  if (cache.valid && app.days_generation != 0 && cache.generation == app.days_generation && cache.data == days.data() &&
      cache.days == days.size() && cache.total == total && cache.columns == cols)
    return cache;
  cache.rows.clear();
  cache.top.assign(1, 0.0);
  cache.controls.assign(days.size(), 0);
  cache.generation = app.days_generation;
  cache.data = days.data();
  cache.days = days.size();
  cache.total = total;
  cache.columns = cols;
  cache.valid = true;
  double y = 0;
  for (const auto& g : days) {
    const std::size_t start = std::min<std::size_t>(g.first, total);
    const std::size_t stop = g.count > total - start ? total : start + g.count;
    const std::uint64_t n = stop - start;
    const std::uint64_t rows = n / cols + (n % cols != 0);
    cache.rows.push_back(rows);
    y += static_cast<double>(kHeadingAdvance + static_cast<float>(rows) * kRowAdvance);
    cache.top.push_back(y);
  }
  return cache;
}

// What the list's body shows depends on these alone.
struct BodyInputs {
  std::uint64_t days_generation;
  const state::DayGroup* days;
  std::size_t day_count, total;
  std::uint64_t columns, body_index, selected, tile_generation;
  std::uint32_t font, top, offset, height;  // the floats as bits
  bool operator==(const BodyInputs&) const = default;
};

// The body's entries and key as the last frame listed them, with what they came from.
struct BodyWalk {
  BodyInputs inputs{};
  bool valid = false;
  std::uint64_t key = 0;
  std::vector<BodyEntry> entries;  // a heading: its day in `start`, `end` 1 when it holds controls
};

BodyWalk& body_walk() {
  thread_local BodyWalk walk;
  return walk;
}

}  // namespace

std::uint64_t columns_for(float width) noexcept {
  const float c = std::floor((width - 2.0f) / kColumnWidth);
  if (!(c >= 1.0f)) return 1;  // NaN, negative and 0
  if (c >= 18446744073709551615.0f) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(c);
}

std::uint64_t row_cache_key(std::uint64_t start, std::uint64_t row, std::uint64_t generation,
                            std::uint64_t selected_in_row, std::uint64_t columns) noexcept {
  // An FNV-style mix; the multiplier is this key's own and must stay, or every cached row
  // would be lowered again once.
  constexpr std::uint64_t P = 0x1000000001B3ULL;
  std::uint64_t h = (start ^ 0xcbf29ce484222325ULL) * P;
  h = (h ^ row) * P;
  h = (h ^ generation) * P;
  h = (h ^ selected_in_row) * P;
  h = (h ^ columns) * P;
  return h;
}

// The top of the tile row holding `selected`, in the list's cells, when it lies in a day.
std::optional<float> selected_row_top(const app::App& app, float list_top, std::uint64_t cols) {
  const std::size_t total = app.timeline.size();
  if (app.selected >= total) return std::nullopt;
  const DayOffsets& offsets = day_offsets(app, total, cols);
  const auto& days = app.days;
  const auto after = std::upper_bound(days.begin(), days.end(), app.selected,
                                      [](std::uint64_t k, const state::DayGroup& g) { return k < g.first; });
  if (after == days.begin()) return std::nullopt;
  const auto d = static_cast<std::size_t>(after - days.begin() - 1);
  if (app.selected - days[d].first >= days[d].count || d + 1 >= offsets.top.size()) return std::nullopt;
  const auto r = static_cast<float>((app.selected - days[d].first) / cols);
  return list_top + static_cast<float>(offsets.top[d]) + kHeadingAdvance + r * kRowAdvance;
}

Element<AppMsg> view(app::App& app, FrameArena& a, float width, float, UiTheme& theme) {
  const auto muted = theme.color(UiTheme::MutedText);
  if (app.timeline.empty()) {
    const bool filtered = searching(app) || app.person_filter.has_value();
    return el::column<AppMsg>(a)
        .gap(1)
        .child(header(a, app, theme))
        .child(el::column<AppMsg>(a)
                   .height(Length::fill(1))
                   .align(Align::Center)
                   .cross_align(Align::Center)
                   .child(el::text<AppMsg>(
                              a, filtered ? "no matches"
                                          : "no photos yet — import a folder, or connect to a server in settings")
                              .color(muted)));
  }
  const std::uint64_t cols = columns_for(width);
  app.grid_columns = cols;

  // `viewport` holds the list's last reported (offset, height).
  const float offset = app.viewport.width, vh = app.viewport.height;
  const Band band = vh > 0 ? Band{offset - vh, offset + 2 * vh}
                           : Band{std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max()};

  const auto accent = theme.color(UiTheme::Accent);
  Element<AppMsg> list = el::column<AppMsg>(a);
  std::move(list).gap(1).child(header(a, app, theme));
  float y = 2;
  if (!app.memories.empty()) {
    auto chips = el::row<AppMsg>(a).gap(2).child(el::text<AppMsg>(a, "memories").color(muted));
    const std::size_t n = std::min(app.memories.size(), kMostMemories);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view title = app.memories[i].title;
      std::move(chips).child(el::text<AppMsg>(a, has_controls(title) ? std::string_view(one_line(title)) : title)
                                 .bold(true)
                                 .on_click(AppMsg::open_memory(i)));
    }
    std::move(list).child(std::move(chips));
    y = 4;
  }
  // Entries outside the band are placeholders only. A run of them becomes one Spacer as tall as
  // the run (its entries and the gaps between them), so the list lays out exactly as with one
  // Spacer per entry while a frame builds, lays out and lowers only what lies near the view,
  // however long the library is.
  // The list's entries (headings, tile rows, placeholders) are made in their slots, inside one
  // Column of their own: it lays out as they would in the list (the same gaps, the same width),
  // and with a key made from exactly what it shows, a frame whose list neither changed nor
  // scrolled takes its layout and drawing from the caches instead of walking every tile.
  // Its place in the list (after the memory chips or not) names the ids of all it holds.
  const float list_top = y;
  const std::uint64_t body_index = list.children_mut().size();
  el::ElementCore& body =
      list.children_mut().emplace_back(a, el::ElementKind::Column, el::ContainerPayload{el::ArenaList<el::ElementCore>(&a)});
  body.gap = 1;
  body.width = Length::fill(1);
  // What the body holds, listed first; made below, or when first read. The list and its key
  // depend on nothing but what `BodyInputs` names: a frame that changed none of it (the list
  // neither scrolled nor changed) takes them as the frame before left them.
  BodyWalk& last = body_walk();
  const BodyInputs inputs{app.days_generation,
                          app.days.data(),
                          app.days.size(),
                          app.timeline.size(),
                          cols,
                          body_index,
                          app.selected,
                          app.tile_generation,
                          app.ui_font ? 0x10000u | *app.ui_font : 0u,
                          std::bit_cast<std::uint32_t>(y),
                          std::bit_cast<std::uint32_t>(offset),
                          std::bit_cast<std::uint32_t>(vh)};
  std::vector<BodyEntry>& entries = last.entries;
  std::uint64_t body_key = 0xcbf29ce484222325ULL;
  if (app.days_generation != 0 && last.valid && last.inputs == inputs) {
    body_key = last.key;
  } else {
    last.valid = false;
    entries.clear();
    // FNV-style, over each entry as it is made: heading (its day), tile row (its row key),
    // placeholder (its height). The days' own text is named by their generation.
    const auto mix = [&](std::uint64_t v) { body_key = (body_key ^ v) * 0x1000000001B3ULL; };
    mix(app.days_generation);
    mix(body_index);
    mix(app.ui_font ? 0x10000u | *app.ui_font : 0);
    float run = -1;  // height of the pending run of placeholders; negative: none
    auto skip = [&](float h) { run = run < 0 ? h : run + 1 + h; };
    auto flush = [&] {
      if (run < 0) return;
      entries.push_back({BodyEntry::Placeholder, run, {}, 0, 0, 0});
      mix(3);
      mix(std::bit_cast<std::uint32_t>(run));
      run = -1;
    };
    const std::size_t total = app.timeline.size();
    DayOffsets& offsets = day_offsets(app, total, cols);
    const std::size_t days = app.days.size();
    // Whole days away from the band add their blocks to the pending run: heights and gaps sum to
    // the days' advance less the one gap that follows the run.
    auto skip_days = [&](std::size_t from, std::size_t to) {
      if (from >= to) return;
      const auto advance = static_cast<float>(offsets.top[to] - offsets.top[from]);
      run = run < 0 ? advance - 1 : run + advance;
    };
    // With a band, the days before it and after it are found by binary search over their tops
    // (all heights are whole cells, so these sums are exact and equal the day-by-day walk).
    std::size_t d = 0, stop_day = days;
    if (vh > 0) {
      const auto day_end = [&](std::size_t i) { return y + static_cast<float>(offsets.top[i + 1]); };
      std::size_t lo = 0, hi = days;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (day_end(mid) < band.lo) lo = mid + 1; else hi = mid;
      }
      d = lo;
      hi = days;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (y + static_cast<float>(offsets.top[mid]) <= band.hi) lo = mid + 1; else hi = mid;
      }
      stop_day = lo;
      skip_days(0, d);
    }
    for (; d < stop_day; ++d) {
      const auto& g = app.days[d];
      y = list_top + static_cast<float>(offsets.top[d]);
      // The groups cover the timeline; a group reaching past it is cut at its end.
      const std::size_t start = std::min<std::size_t>(g.first, total);
      const std::size_t stop = g.count > total - start ? total : start + g.count;
      const std::uint64_t rows = offsets.rows[d];
      const float group_h = kHeadingAdvance + static_cast<float>(rows) * kRowAdvance;
      if (!band.meets(y, y + group_h)) {
        // A whole day away from the view: its heading and rows are placeholders.
        skip_days(d, d + 1);
        continue;
      }
      if (band.meets(y, y + kHeadingAdvance)) {
        flush();
        // The App formats each day's heading once; the frame shows its text as it is unless it
        // holds control characters (looked for once per generation of the days).
        std::uint8_t& controls = offsets.controls[d];
        if (controls == 0) controls = has_controls(g.heading) ? 2 : 1;
        entries.push_back({BodyEntry::Heading, 0, {}, d, controls == 2, 0});
        mix(1);
        mix(d);
      } else {
        skip(1);
      }
      y += kHeadingAdvance;
      // The rows meeting the band, found by arithmetic and checked against the band itself.
      const auto meets_row = [&](std::uint64_t r) {
        const float top = y + static_cast<float>(r) * kRowAdvance;
        return band.meets(top, top + kRowAdvance);
      };
      std::uint64_t first = rows, last = rows;  // [first, last) meet the band
      {
        const double lo_r = std::ceil((double{band.lo} - y - kRowAdvance) / kRowAdvance);
        const double hi_r = std::floor((double{band.hi} - y) / kRowAdvance);
        const auto clamp_row = [&](double v) -> std::uint64_t {
          if (!(v > 0)) return 0;
          return v >= static_cast<double>(rows) ? rows : static_cast<std::uint64_t>(v);
        };
        first = clamp_row(lo_r);
        last = hi_r < 0 ? 0 : clamp_row(hi_r + 1);
        // Rounding can leave an edge one row off; a step or two mends it.
        for (int i = 0; i < 2 && first > 0 && meets_row(first - 1); ++i) --first;
        for (int i = 0; i < 2 && first < last && !meets_row(first); ++i) ++first;
        if (last < first) last = first;
        for (int i = 0; i < 2 && last < rows && meets_row(last); ++i) ++last;
        for (int i = 0; i < 2 && last > first && !meets_row(last - 1); ++i) --last;
      }
      // k rows out of the band: k tile heights and the k - 1 gaps between them.
      if (first > 0) skip(static_cast<float>(first) * kRowAdvance - 1);
      for (std::uint64_t r = first; r < last; ++r) {
        flush();
        const std::size_t from = start + r * cols;
        const std::size_t to = cols >= stop - from ? stop : from + cols;
        const std::uint64_t s = app.selected >= from && app.selected < to ? app.selected : kNotInRow;
        const std::uint64_t key = row_cache_key(g.first, r, app.tile_generation, s, cols);
        entries.push_back({BodyEntry::Tiles, 0, {}, from, to, key});
        mix(2);
        mix(key);
      }
      if (last < rows) skip(static_cast<float>(rows - last) * kRowAdvance - 1);
    }
    skip_days(stop_day, days);
    flush();
    last.inputs = inputs;
    last.key = body_key;
    last.valid = true;
  }
  // The entries, copied into the frame with their headings' texts: the App's own, or a copy
  // with its control characters shown.
  auto* kept = static_cast<BodyEntry*>(a.allocate(entries.size() * sizeof(BodyEntry), alignof(BodyEntry)));
  std::copy(entries.begin(), entries.end(), kept);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    BodyEntry& e = kept[i];
    if (e.kind != BodyEntry::Heading) continue;
    const std::string_view heading = app.days[e.start].heading;
    e.text = e.end != 0 ? a.copy(one_line(heading)) : heading;
  }
  // Thumbnails that failed to load are asked again only by a tile that is made: while any wait
  // for their retry, every row is made at once, as is a body without a key (laid out and drawn
  // afresh each frame anyway).
  const bool lazy = app.tiles.thumb_backoff.empty();
  const BodyEntries made{&app, accent, app.selected, lazy, kept, entries.size()};
  // Untracked days (generation 0) may change text under the same indices: no key then.
  if (app.days_generation != 0) {
    body.cache_key = body_key;
    if (lazy) {
      body.defer_children(made, &fill_body);
    } else {
      fill_body(made, body);
    }
  } else {
    fill_body(made, body);
  }
  Element<AppMsg> out = el::scroll<AppMsg>(a, std::move(list));
  std::move(out).key("timeline");
  if (app.reveal_selected) {
    app.reveal_selected = false;
    if (auto top = selected_row_top(app, list_top, cols))
      std::move(out).scroll_to(el::ScrollRequest{el::ScrollRequest::Reveal, 0, *top, 1, kRowAdvance - 1});
  }
  out.core().handlers_record().on_resize = scroll_observer();
  return out;
}

}  // namespace pixorafe::views::timeline
