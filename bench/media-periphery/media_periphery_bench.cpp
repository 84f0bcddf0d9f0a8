// media_periphery_bench [MiB]: run by hand. Compares, in one run, reading every AV1 sample of a big
// MP4 and Matroska file (1024 MiB unless given) with VideoSource against
// `ffmpeg -i FILE -map 0:v -c copy -f null -`. The files are made with ffmpeg in the private scratch
// directory first (one short high-rate encode, looped by stream copy) and removed at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/private_dir.hpp"
#include "media/process.hpp"
#include "media/video/programs.hpp"
#include "media/video/source.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool ffmpeg(const std::vector<std::string>& args) {
    auto c = media::video::ffmpeg_command();
    c.args({"-hide_banner", "-loglevel", "error", "-y"}).args(args).stdin_to(media::process::Stdio::Null);
    auto out = c.output();
    if (!out || !out->status.success()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", out ? media::process::lossy_trimmed(out->err).c_str() : "spawn");
        return false;
    }
    return true;
}

double seconds_since(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    auto base = common::private_temp_dir();
    if (!base) {
        std::fprintf(stderr, "no private temp dir\n");
        return 1;
    }
    const fs::path dir = *base / "media-periphery-bench";
    fs::create_directories(dir);
    const fs::path unit = dir / "unit.mkv";
    // 640x360, near-lossless, so that the samples are large and the file grows quickly.
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "4", "-c:v", "libaom-av1", "-cpu-used",
                 "8", "-crf", "1", "-g", "60", "-pix_fmt", "yuv420p", unit.string()})) {
        return 1;
    }
    const std::uint64_t unit_size = fs::file_size(unit);
    const std::uint64_t loops = (mib << 20) / std::max<std::uint64_t>(unit_size, 1);
    fmt::print("unit file {:.1f} MiB, looped {} times\n", double(unit_size) / 1048576.0, loops + 1);
    for (const char* ext : {"mp4", "mkv"}) {
        const fs::path big = dir / fmt::format("big.{}", ext);
        if (!ffmpeg({"-stream_loop", std::to_string(loops), "-i", unit.string(), "-c", "copy", big.string()})) return 1;
        const double size_mib = double(fs::file_size(big)) / 1048576.0;

        auto a = Clock::now();
        auto src = media::video::VideoSource::open(big);
        if (!src) {
            std::fprintf(stderr, "open: %s\n", src.error().message().c_str());
            return 1;
        }
        std::uint64_t samples = 0, bytes = 0;
        for (;;) {
            auto s = src->next_sample();
            if (!s) {
                std::fprintf(stderr, "read: %s\n", s.error().message().c_str());
                return 1;
            }
            if (!*s) break;
            ++samples;
            bytes += (*s)->data.size();
        }
        const double ours = seconds_since(a);

        a = Clock::now();
        if (!ffmpeg({"-i", big.string(), "-map", "0:v", "-c", "copy", "-f", "null", "-"})) return 1;
        const double ref = seconds_since(a);
        fmt::print("{}: {:.0f} MiB, {} samples, {:.0f} MiB of sample data\n", ext, size_mib, samples,
                   double(bytes) / 1048576.0);
        fmt::print("  VideoSource {:.3f} s   ffmpeg -c copy -f null {:.3f} s   ratio {:.2f} (target <= 1)\n", ours, ref,
                   ours / ref);
        fs::remove(big);
    }
    fs::remove_all(dir);
    return 0;
}
