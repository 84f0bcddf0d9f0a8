#pragma once
// The client's UI font family, built into the program.

#include <cstdint>
#include <optional>

namespace pixorafe::main {

// Registers the built-in fonts on the first call (the base face, its bold and italic faces and
// two fallback faces) and answers the base face's id, the family's id; later calls answer the
// same id without registering again. None when the base face cannot be registered.
std::optional<std::uint16_t> ui_font_family();

// How many times the fonts were registered in this process (0 or 1).
unsigned ui_font_registrations();

}  // namespace pixorafe::main
