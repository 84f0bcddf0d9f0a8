// ui-widgets suggest [TEXT]: a text field with a drop-down list of fruit names that start with
// its text, over a paragraph. The owner applies the field's messages: an edit opens the list,
// Up and Down move the highlight, Enter, Tab or a click take a suggestion into the field and
// close the list, Escape hides it. Every message is logged with the field's text after it.

#include "fuzzy/unicode.hpp"
#include "json/writer.hpp"
#include "ui_components/suggest/suggest.hpp"
#include "ui_widgets.hpp"

namespace ui_widgets {

namespace {

namespace sg = ui_components::suggest;
namespace el = ui::element;

const char* const kFruits[] = {"apple", "apricot", "april showers", "apse", "banana", "blackberry", "cherry",
                               "damson", "elderberry", "fig", "grape", "greengage"};

class SuggestApp final : public WidgetApp<sg::SuggestMsg> {
 public:
  explicit SuggestApp(std::string text) : value_(std::move(text)) {
    state_.open = !value_.empty();
    refresh();
  }

  bool update(sg::SuggestMsg& msg) override {
    std::string event;
    if (auto* m = std::get_if<sg::Changed>(&msg)) {
      value_ = m->text;
      state_ = sg::SuggestState{0, true, false};
      event = "changed";
    } else if (auto* m = std::get_if<sg::Focus>(&msg)) {
      event = m->focused ? "focus" : "blur";
    } else if (auto* m = std::get_if<sg::Move>(&msg)) {
      state_.highlighted = m->index;
      event = "move";
    } else if (auto* m = std::get_if<sg::Accept>(&msg)) {
      if (m->index < matches_.size()) value_ = matches_[m->index];
      state_.open = false;
      event = "accept";
    } else if (std::holds_alternative<sg::Dismiss>(msg)) {
      state_.dismissed = true;
      event = "dismiss";
    } else {
      event = "submit";
    }
    refresh();
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("widget"), w.string("suggest"), w.key("event"), w.string(event);
    w.key("value"), w.string(value_);
    w.key("shown"), w.boolean(state_.open && !state_.dismissed && !matches_.empty());
    w.end_object();
    log_line(out);
    bump();
    return false;
  }

  el::Element<sg::SuggestMsg> view(el::FrameArena& arena, float, float, ui::runtime::UiTheme& theme) override {
    std::vector<sg::Suggestion> list;
    for (const auto& m : matches_) list.push_back({m});
    const sg::SuggestSpec spec{"fruit", value_, "a fruit", list.size(), &theme, list};
    // The page places the list over everything it draws: a floating child of its top Stack,
    // 2 cells below the field, which starts 1 row and 2 columns in.
    auto page = el::column<sg::SuggestMsg>(arena)
                    .padding({1, 2, 1, 2})
                    .gap(1)
                    .child(sg::input_field(state_, arena, spec).width(el::Length::fixed(40)).autofocus())
                    .child(el::text<sg::SuggestMsg>(arena,
                                                    "Type the start of a fruit's name; Up and Down move through the "
                                                    "suggestions, Enter or a click takes one, Escape hides them.")
                               .wrap(true));
    return el::stack<sg::SuggestMsg>(arena).child(std::move(page)).child(sg::suggestion_list(state_, arena, spec, 2, 3));
  }

 private:
  void refresh() {
    matches_.clear();
    if (value_.empty()) return;
    const std::string prefix = fuzzy::unicode::lower_text(value_);
    for (const char* f : kFruits)
      if (std::string_view(f).starts_with(prefix) && prefix != f) matches_.emplace_back(f);
  }

  std::string value_;
  sg::SuggestState state_;
  std::vector<std::string> matches_;
};

}  // namespace

int run_suggest(const Options& options) {
  return run(options, ui::runtime::UiRuntime::create(std::unique_ptr<ui::App<sg::SuggestMsg, Request>>(
                          std::make_unique<SuggestApp>(options.args.empty() ? std::string() : options.args.front()))));
}

}  // namespace ui_widgets
