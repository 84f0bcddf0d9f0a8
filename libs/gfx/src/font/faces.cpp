/*
 * Keeps two separate process-wide maps, from a font id to the id of its bold face and to that of
 * its italic one. Each map has its own mutex, so links and lookups may come from different
 * threads.
 */
#include "gfx/font/faces.hpp"

#include <mutex>
#include <unordered_map>

namespace gfx::font {
namespace {

struct Registry {
    std::mutex mu;
    std::unordered_map<std::uint16_t, std::uint16_t> faces;

    void link(std::uint16_t font, std::uint16_t face) {
        // An ignored pair leaves an earlier link in place; an accepted one replaces it.
        if (font == 0 || face == 0 || face == font) return;
        std::lock_guard lock(mu);
        faces[font] = face;
    }
    std::optional<std::uint16_t> find(std::uint16_t font) {
        std::lock_guard lock(mu);
        auto it = faces.find(font);
        if (it == faces.end()) return std::nullopt;
        return it->second;
    }
};

Registry& bold() {
    static Registry r;
    return r;
}
Registry& italic() {
    static Registry r;
    return r;
}

}  // namespace

void link_bold_face(std::uint16_t font, std::uint16_t bold_face) { bold().link(font, bold_face); }
void link_italic_face(std::uint16_t font, std::uint16_t italic_face) { italic().link(font, italic_face); }
std::optional<std::uint16_t> bold_face_of(std::uint16_t font) { return bold().find(font); }
std::optional<std::uint16_t> italic_face_of(std::uint16_t font) { return italic().find(font); }

}  // namespace gfx::font
