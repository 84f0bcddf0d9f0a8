/*
 * Gives a textual element id the numeric key of ui::element::key_of.
 */
#include "pixorafe/views/element_id.hpp"

#include "ui/element/core.hpp"

namespace pixorafe::views {

std::uint64_t element_id(std::string_view id) noexcept { return ui::element::key_of(id); }

}  // namespace pixorafe::views
