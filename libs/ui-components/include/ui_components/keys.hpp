#pragma once
// Identity keys of the data widgets built from a name and an index, as the element tree hashes
// tuples: the name's bytes and one 0xFF byte, then the index as 8 little-endian bytes.

#include <cstdint>
#include <string_view>
#include <utility>

#include "ui/element/element.hpp"

namespace ui_components {

inline std::uint64_t pair_key(std::string_view name, std::uint64_t index) noexcept {
  return ui::element::detail::hash_parts(name, index);
}

template <class M>
ui::element::Element<M> with_key(ui::element::Element<M>&& e, std::uint64_t key) {
  e.core().key = key;
  return std::move(e);
}

}  // namespace ui_components
