#pragma once
// Bold and italic faces of registered fonts: process-wide, each registry behind its own mutex.
// Registrations with font 0, face 0 or a face equal to its font are ignored; a later
// registration for a font replaces the earlier one.

#include <cstdint>
#include <optional>

namespace gfx::font {

void link_bold_face(std::uint16_t font, std::uint16_t bold_face);
void link_italic_face(std::uint16_t font, std::uint16_t italic_face);
std::optional<std::uint16_t> bold_face_of(std::uint16_t font);
std::optional<std::uint16_t> italic_face_of(std::uint16_t font);

}  // namespace gfx::font
