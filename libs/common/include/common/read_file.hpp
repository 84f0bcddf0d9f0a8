#pragma once
// A whole file read into memory, for the programs that take a file named on their command line.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace common {

// The bytes of the file at `path`. The error is the system's for the open or a read, and
// "is a directory" for a folder: a stream opens one and then reads nothing, or throws out of the
// program from the read.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace common
