#include "pixorafe/views/widgets.hpp"

namespace pixorafe::views {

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
