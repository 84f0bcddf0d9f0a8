#pragma once
// Fallback faces for characters that the chosen font lacks: faces found by fc-match, then
// candidate files, plus faces the application registers; at most 8, loaded for good. Faces are
// rasterised by our own outline raster, sized by height.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gfx/font/font.hpp"

namespace common {
class Clock;
}

namespace gfx::font::fallback {

inline constexpr std::size_t kMaxFaces = 8;
inline constexpr std::size_t kMaxCached = 4096;
inline constexpr std::size_t kMaxFcOutput = 4096;

struct FallbackFace {
    std::string name;
    const PrimaryFont* face = nullptr;  // lives as long as the store
};

// The candidate files after GFX_FALLBACK_FONT.
std::vector<std::string> system_candidates();

class Store {
public:
    // Candidates: GFX_FALLBACK_FONT (when set and valid UTF-8), then the system candidates.
    Store();
    Store(std::vector<std::string> candidates, std::shared_ptr<common::Clock> clock);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const PrimaryFont* font_for(char32_t c);
    std::expected<void, std::string> register_font(std::vector<std::uint8_t> bytes);
    std::size_t face_count();
    // fc-match runs so far (tests).
    std::size_t fc_runs();

private:
    struct Entry {
        bool found;
        std::uint32_t index;
    };
    std::optional<std::uint32_t> load_file(const std::string& path);
    std::optional<std::string> run_fc_match(char32_t c);
    void remember(char32_t c, Entry e);

    std::mutex mu_;
    std::shared_ptr<common::Clock> clock_;
    std::vector<FallbackFace> faces_;
    std::vector<std::unique_ptr<PrimaryFont>> owned_;
    std::vector<std::string> candidates_;
    std::size_t next_candidate_ = 0;
    std::unordered_map<char32_t, Entry> cache_;
    std::size_t fc_runs_ = 0;
};

// The process-wide store, created on first use.
Store& store();
const PrimaryFont* font_for(char32_t c);
std::expected<void, std::string> register_font(std::vector<std::uint8_t> bytes);
GlyphBitmap rasterize(const PrimaryFont& face, char32_t c, float height_size);

}  // namespace gfx::font::fallback
