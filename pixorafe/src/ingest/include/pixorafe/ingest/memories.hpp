#pragma once
// Memories: runs of pictures taken close together (events, or trips far from home) and pictures
// of the same calendar day in different years, computed from the items' own local times.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pixorafe/sync/replica/replica.hpp"
#include "sqlite-migrate/sqlite.hpp"

namespace pixorafe::ingest::memories {

struct MemoryItem {
    std::string id;
    std::int64_t taken_at = 0;
    std::int32_t tz_offset_min = 0;
    std::optional<double> lat;
    std::optional<double> lon;
};

enum class MemoryKind : std::uint8_t { Trip = 0, Event = 1, OnThisDay = 2 };

struct Memory {
    std::string title;
    std::vector<std::string> item_ids;
    std::int64_t start_day = 0;
    std::int64_t end_day = 0;
    MemoryKind kind = MemoryKind::Event;
    bool operator==(const Memory&) const = default;
};

// Items further apart than this start a new run.
inline constexpr std::int64_t RUN_GAP_SECONDS = 129600;
// A run whose centre lies further than this from home is a trip.
inline constexpr double TRIP_KM = 100.0;

std::expected<std::vector<Memory>, sqlite_migrate::SqliteFailure> load_memories(sync::replica::Replica& replica);
std::vector<Memory> build_memories(const std::vector<MemoryItem>& items);
// The same, moving the ids out of `items` instead of copying them.
std::vector<Memory> build_memories(std::vector<MemoryItem>&& items);
std::vector<std::int32_t> item_years(const std::vector<const MemoryItem*>& items);
// The 0.1° grid cell of a coordinate (saturating; NaN gives 0) and home, the fullest cell's centre.
std::int64_t grid_cell(double degrees);
std::optional<std::pair<double, double>> home_of(const std::vector<MemoryItem>& items);
std::vector<std::int32_t> item_years(const std::vector<MemoryItem>& items);

}  // namespace pixorafe::ingest::memories
