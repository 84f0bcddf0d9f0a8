#include "pixorafe/views/widgets.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pixorafe::views {

std::shared_ptr<const gfx::scene::PathEls> icon_path(std::string_view path_data) {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const gfx::scene::PathEls>, Hash, std::equal_to<>> parsed;
  std::lock_guard lock(mutex);
  if (auto it = parsed.find(path_data); it != parsed.end()) return it->second;
  if (parsed.size() >= 256) parsed.clear();  // icons are constants; this only bounds odd callers
  auto path = el::icon_path(path_data);
  parsed.emplace(std::string(path_data), path);
  return path;
}

Element<ConfirmAnswer> confirm_bar(FrameArena& a, const UiTheme& theme, std::string_view question) {
  using A = ConfirmAnswer;
  return el::row<A>(a)
      .padding(Padding{1, 1, 1, 1})
      .gap(1)
      .background(theme.color(UiTheme::Panel))
      .border(theme.color(UiTheme::Warning))
      .radius(theme.radius)
      .child(el::text<A>(a, "!").bold(true).color(theme.color(UiTheme::Warning)).width(Length::fixed(1)))
      .child(el::text<A>(a, question))
      .child(el::spacer<A>(a).width(Length::fill(1)).height(Length::fixed(1)))
      .child(el::button<A>(a, "yes", A::Yes)
                 .key("confirm-yes")
                 .color(theme.color(UiTheme::Error))
                 .height(Length::fill(1))
                 .autofocus())
      .child(el::button<A>(a, "no", A::No).key("confirm-no").height(Length::fill(1)));
}

}  // namespace pixorafe::views
