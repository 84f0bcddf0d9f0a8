#include "media/video/programs.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace media::video {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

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

}  // namespace media::video
