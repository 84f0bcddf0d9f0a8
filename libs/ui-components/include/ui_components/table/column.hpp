#pragma once
// A column of the table view, as the view and its filter read it.

#include <string_view>

#include "ui/element/core.hpp"

namespace ui_components::table {

struct TableColumn {
  std::string_view title;  // the header text; queries name the column by it
  ui::element::Length width;
};

}  // namespace ui_components::table
