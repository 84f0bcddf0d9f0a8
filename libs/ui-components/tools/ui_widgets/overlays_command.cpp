// ui-widgets overlays: the command palette (Ctrl+P) over 25 commands, the finder (Ctrl+F) over
// three made-up sources (one answers after 0.5 s, one after 1 s, one fails with "index offline"
// after 0.75 s, all in real seconds), and a toast for every command or result opened; the toasts
// live on the --time-scale clock. Messages and events go to the log.

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>

#include "fuzzy/fuzzy.hpp"
#include "json/writer.hpp"
#include "ui_components/palette/finder.hpp"
#include "ui_components/palette/palette.hpp"
#include "ui_components/toast/toast.hpp"
#include "ui_widgets.hpp"

namespace ui_widgets {

namespace {

namespace el = ui::element;
namespace pal = ui_components::palette;
namespace toast = ui_components::toast;

// The index in a palette Open message is looked up in this array, so the palette must be shown
// these same items in this same order.
const std::array<pal::PaletteItem, 25> kCommands = {{
    {"Open Library", "Ctrl+O"},    {"Sync Now", "Ctrl+R"},       {"Go To Line", "Ctrl+L"},
    {"Import Folder", "Ctrl+I"},   {"Export Selection", "Ctrl+E"}, {"Show Albums", "Alt+1"},
    {"Show People", "Alt+2"},      {"Show Places", "Alt+3"},     {"Show Memories", "Alt+4"},
    {"Zoom In", "Ctrl+="},         {"Zoom Out", "Ctrl+-"},       {"Toggle Sidebar", "Ctrl+B"},
    {"Rotate Left", "["},          {"Jump To Date", "Ctrl+G then T"}, {"Add To Album", "A"},
    {"Mark Favourite", "F"},       {"Delete Photo", "Del"},      {"Rename", "F2"},
    {"Copy Path", ""},             {"Reveal In Files", ""},      {"Preferences", "Ctrl+,"},
    {"Keyboard Shortcuts", "?"},   {"About Pixora", ""},         {"Switch User", ""},
    {"Quit", "Ctrl+Q"},
}};

struct OpenPalette {};
struct OpenFinder {};
using Msg = std::variant<pal::PaletteMsg, pal::FinderMsg, toast::ToastMsg, OpenPalette, OpenFinder>;

// A made-up search source. Its place in kSources is also its place in App::groups_.
struct Source {
  const char* name;
  float delay;   // seconds after a query
  bool fails;
  std::array<const char*, 6> titles;
};
// The failing source's empty list leaves six null pointers, as would any titles left out of a
// shorter list. That is why the title loop tests for null.
const Source kSources[] = {
    {"files", 0.5f, false, {"cat.jpg", "catalog.pdf", "garden.png", "lake_2024.mov", "notes.txt", "tags.csv"}},
    {"tags", 1.0f, false, {"cats", "garden", "holiday", "lake", "family", "night"}},
    {"text", 0.75f, true, {}},
};

// Builds one JSON object for the log, with the fields in the order given. All values are written
// as strings, so callers format numbers as text first.
std::string line(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [k, v] : fields) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  return out;
}

// Each known type returns from its own branch, and whatever is left is reported as Close. A new
// message type would be logged as Close too until it gets a branch here.
std::string describe(const pal::PaletteMsg& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, pal::Query>) return "Query " + v.text;
        if constexpr (std::is_same_v<T, pal::Select>) return fmt::format("Select {}", v.position);
        if constexpr (std::is_same_v<T, pal::Open>) return fmt::format("Open {}", v.index);
        return "Close";
      },
      m);
}

// Handles Scrolled on its own and passes the rest to the palette version, since the other
// alternatives convert to a PaletteMsg.
std::string describe(const pal::FinderMsg& m) {
  if (const auto* s = std::get_if<pal::Scrolled>(&m))
    return fmt::format("Scrolled {} of {}", s->state.offset_y, s->state.content_h);
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Never reached at run time, as Scrolled has returned above. The visitor must still
        // compile for every alternative, and this branch keeps Scrolled out of the conversion
        // below.
        if constexpr (std::is_same_v<T, pal::Scrolled>) return {};
        else return describe(pal::PaletteMsg(v));
      },
      m.base());
}

// Holds the state of all three overlays. Messages change it in update, time changes it in tick,
// and view only draws it. A search starts in update and is finished by later ticks.
class App final : public WidgetApp<Msg> {
 public:
  explicit App(float scale) : scale_(scale) {}

  bool update(Msg& msg) override {
    bump();
    if (std::holds_alternative<OpenPalette>(msg)) {
      // Showing one overlay closes the other, here and in the finder branch, so these two messages
      // never leave both open.
      palette_.open = true;
      finder_.open = false;
      log_line(line({{"event", "palette shown"}}));
    } else if (std::holds_alternative<OpenFinder>(msg)) {
      finder_.open = true;
      palette_.open = false;
      log_line(line({{"event", "finder shown"}}));
    } else if (auto* p = std::get_if<pal::PaletteMsg>(&msg)) {
      // Logged before pal::update, which takes the message by move.
      log_line(line({{"palette", describe(*p)}}));
      // An update that opens nothing gives an empty result. The index is checked against the array
      // before use, so one out of range is dropped without a toast.
      if (auto opened = pal::update(palette_, std::move(*p)); opened && *opened < kCommands.size()) {
        const auto& c = kCommands[*opened];
        log_line(line({{"event", "command"}, {"command", std::string(c.label)}}));
        notify(fmt::format("Ran {}", c.label), toast::ToastKind::Success);
      }
    } else if (auto* f = std::get_if<pal::FinderMsg>(&msg)) {
      log_line(line({{"finder", describe(*f)}}));
      // Only two events matter here: a changed query restarts the search, and an opened result is
      // turned from its position into a title.
      if (auto ev = pal::finder_update(finder_, std::move(*f))) {
        if (auto* q = std::get_if<pal::QueryChanged>(&*ev)) {
          log_line(line({{"event", "query"}, {"query", q->text}}));
          start_search();
        } else if (auto* o = std::get_if<pal::Opened>(&*ev)) {
          const auto title = result_title(o->position);
          log_line(line({{"event", "opened"}, {"result", title}}));
          notify(fmt::format("Opened {}", title), toast::ToastKind::Info);
        }
      }
    } else if (auto* id = std::get_if<toast::ToastMsg>(&msg)) {
      log_line(line({{"toast", fmt::format("dismiss {}", *id)}}));
      toast::dismiss(toasts_, *id);
    }
    return false;
  }

  bool tick(float seconds) override {
    // Two clocks are kept: seconds_ is real time for the search delays, clock_ is scaled time for
    // the toasts. With --time-scale 4, two real seconds move the toasts on by eight while a source
    // still takes its full delay.
    seconds_ = seconds;
    clock_ = seconds * scale_;
    const auto before = toasts_.size();
    // Looks for toasts that have no deadline yet, as notify leaves them. Both this and the count
    // must be taken before toast::tick, which may change the list.
    const bool fresh = std::any_of(toasts_.begin(), toasts_.end(), [](const auto& t) { return !t.deadline; });
    toast::tick(toasts_, clock_);
    // A new toast calls for a redraw even when none has gone. Only a changed count is logged as an
    // expiry.
    if (toasts_.size() != before || fresh) {
      if (toasts_.size() != before) log_line(line({{"toast", "expired"}}));
      bump();
    }
    if (searching_) {
      // This may end the search, but the bump still follows, so the frame with the last answers is
      // drawn.
      answer_sources();
      bump();  // the progress bar moves with every frame
    }
    return false;
  }

  el::Element<Msg> view(el::FrameArena& a, float w, float h, ui::runtime::UiTheme& theme) override {
    using el::Length;
    el::KeyDescriptor ctrl_p, ctrl_f;
    ctrl_p.tag = ctrl_f.tag = el::KeyDescriptor::CtrlCharacter;
    ctrl_p.code_point = 'p';
    ctrl_f.code_point = 'f';
    // The screen's bindings sit on the screen itself, the bottom layer of the Stack.
    auto body = el::column<Msg>(a)
                    .padding({1, 2, 1, 2})
                    .gap(1)
                    .width(Length::fill(1))
                    .height(Length::fill(1))
                    .on_key(ctrl_p, Msg(OpenPalette{}))
                    .on_key(ctrl_f, Msg(OpenFinder{}))
                    .child(el::text<Msg>(a, "Overlays").bold(true))
                    .child(el::text<Msg>(a, "Ctrl+P command palette · Ctrl+F search everything · Ctrl+Q quit")
                               .color(theme.color(ui::runtime::UiTheme::MutedText)));
    // Later children lie above earlier ones, so toasts cover the finder, which covers the palette.
    // Each overlay sends its own message type, and map wraps it in Msg so that update can tell
    // them apart.
    return el::stack<Msg>(a)
        .child(std::move(body))
        .child(pal::overlay(palette_, a, pal::OverlayArgs{theme, kCommands, w, h})
                   .map<Msg>(el::SharedFn<Msg(pal::PaletteMsg)>::make([](pal::PaletteMsg m) { return Msg(std::move(m)); })))
        .child(pal::finder_overlay(finder_, a, pal::FinderOverlayArgs{theme, groups_, w, h, searching_, seconds_})
                   .map<Msg>(el::SharedFn<Msg(pal::FinderMsg)>::make([](pal::FinderMsg m) { return Msg(std::move(m)); })))
        .child(toast::overlay(toasts_, a, theme)
                   .map<Msg>(el::SharedFn<Msg(toast::ToastMsg)>::make([](toast::ToastMsg m) { return Msg(m); })));
  }

 private:
  // Queues a toast without a deadline, which marks it as fresh for the next tick. Ids are handed
  // out in rising order and not reused, so a dismiss message cannot hit a different toast.
  void notify(std::string text, toast::ToastKind kind) {
    toasts_.push_back(toast::Toast{std::move(text), std::nullopt, next_toast_++, kind});
  }

  // Drops all earlier answers and starts every delay again, so typing on postpones the results.
  // The start time is that of the latest tick.
  void start_search() {
    query_time_ = seconds_;
    groups_.clear();
    // One pending group per source, in the order of kSources; answer_sources relies on the two
    // lists sharing their indexes.
    for (const auto& s : kSources) groups_.push_back(pal::FinderGroup{pal::Pending{}, s.name});
    searching_ = true;
    // Called at once so that a source with a delay of 0 would answer without waiting for a tick.
    answer_sources();
  }

  // Settles each source whose delay has passed. For a query at 10 s, files answers at 10.5 s, text
  // fails at 10.75 s and tags answers at 11 s, each on the first tick at or after that time.
  void answer_sources() {
    bool pending = false;
    for (std::size_t i = 0; i < std::size(kSources); ++i) {
      auto& g = groups_[i];
      // A settled group is skipped, so a source answers and is logged just once per query.
      if (!std::holds_alternative<pal::Pending>(g.status)) continue;
      const auto& s = kSources[i];
      if (seconds_ - query_time_ < s.delay) {
        pending = true;
        continue;
      }
      if (s.fails) {
        g.status = pal::Failed{"index offline"};
        log_line(line({{"event", "source failed"}, {"source", s.name}}));
        continue;
      }
      pal::Ready r;
      // Titles are matched against the query as it stands when the source answers. No match still
      // makes the group Ready, with zero results.
      for (const char* t : s.titles)
        if (t && fuzzy::is_subsequence(finder_.query, t)) r.results.push_back({t, s.name, ""});
      log_line(line({{"event", "source answered"}, {"source", s.name}, {"results", std::to_string(r.results.size())}}));
      g.status = std::move(r);
    }
    // The search ends once no source is still waiting; a failure counts as settled.
    if (!pending) searching_ = false;
  }

  // Positions run on through the ready groups, while pending and failed ones take up none. With
  // three results in files and two in tags, position 4 becomes 4 - 3 = 1, the second result of
  // tags. A position past the end gives an empty title.
  std::string result_title(std::uint64_t position) const {
    for (const auto& g : groups_)
      if (const auto* r = std::get_if<pal::Ready>(&g.status)) {
        if (position < r->results.size()) return r->results[position].title;
        position -= r->results.size();
      }
    return {};
  }

  // clock_ is in scaled seconds; seconds_ and query_time_ are in real seconds and may be compared
  // only with each other.
  float scale_ = 1, seconds_ = 0, clock_ = 0, query_time_ = 0;
  pal::PaletteState palette_, finder_;
  std::vector<pal::FinderGroup> groups_;
  bool searching_ = false;
  std::vector<toast::Toast> toasts_;
  std::uint64_t next_toast_ = 1;
};

}  // namespace

int run_overlays(const Options& options) {
  return run(options, ui::runtime::UiRuntime::create(
                          std::unique_ptr<ui::App<Msg, Request>>(std::make_unique<App>(options.time_scale))));
}

}  // namespace ui_widgets
