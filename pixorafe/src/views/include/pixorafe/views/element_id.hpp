#pragma once
// Identity keys of elements made from string ids, so that focus, scroll offsets and editing
// state follow an element from one frame to the next.

#include <cstdint>
#include <string_view>

#include "ui/element/element.hpp"

namespace pixorafe::views {

// The key of the id: SipHash-1-3 (key zero) over its bytes and 0xFF; the same as Element::key.
std::uint64_t element_id(std::string_view id) noexcept;

// The element keyed by the id, replacing any key it had.
template <class M>
ui::element::Element<M> element_id(ui::element::Element<M>&& e, std::string_view id) {
  return std::move(e).key(id);
}

}  // namespace pixorafe::views
