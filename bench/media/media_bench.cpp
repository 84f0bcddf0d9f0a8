// media_bench: run by hand. Compares, in one run:
//   YUV 4:2:0 to RGBA (BT.709 limited) at 1080p and 4K against libyuv,
//   AVIF still decoding (512 and 2048) against avifdec,
//   JPEG decoding of a 12-megapixel photo against djpeg.
// Test inputs are made with ffmpeg in the private scratch directory first.
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/cores.hpp"
#include "common/private_dir.hpp"
#include "bench/timing.hpp"
#include "media/image.hpp"
#include "media/process.hpp"
#include "media/video/avif.hpp"
#include "media/video/programs.hpp"
#include "media/video/yuv.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median_ms;
double time_ms(int runs, const std::function<void()>& f) { return median_ms(runs, f); }

// Reads through stream-buffer iterators, which take raw bytes and skip no white space. A file that
// cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes the command by value, since it changes its stdin: the null stdin keeps a child such as
// ffmpeg from waiting on or eating terminal input. False covers both a command that gave no
// result, reported with the runner's own error, and one that ended unsuccessfully, reported with
// the child's stderr.
bool run(media::process::Command c) {
    c.stdin_to(media::process::Stdio::Null);
    auto out = c.output();
    if (!out || !out->status.success()) {
        std::fprintf(stderr, "failed: %s %s\n", c.program().c_str(),
                     out ? media::process::lossy_trimmed(out->err).c_str() : out.error().message().c_str());
        return false;
    }
    return true;
}

// Both times are in ms, and a ratio below 1 means ours was faster: 5 ms against 10 ms prints 0.50.
// ref is the divisor, so callers that subtract a start-up time keep it above zero.
void row(const std::string& name, double ours, const std::string& ref_name, double ref) {
    std::printf("%-34s ours %9.2f ms   %-26s %9.2f ms   ours/ref %5.2f\n", name.c_str(), ours, ref_name.c_str(), ref,
                ours / ref);
}

// w and h must be even, because each chroma plane is taken as exactly w/2 by h/2. For 1920x1080
// that is 2,073,600 bytes of Y, 518,400 each of U and V, and 8,294,400 bytes of RGBA output.
void bench_yuv(std::uint32_t w, std::uint32_t h, const char* name) {
    // The fixed seed gives the same noise in every run of the program, so timings and the channel
    // difference are taken on equal input.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(w / 2) * (h / 2)), v(u.size());
    for (auto* p : {&y, &u, &v}) {
        for (auto& b : *p) b = std::uint8_t(rng());
    }
    media::video::yuv::YuvPlanes planes;
    planes.y = y;
    planes.u = u;
    planes.v = v;
    planes.y_stride = w;
    planes.uv_stride = w / 2;
    planes.width = w;
    planes.height = h;
    planes.layout = media::video::yuv::ChromaLayout::I420;
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4), single(out.size());
    const int runs = 15;
    // yuv_to_rgba returns a new picture each call; its reference writes a new buffer each call too
    // (allocated while the previous one is still held, as the assignment does), so that both pay
    // for fresh pages alike.
    double ours = time_ms(runs, [&] { out = media::video::yuv::yuv_to_rgba(planes); });
    // Converts all rows, 0 to h, into a buffer allocated beforehand, so no allocation is timed.
    // Its counterpart is lib below, which also reuses one buffer.
    double ours1 = time_ms(runs, [&] { media::video::yuv::yuv_rows_to_rgba(planes, 0, h, 1, 1, w, single); });
    std::vector<std::uint8_t> ref(out.size()), ref_fresh;
    // libyuv's ABGR (R,G,B,A in memory) is its ARGB writer with U and V swapped and the swapped
    // BT.709 limited-range constants.
    auto libyuv_into = [&](std::uint8_t* dst) {
        libyuv::I420ToARGBMatrix(y.data(), int(w), v.data(), int(w / 2), u.data(), int(w / 2), dst, int(w * 4),
                                 &libyuv::kYvuH709Constants, int(w), int(h));
    };
    double lib = time_ms(runs, [&] { libyuv_into(ref.data()); });
    // The zero fill of the new vector and the release of the buffer from the previous run both
    // fall inside the timed body.
    double lib_fresh = time_ms(runs, [&] {
        std::vector<std::uint8_t> fresh(out.size());
        libyuv_into(fresh.data());
        ref_fresh = std::move(fresh);
    });
    // Used only in the row's label; yuv_to_rgba is not handed this number.
    const unsigned threads = media::video::yuv::conversion_threads(std::uint64_t(w) * h, common::usable_cores());
    // The same two in turns, best of each: on a shared machine the steadier ratio.
    const auto [ours_turns, lib_turns] = bench::pair_ms(
        runs, [&] { media::video::yuv::yuv_rows_to_rgba(planes, 0, h, 1, 1, w, single); },
        [&] {
            libyuv::I420ToARGBMatrix(y.data(), int(w), v.data(), int(w / 2), u.data(), int(w / 2), ref.data(),
                                     int(w * 4), &libyuv::kYvuH709Constants, int(w), int(h));
        });
    // Compares the picture from yuv_to_rgba with libyuv's, byte by byte and alpha included. Bytes
    // 120 and 122 differ by 2; a result of 0 means identical pictures.
    int maxdiff = 0;
    for (std::size_t i = 0; i < out.size(); ++i) maxdiff = std::max(maxdiff, std::abs(int(out[i]) - int(ref[i])));
    row(fmt::format("yuv420->rgba {} (new buffer, {} thr)", name, threads), ours, "libyuv (new buffer, 1 thr)",
        lib_fresh);
    row(fmt::format("yuv420->rgba {} (1 thread)", name), ours1, "libyuv (1 thread)", lib);
    row(fmt::format("yuv420->rgba {} (1 thread, in turns)", name), ours_turns, "libyuv (best of each)", lib_turns);
    std::printf("    largest channel difference to libyuv: %d\n", maxdiff);
}

// A process's fixed cost: the same program on a tiny input.
double process_ms(int runs, const media::process::Command& c) {
    // The time spans the whole life of the process, from launch to collected output. Whether it is
    // the full cost or only the fixed part depends on the input named in c.
    return time_ms(runs, [&] { run(c); });
}

}  // namespace

int main(int argc, char** argv) {
    // An optional argument picks one part: "yuv", "avif" or "jpeg".
    const std::string only = argc > 1 ? argv[1] : "";
    // Without an argument each part runs; with one, only the part of exactly that name.
    auto wanted = [&](const char* part) { return only.empty() || only == part; };
    auto base = common::private_temp_dir();
    if (!base) {
        std::fprintf(stderr, "no private directory: %s\n", base.error().c_str());
        return 1;
    }
    const fs::path dir = *base / "media-bench";
    fs::create_directories(dir);
    const auto ffmpeg = media::video::ffmpeg_command();

    if (wanted("yuv")) {
        std::printf("== YUV 4:2:0 to RGBA\n");
        bench_yuv(1920, 1080, "1080p");
        bench_yuv(3840, 2160, "4K");
    }
    // The YUV part fills its planes in memory, so it can end here; only the other two need files
    // encoded by ffmpeg.
    if (!wanted("avif") && !wanted("jpeg")) return 0;

    std::printf("== making inputs with ffmpeg\n");
    const fs::path photo = dir / "photo-12mp.jpg";
    const fs::path tiny_jpg = dir / "tiny.jpg";
    const fs::path avif512 = dir / "still-512.avif", avif2048 = dir / "still-2048.avif", avif16 = dir / "tiny.avif";
    // Works on a copy of the ffmpeg command, so arguments do not pile up from one input to the
    // next. The codec options must stand between the input and the output path, because ffmpeg
    // applies options to the file that follows them. The one-frame limit ends a source that would
    // otherwise run on without end.
    auto make = [&](const std::string& size, const fs::path& out, std::vector<std::string> codec) {
        auto c = ffmpeg;
        c.args({"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                fmt::format("testsrc2=size={}:rate=1,noise=alls=12:allf=t", size), "-frames:v", "1"})
            .args(codec)
            .arg(out.string());
        return run(c);
    };
    const std::vector<std::string> aom = {"-c:v", "libaom-av1", "-cpu-used", "6", "-crf", "30", "-b:v", "0",
                                          "-pix_fmt", "yuv420p", "-still-picture", "1", "-f", "avif"};
    // The two 16x16 files are there for the start-up measurements. The chain stops at the first
    // input that fails.
    if (!make("4000x3000", photo, {"-q:v", "3"}) || !make("16x16", tiny_jpg, {"-q:v", "3"}) ||
        !make("512x512", avif512, aom) || !make("2048x2048", avif2048, aom) || !make("16x16", avif16, aom)) {
        return 1;
    }

    if (wanted("avif")) {
        std::printf(
            "== AVIF still decoding (ours: in-process to RGBA; avifdec: a process writing an uncompressed PNG)\n");
        const fs::path png_out = dir / "out.png";
        // PNG compression is set to 0 so that deflate work does not swell the decoder's time. Each
        // run overwrites the same output file.
        auto avifdec = [&](const fs::path& in, const char* jobs) {
            return media::process::Command("avifdec").args(
                {"-c", "dav1d", "-j", jobs, "--png-compress", "0", in.string(), png_out.string()});
        };
        // The larger picture has 16 times the pixels, so it gets fewer repeats.
        for (const auto& [file, name, runs] :
             {std::tuple{avif512, "512x512", 15}, std::tuple{avif2048, "2048x2048", 7}}) {
            // Read before the clock starts: our time holds no file access, while avifdec's
            // includes reading its input.
            const auto bytes = read_file(file);
            double ours = time_ms(runs, [&] {
                auto img = media::video::avif::decode_avif(bytes);
                if (!img) std::fprintf(stderr, "decode failed: %s\n", img.error().message().c_str());
            });
            for (const char* jobs : {"1", "all"}) {
                const double ref = process_ms(runs, avifdec(file, jobs));
                // Measured with the same job setting as ref, so that the cost of starting worker
                // threads is subtracted too.
                const double fixed = process_ms(runs, avifdec(avif16, jobs));
                row(fmt::format("avif {}", name), ours, fmt::format("avifdec -j {}", jobs), ref);
                // With ref 40 ms and fixed 5 ms the row shows 35 ms. If noise makes fixed the
                // larger, say 12.3 against 12.2, the floor of 0.01 keeps the ratio from dividing
                // by zero or turning negative.
                row(fmt::format("avif {}", name), ours, fmt::format("avifdec -j {} less start-up", jobs),
                    std::max(ref - fixed, 0.01));
            }
        }
    }
    if (wanted("jpeg")) {
        std::printf(
            "== JPEG decoding, 12 MP (ours: in-process to RGBA; djpeg: a process writing PPM to /dev/null)\n");
        {
            const auto bytes = read_file(photo);
            double ours = time_ms(7, [&] {
                auto img = media::image::decode_still(bytes);
                if (!img) std::fprintf(stderr, "decode failed: %s\n", img.error().message().c_str());
            });
            auto djpeg = [&](const fs::path& in) {
                return media::process::Command("djpeg").args({"-outfile", "/dev/null", in.string()});
            };
            const double ref = process_ms(7, djpeg(photo));
            // The tiny JPEG stands for djpeg's launch and exit, subtracted below in the same way
            // as for avifdec.
            const double fixed = process_ms(7, djpeg(tiny_jpg));
            row("jpeg 4000x3000", ours, "djpeg", ref);
            row("jpeg 4000x3000", ours, "djpeg less start-up", std::max(ref - fixed, 0.01));
        }
    }
    // With an error code, remove_all reports a failed clean-up there instead of throwing, so the
    // finished benchmark still exits with 0.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
