#include "pixorafe/views/root.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "common/siphash.hpp"
#include "gfx/input/input.hpp"
#include "pixorafe/views/albums.hpp"
#include "pixorafe/views/dialogs.hpp"
#include "pixorafe/views/import.hpp"
#include "pixorafe/views/settings.hpp"
#include "pixorafe/views/text.hpp"
#include "pixorafe/views/timeline.hpp"
#include "pixorafe/views/viewer.hpp"
#include "pixorafe/views/widgets.hpp"
#include "ui/element/caption.hpp"

namespace pixorafe::views {

namespace {

using gfx::input::KeyCode;

// Every click, key binding and hit region of a frame holds an AppMsg: boxed inline, none of
// them costs a heap block.
static_assert(el::MsgBox::stored_inline<AppMsg>());

constexpr std::array<std::string_view, 4> kTabLabels = {"timeline", "albums", "import", "settings"};
constexpr std::array<std::string_view, 4> kTabIcons = {
    "M3 9l9-7 9 7v11a2 2 0 01-2 2H5a2 2 0 01-2-2zM9 22V12h6v10",
    "M22 19a2 2 0 01-2 2H4a2 2 0 01-2-2V5a2 2 0 012-2h5l2 3h9a2 2 0 012 2z",
    "M21 15v4a2 2 0 01-2 2H5a2 2 0 01-2-2v-4M7 10l5 5 5-5M12 15V3",
    "M4 21v-7M4 10V3M12 21v-9M12 8V3M20 21v-5M20 12V3M1 14h6M9 8h6M17 16h6",
};
constexpr std::string_view kNavTabs = "nav-tabs";
// The tabs' keys name constants only: hashed once, not every frame.
const std::array<std::uint64_t, 4>& tab_keys() {
  static const std::array<std::uint64_t, 4> keys = [] {
    std::array<std::uint64_t, 4> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = el::key_of(kNavTabs, "tab", kTabLabels[i]);
    return k;
  }();
  return keys;
}
constexpr std::string_view kAccountIcon = "M20 21v-2a4 4 0 00-4-4H8a4 4 0 00-4 4v2M12 11a4 4 0 100-8 4 4 0 000 8z";

// The global keys: constants but for the viewer switch, so each form is made once and every
// frame's main column (and the region lowered from it) shares it as it is.
using KeyList = std::vector<el::KeyBinding>;
std::shared_ptr<const KeyList> make_global_keys(bool viewer_open) {
  auto list = std::make_shared<KeyList>();
  list->reserve(10);
  const auto named = [&](KeyCode code, AppMsg m) {
    el::KeyDescriptor d;
    d.tag = el::KeyDescriptor::Named;
    d.code = static_cast<std::uint8_t>(code);
    list->push_back(el::KeyBinding{d, el::MsgBox(std::move(m))});
  };
  const auto character = [&](char32_t code_point, AppMsg m) {
    el::KeyDescriptor d;
    d.tag = el::KeyDescriptor::Character;
    d.code_point = static_cast<std::uint32_t>(code_point);
    list->push_back(el::KeyBinding{d, el::MsgBox(std::move(m))});
  };
  named(KeyCode::Escape, AppMsg::back());
  named(KeyCode::Left, viewer_open ? AppMsg::viewer_previous() : AppMsg::left());
  named(KeyCode::Right, viewer_open ? AppMsg::viewer_next() : AppMsg::right());
  named(KeyCode::Enter, AppMsg::open_viewer());
  character(U'f', AppMsg::toggle_favorite());
  character(U'r', AppMsg::rotate());
  character(U'x', AppMsg::move_to_trash());
  character(U'q', AppMsg::quit());
  if (!viewer_open) {
    named(KeyCode::Up, AppMsg::up());
    named(KeyCode::Down, AppMsg::down());
  }
  return list;
}

const std::shared_ptr<const KeyList>& global_keys(bool viewer_open) {
  static const std::array<std::shared_ptr<const KeyList>, 2> forms = {make_global_keys(false),
                                                                       make_global_keys(true)};
  return forms[viewer_open ? 1 : 0];
}

// The tab row's empty space: a press drags the window. Shared and made once.
const el::PointerFn& drag_on_press() {
  static const el::PointerFn fn = el::PointerFn::lasting([](el::PointerEvent e) -> el::OptMsg {
    if (e.phase == el::PointerEvent::Press) return el::OptMsg(std::in_place, AppMsg::window_action(0));
    return std::nullopt;
  });
  return fn;
}

// The screen of the panel.
Element<AppMsg> screen(FrameArena& a, App& app, float width, float height, UiTheme& theme) {
  switch (app.panel) {
    case app::PANEL_TIMELINE:
      if (app.viewer_open) return viewer::panel(app, a, width - 2, height, theme);  // inside the body's padding
      return timeline::view(app, a, width, height, theme);
    case app::PANEL_ALBUMS: return albums::view(app, a, theme);
    case app::PANEL_IMPORT: return import::panel(app, a, theme);
    case app::PANEL_SETTINGS: return settings(a, app, theme);
    default: return el::column<AppMsg>(a);
  }
}

// Cache keys of the top bar's and status line's parts: each names exactly what its part shows
// (its texts, sizes, selection; the theme is compared by the runtime itself), so a frame where
// they did not change takes their layout and drawing from the caches. The tab row's parts are
// constants but for the selection, the compact switch, the height and the touch density.

// The font the root gives to the whole tree, as part of a key (none: 0).
std::uint64_t font_part(const App& app) { return app.ui_font ? 0x10000u | *app.ui_font : 0; }

// An FNV-style mix of a key's parts (strings enter through their SipHash).
std::uint64_t mix(std::initializer_list<std::uint64_t> parts) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::uint64_t v : parts) h = (h ^ v) * 0x1000000001B3ULL;
  return h;
}

enum class BarPart : std::uint64_t { Pills = 1, Ghost, Account, Status, Top };

std::uint64_t bar_key(const App& app, BarPart part, std::uint64_t a, float h, bool compact) {
  return mix({0x7069786f72612d62ULL, static_cast<std::uint64_t>(part), a, std::bit_cast<std::uint32_t>(h),
              std::uint64_t{compact} | std::uint64_t{touch_density()} << 1, font_part(app)});
}

// The pill strip built by pill_tabs: its clickable layer, and each ghost of the highlight layer
// (the selected one inside the sliding highlight) get their cache keys.
void key_pill_strip(const App& app, el::ElementCore& strip, std::size_t selected, float h, bool compact) {
  auto& stack = strip.children_list()[0];
  auto& layers = stack.children_list();
  layers[1].cache_key = bar_key(app, BarPart::Pills, selected, h, compact);
  auto& ghosts = layers[0].children_list();
  for (std::size_t i = 0; i < ghosts.size(); ++i) {
    el::ElementCore& g = i == selected ? ghosts[i].children_list()[0] : ghosts[i];
    g.cache_key = bar_key(app, BarPart::Ghost, i << 1 | (i == selected), h, compact);
  }
}

// Names up to this many bytes fit beside the tabs of any bar that shows one.
constexpr std::size_t kShortName = 16;

// Fills the fresh Row row as the tab row, its parts made in their slots where they can be.
void fill_tab_row(FrameArena& a, el::ElementCore& row, App& app, bool compact, float h, const UiTheme& theme) {
  // The four tabs are constants but for the compact flag: made once for each form.
  using Tabs = std::array<PillTab<AppMsg>, 4>;
  static const std::array<Tabs, 2> forms = [] {
    std::array<Tabs, 2> f;
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < 4; ++i)
        f[c][i] = PillTab<AppMsg>{AppMsg::show_panel(static_cast<std::uint8_t>(i)), kTabLabels[i], kTabIcons[i], c == 1,
                                  icon_path(kTabIcons[i])};
    return f;
  }();
  static const auto account_icon = icon_path(kAccountIcon);
  static const std::uint64_t account_key = el::key_of("nav-account");
  static const std::uint64_t slide_key = el::key_of(kNavTabs, "pill");
  const Tabs& tabs = forms[compact ? 1 : 0];
  row.height = Length::fixed(h);
  row.gap = 1;
  row.cross_align = Align::Center;
  auto& items = row.children_list();
  el::ElementCore& strip = detail::new_row<AppMsg>(a, items);
  // The tabs are kept for the program's life: their pills' parts are made only when read.
  detail::fill_pill_tabs<AppMsg>(a, strip, theme, kNavTabs, std::span<const PillTab<AppMsg>>(tabs), app.panel, h,
                                 tab_keys(), slide_key, true);
  if (app.panel < tabs.size()) key_pill_strip(app, strip, app.panel, h, compact);
  const auto add_drag = [&](el::ArenaList<el::ElementCore>& list) {
    el::ElementCore& drag = list.emplace_back(a, el::ElementKind::Spacer, el::SpacerPayload{});
    drag.width = Length::fill(1);
    drag.height = Length::fixed(1);
    drag.handlers_record().on_pointer = drag_on_press();
  };
  if (!compact && app.session) {
    Element<AppMsg> name = text_link_owned<AppMsg>(a, theme, "nav-account-name", app.user,
                                                   theme.color(UiTheme::MutedText), AppMsg::show_panel(3));
    std::move(name).height(Length::fixed(1));
    if (app.user.size() <= kShortName) {
      add_drag(items);
      items.push_back(std::move(name.core()));
    } else {
      // A long name is cut to the room the bar has left, still beside the account button:
      // shrunk with the tabs, it squeezed them into slivers that showed no label. The drag area
      // lies in the same box, so the name takes what it needs of the room and the rest drags.
      Element<AppMsg> box = el::row<AppMsg>(a).width(Length::fill(1)).height(Length::fixed(1)).align(Align::End);
      add_drag(box.core().children_list());
      std::move(box).child(std::move(name));
      items.push_back(std::move(box.core()));
    }
  } else {
    add_drag(items);
  }
  Element<AppMsg> account = icon_button<AppMsg>(a, theme, account_key, account_icon, AppMsg::show_panel(3), h);
  std::move(account).cache_key(bar_key(app, BarPart::Account, 0, h, compact));
  items.push_back(std::move(account.core()));
  if (app.window_controls) {
    static const auto to_msg = el::SharedFn<AppMsg(el::WindowAction)>::make(
        [](el::WindowAction act) { return AppMsg::window_action(act); });
    Element<AppMsg> controls = el::window_controls(a, theme, h).map(to_msg);
    items.push_back(std::move(controls.core()));
  }
}

// The status line's texts, written into a buffer on the stack: the frame copies them into its
// arena with no string of their own.
using LineBuffer = fmt::basic_memory_buffer<char, 256>;

void write_status_left(LineBuffer& out, const App& app) {
  auto it = std::back_inserter(out);
  const fmt::format_int count(app.timeline.size());
  out.append(std::string_view(count.data(), count.size()));
  out.append(std::string_view(" items"));
  if (app.selected < app.timeline.size()) {
    const auto& item = app.timeline[app.selected];
    const std::string_view name = item.filename ? std::string_view(*item.filename) : std::string_view(item.id);
    out.append(std::string_view(" · "));
    if (has_controls(name)) {
      const std::string clean = one_line(name);
      out.append(std::string_view(clean));
    } else {
      out.append(name);
    }
    if (item.favorite) out.append(std::string_view(" · fav"));
    if (item.rotation != 0) fmt::format_to(it, " · rot {}", static_cast<unsigned>(item.rotation) * 90);
  }
}

void write_status_right(LineBuffer& out, const App& app) {
  const std::string_view state = app.sync_status.label();
  if (app.pending_uploads > 0) {
    fmt::format_to(std::back_inserter(out), "{} · uploading {}", state, app.pending_uploads);
  } else {
    out.append(state);
  }
}

std::string_view view_of(const LineBuffer& b) { return {b.data(), b.size()}; }

// The status line's texts and their hashes, kept from the frame before with what they were
// made from: a frame showing the same line (most do) compares those few values instead of
// formatting and hashing the texts again.
struct StatusLine {
  bool valid = false;
  std::size_t count = 0, selected = 0;
  std::string name;  // the selected item's file name or id, as shown before cleaning
  bool favorite = false;
  std::uint8_t rotation = 0;
  std::string state;
  std::uint64_t pending = 0;
  std::string left, right;
  std::uint64_t left_hash = 0, right_hash = 0;
};

std::string_view selected_name(const App& app) {
  const auto& item = app.timeline[app.selected];
  return item.filename ? std::string_view(*item.filename) : std::string_view(item.id);
}

const StatusLine& status_line(const App& app) {
  thread_local StatusLine kept;
  const std::size_t count = app.timeline.size();
  const bool has_item = app.selected < count;
  const std::string_view state = app.sync_status.label();
  if (kept.valid && kept.count == count && kept.selected == app.selected && kept.state == state &&
      kept.pending == app.pending_uploads &&
      (!has_item || (kept.name == selected_name(app) && kept.favorite == app.timeline[app.selected].favorite &&
                     kept.rotation == app.timeline[app.selected].rotation)))
    return kept;
  LineBuffer left, right;
  write_status_left(left, app);
  write_status_right(right, app);
  kept.valid = true;
  kept.count = count;
  kept.selected = app.selected;
  kept.name = has_item ? selected_name(app) : std::string_view();
  kept.favorite = has_item && app.timeline[app.selected].favorite;
  kept.rotation = has_item ? app.timeline[app.selected].rotation : 0;
  kept.state = state;
  kept.pending = app.pending_uploads;
  kept.left.assign(left.data(), left.size());
  kept.right.assign(right.data(), right.size());
  kept.left_hash = common::siphash::hash_bytes<1, 3>(left.data(), left.size());
  kept.right_hash = common::siphash::hash_bytes<1, 3>(right.data(), right.size());
  return kept;
}

}  // namespace

std::string status_left(const App& app) {
  LineBuffer b;
  write_status_left(b, app);
  return std::string(view_of(b));
}

std::string status_right(const App& app) {
  LineBuffer b;
  write_status_right(b, app);
  return std::string(view_of(b));
}

void set_font_deep(el::ElementCore& e, std::uint16_t font) {
  el::ElementCore* at = &e;
  for (;;) {
    if (!at->font) at->font = font;
    auto* s = std::get_if<el::ScrollPayload>(&at->payload);
    if (!s || !s->child) break;
    at = s->child.get();
  }
  if (at->is_container())
    for (auto& c : at->children_list()) set_font_deep(c, font);
}

Element<AppMsg> view(App& app, FrameArena& arena, float width, float height, UiTheme& theme) {
  return root(arena, app, width, height, theme);
}

Element<AppMsg> root(FrameArena& a, App& app, float width, float height, UiTheme& theme) {
  const bool compact = width < kCompactWidth;
  const float h = compact ? 2.0f : 1.5f;
  auto content = screen(a, app, width, height, theme);

  // The main column and its bars are made in their slots of the tree: of the records built
  // elsewhere only the screen and the tab row are moved in.
  const auto container = [&](el::ArenaList<el::ElementCore>& list, el::ElementKind kind,
                             std::size_t children) -> el::ElementCore& {
    el::ElementCore& e = list.emplace_back(a, kind, el::ContainerPayload{el::ArenaList<el::ElementCore>(&a)});
    e.children_list().reserve(children);
    return e;
  };
  const auto spacer = [&](el::ArenaList<el::ElementCore>& list) -> el::ElementCore& {
    el::ElementCore& e = list.emplace_back(a, el::ElementKind::Spacer, el::SpacerPayload{});
    e.width = e.height = Length::fill(1);
    return e;
  };
  Element<AppMsg> out = el::stack<AppMsg>(a);
  el::ElementCore& main = container(out.children_mut(), el::ElementKind::Column, 3);
  main.gap = 1;
  main.handlers_record().key_bindings.share(global_keys(app.viewer_open));

  el::ElementCore& top = container(main.children_list(), el::ElementKind::Column, 3);
  top.height = Length::fixed(std::ceil(h + 0.5f));
  top.background = theme.color(UiTheme::Panel);
  fill_tab_row(a, detail::new_row<AppMsg>(a, top.children_list()), app, compact, h, theme);
  el::ElementCore& rule = container(top.children_list(), el::ElementKind::Row, 0);
  rule.height = Length::fixed(0.15f);
  rule.background = theme.color(UiTheme::RaisedPanel);
  spacer(top.children_list());
  // The top bar as a whole: its layout (the tab strip's widths measured through every pill and
  // label) is taken from the layout memo while none of what it shows changed. Its drawing is not
  // cached as a whole (the strip's layers and sliding highlight are per frame); its keyed parts
  // are.
  const bool shows_user = !compact && app.session;
  top.cache_key = bar_key(app, BarPart::Top,
                          mix({app.panel, std::uint64_t{app.window_controls}, std::uint64_t{shows_user},
                               shows_user ? common::siphash::hash_bytes<1, 3>(app.user.data(), app.user.size()) : 0}),
                          h, compact);

  el::ElementCore& body = container(main.children_list(), el::ElementKind::Column, 1);
  body.height = Length::fill(1);
  body.padding = Padding{0, 1, 0, 1};
  std::move(content).height(Length::fill(1));
  body.children_list().push_back(std::move(content.core()));

  const auto muted = theme.color(UiTheme::MutedText);
  const StatusLine& line = status_line(app);
  el::ElementCore& status = container(main.children_list(), el::ElementKind::Row, 3);
  status.gap = 1;
  status.padding = Padding{0, 1, 0.5f, 1};
  status.cache_key = mix({static_cast<std::uint64_t>(BarPart::Status), line.left.size(), line.left_hash,
                          line.right_hash, font_part(app)});
  const auto line_text = [&](std::string_view t) {
    status.children_list().emplace_back(a, el::ElementKind::Text, el::TextPayload{a.copy(t), false}).color = muted;
  };
  line_text(line.left);
  spacer(status.children_list());
  line_text(line.right);

  // The dialogs lie above the main column, each on its own layer: the screen below goes inert
  // and the top one takes the keys.
  for (auto& d : dialogs::layered(app, a, theme, width, height)) std::move(out).child(std::move(d));
  if (app.ui_font) set_font_deep(out.core(), *app.ui_font);
  return out;
}

}  // namespace pixorafe::views
