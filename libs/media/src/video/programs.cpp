#include "media/video/programs.hpp"

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/cores.hpp"

namespace media::video {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

constexpr std::uint64_t kMiB = 1u << 20;
// ffmpeg's threads grow with the cores, and each holds its own frames and buffers: decoding a
// 720p H.264 or a 4K HEVC clip takes about 0.45 GB of data with 3 cores and 2.6-3.0 GB with 15.
// A child that reaches its bound may hang rather than exit (its deadline then ends it), so the
// bound leaves room well past that.
constexpr std::uint64_t kChildBase = 1024 * kMiB;
constexpr std::uint64_t kChildPerCore = 256 * kMiB;
constexpr std::uint64_t kDecodedFrames = 48;
// Two RGBA frames of the largest picture ffmpeg accepts (about 16384 by 16384).
constexpr std::uint64_t kProbeFrames = 2 * (std::uint64_t{16384} * 16384 * 4);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t program_memory() { return kChildBase + kChildPerCore * common::usable_cores(); }

}  // namespace

fs::path locate_program(std::string_view file_name, std::string_view env_var) {
    std::string var(env_var);
    if (const char* v = std::getenv(var.c_str()); v && *v) return fs::path(v);

    std::vector<fs::path> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        for (;;) {
            auto colon = rest.find(':');
            dirs.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", "/usr/bin"}) dirs.emplace_back(d);

    for (const auto& dir : dirs) {
        fs::path candidate = dir / fs::path(file_name);
        if (is_file(candidate)) return candidate;
        fs::path with_exe = candidate;
        with_exe.replace_extension("exe");
        if (is_file(with_exe)) return candidate;
    }
    return fs::path(file_name);
}

const fs::path& ffmpeg_path() {
    static const fs::path p = locate_program("ffmpeg", "FFMPEG");
    return p;
}

const fs::path& ffprobe_path() {
    static const fs::path p = locate_program("ffprobe", "FFPROBE");
    return p;
}

process::Command ffmpeg_command() { return process::Command(ffmpeg_path()); }
process::Command ffprobe_command() { return process::Command(ffprobe_path()); }

std::uint64_t decode_memory_limit(std::uint64_t frame_bytes) {
    const std::uint64_t frames = frame_bytes > std::numeric_limits<std::uint64_t>::max() / kDecodedFrames
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : frame_bytes * kDecodedFrames;
    return saturating_add(program_memory(), frames);
}

std::uint64_t probe_memory_limit() { return program_memory() + kProbeFrames; }

}  // namespace media::video
