#pragma once
// The math span written into a writer's appender (see math::append_html).

#include <string>
#include <string_view>

#include "appender.hpp"

namespace md_parser::math {

bool append_html_to(md_parser::detail::Appender& out, std::string_view text, bool display, std::string& error);

}  // namespace md_parser::math
