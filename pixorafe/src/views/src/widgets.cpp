#include "pixorafe/views/widgets.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pixorafe::views {

namespace {

std::shared_ptr<const gfx::scene::PathEls> parsed_icon(std::string_view path_data) {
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

}  // namespace

std::shared_ptr<const gfx::scene::PathEls> icon_path(std::string_view path_data) {
  // A frame asks for the same few constant icons every time: the last ones asked on this thread
  // are found by a compare of their bytes, before the shared table's hash and lock.
  struct Recent {
    std::string text;
    std::shared_ptr<const gfx::scene::PathEls> path;
  };
  thread_local std::array<Recent, 16> recent;
  thread_local std::size_t next = 0;
  for (const auto& r : recent)
    if (r.path && r.text == path_data) return r.path;
  auto path = parsed_icon(path_data);
  recent[next] = Recent{std::string(path_data), path};
  next = (next + 1) % recent.size();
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
