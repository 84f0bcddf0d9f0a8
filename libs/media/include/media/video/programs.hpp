#pragma once
// Locating the ffmpeg and ffprobe programs, once per process.

#include <filesystem>
#include <string_view>

#include "media/process.hpp"

namespace media::video {

// The env variable when set and non-empty; else the first PATH entry (then /opt/homebrew/bin,
// /usr/local/bin, /opt/local/bin, /usr/bin) holding the name as a regular file (also with ".exe");
// else the bare name.
std::filesystem::path locate_program(std::string_view file_name, std::string_view env_var);

// The resolved executables (resolved at first use, then kept for the life of the process).
const std::filesystem::path& ffmpeg_path();
const std::filesystem::path& ffprobe_path();

// New, empty commands for the two programs.
process::Command ffmpeg_command();
process::Command ffprobe_command();

}  // namespace media::video
