#pragma once
// Identity keys of elements keyed by one string, for code that looks an
// element up by its id (focus, scroll and hover state).

#include <cstdint>
#include <string_view>

namespace pixorafe::views {

// The same key as Element::key with the single part id.
std::uint64_t element_id(std::string_view id) noexcept;

}  // namespace pixorafe::views
