#pragma once
// Identity keys of the data widgets built from a name and an index, as the element tree hashes
// tuples: the name's bytes and one 0xFF byte, then the index as 8 little-endian bytes.

#include <cstdint>
#include <string_view>
#include <utility>

#include "common/siphash.hpp"
#include "ui/element/element.hpp"

namespace ui_components {

inline std::uint64_t pair_key(std::string_view name, std::uint64_t index) noexcept {
  return ui::element::detail::hash_parts(name, index);
}

// The hash state after a key's leading text parts, for many keys that share them: finish() adds
// the integer parts, so each key costs the hashing of its own parts only. finish(i) of
// KeyPrefix(name) equals pair_key(name, i).
class KeyPrefix {
 public:
  explicit KeyPrefix(std::string_view a) noexcept { put(a); }
  KeyPrefix(std::string_view a, std::string_view b) noexcept {
    put(a);
    put(b);
  }
  template <class... N>
  std::uint64_t finish(N... n) const noexcept {
    common::siphash::SipHasher13 h = h_;
    (h.write_u64(n), ...);
    return h.finish();
  }

 private:
  void put(std::string_view s) noexcept {
    h_.write(s);
    h_.write_u8(0xff);
  }
  common::siphash::SipHasher13 h_;
};

template <class M>
ui::element::Element<M> with_key(ui::element::Element<M>&& e, std::uint64_t key) {
  e.core().key = key;
  return std::move(e);
}

}  // namespace ui_components
