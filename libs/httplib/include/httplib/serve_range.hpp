#pragma once
// Sends one file on the connection, honouring a single "bytes=" range.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "httplib/connection.hpp"
#include "httplib/request.hpp"

namespace httplib::serve::range {

// The byte range chosen for a file of `length` bytes from the request's first "range"
// header: nothing for the whole file (200), `unsatisfiable` for 416.
struct RangeChoice {
    enum class Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive; meaningful for Partial
};
RangeChoice choose_range(const Request& req, std::uint64_t length);

using Progress = std::function<void(std::uint64_t offset)>;

// Writes the answer straight onto the connection. True when an answer was written or
// attempted; false when nothing was written (metadata, open or seek failure), so the
// caller can still answer.
bool serve_file_with_range(Connection& conn, const Request& req, const std::filesystem::path& path,
                           std::string_view content_type, std::optional<std::uint64_t> cache_max_age,
                           const Progress& progress = {});

}  // namespace httplib::serve::range
