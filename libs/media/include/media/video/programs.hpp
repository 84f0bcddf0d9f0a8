#pragma once
// Locating the ffmpeg and ffprobe programs, once per process.

#include <cstdint>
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

// Memory bounds (process::Command::memory_limit) of the children that read outside files. A small
// file can make ffmpeg hold far more than its pictures need (it inflates and keeps every compressed
// text of a PNG: 1.6 MB of file, 1.6 GB of memory), and the import runs several at once. Measured
// with ffmpeg 5.1 as RLIMIT_DATA counts it: the program takes about 300 MiB and about 25 MiB more
// for each usable core (its decoding, filter and scaling threads grow with the cores, and each
// stack counts in full); decoding an 8K video adds up to about 23 of its frames (AV1, whose
// decoder runs half again as many threads as cores), an 8K HEVC or H.264 video about 17, a
// picture 3. The bounds leave at least twice that.
// For a decoder of frames of `frame_bytes` (width x height x 4 of the stream as stored).
std::uint64_t decode_memory_limit(std::uint64_t frame_bytes);
// For a probe, which decodes at most the first frame of the largest picture ffmpeg reads.
std::uint64_t probe_memory_limit();

}  // namespace media::video
