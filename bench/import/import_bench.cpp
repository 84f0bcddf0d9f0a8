// bench_import [--photos N] [--width W --height H] [--parallel P] [--sequential K] [--speed-photos S]
//              [--speed-only] [--speed-setting "ENCODER ARGS..."]... [--keep DIR] [--mixed]
//
// Generates N photos (JPEG with EXIF, default 50 of 4000x3000), first compares the AVIF encoders' speed
// settings on the first S of them (default 4, one of each kind of scene; 0 skips), then imports them into a fresh library with
// the stage clock running, and runs the same AVIF encodes (thumbnail, preview and full size, fed the
// same renditions over ffmpeg's standard input) directly, with the same concurrency, in the same run.
// The difference of the two wall times is what the import adds around its encodes.
// With --sequential K the first K photos are also imported one picture and one encode at a time, which
// gives an undisturbed per-stage split.
// With --mixed the N photos come in sizes from 0.03 to 12 MP and are imported in one go (no speed
// table, no reference): the wall time against the CPU seconds over the cores this process may use
// (run it under taskset for 4 or 8), the cores busy on average, and the peak memory of the import.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/cores.hpp"
#include "common/private_dir.hpp"
#include "media/process.hpp"
#include "media/video/avif.hpp"
#include "media/video/encode.hpp"
#include "media/video/programs.hpp"
#include "pixorafe/ingest/exif.hpp"
#include "pixorafe/ingest/import.hpp"
#include "pixorafe/ingest/thumbs.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixoraserver_repo/blobs.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
namespace ingest = pixorafe::ingest;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds (user and system) of this process and of its finished children so far. On a machine
// shared with other work, CPU time moves far less than wall time.
struct Cpu {
    double self = 0, children = 0;
};
// The readings are running totals, so callers take one before and one after a piece of work and
// subtract. A child process counts only once it has ended and been waited for, so the second
// reading must come after the encodes are finished.
Cpu cpu_now() {
    auto secs = [](const rusage& r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    rusage self{}, kids{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &kids);
    return {secs(self), secs(kids)};
}

// A file that cannot be opened reads as an empty vector, not as an error.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// put16 and put32 write the low byte first, which is the byte order that the "II" mark at the head
// of exif_block announces.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A little-endian EXIF block: Make, Model, Orientation 1 and DateTimeOriginal.
Bytes exif_block(int n) {
    // Always 19 characters, which with the closing zero makes the count of 20 written for
    // DateTimeOriginal below. n = 12 gives "2023:05:13 12:12:00". The hour stays within 10 to 19,
    // and the times repeat only after 420 photos (the least common multiple of 28, 10 and 60).
    std::string when = fmt::format("2023:05:{:02} 1{}:{:02}:00", 1 + n % 28, n % 10, n % 60);
    std::string make = "Acme", model = "Acme X1";
    // The 8-byte TIFF header: byte order, the number 42, and the offset of the first directory,
    // which follows at once. All offsets in the block count from this first byte, not from the
    // start of the JPEG.
    Bytes t = {'I', 'I', 42, 0};
    put32(t, 8);
    // IFD0: Make, Model, Orientation, ExifIFD pointer; data after it.
    const std::uint32_t ifd0 = 8, ifd0_size = 2 + 4 * 12 + 4;
    // With ifd0_size = 54 the offsets come to make_at = 62, model_at = 68 and exif_at = 76. The 6
    // and the 8 are the stored lengths of the two strings with their zeros, so another make or
    // model text needs these numbers and the counts in the entries changed with it.
    const std::uint32_t make_at = ifd0 + ifd0_size, model_at = make_at + 6;
    const std::uint32_t exif_at = model_at + 8;
    put16(t, 4);
    // Each directory entry is 12 bytes: tag, type, count, then a value or an offset. The entries
    // stand in ascending order of tag, as TIFF requires.
    put16(t, 0x010F), put16(t, 2), put32(t, 5), put32(t, make_at);
    put16(t, 0x0110), put16(t, 2), put32(t, 8), put32(t, model_at);
    // A single 16-bit value fits into the entry itself, so there is no offset here. Written as 32
    // bits in little-endian order, the 1 lands in the first two bytes of the field, where a reader
    // looks for it.
    put16(t, 0x0112), put16(t, 3), put32(t, 1), put32(t, 1);
    put16(t, 0x8769), put16(t, 4), put32(t, 1), put32(t, exif_at);
    // A next-directory offset of zero ends the chain.
    put32(t, 0);
    t.insert(t.end(), make.begin(), make.end());
    // One zero ends the string, the other pads its 5 bytes to 6, so that Model starts at the even
    // offset 68.
    t.push_back(0);
    t.push_back(0);
    t.insert(t.end(), model.begin(), model.end());
    t.push_back(0);
    put16(t, 1);
    // The date text follows the one-entry directory: 76 + 2 + 12 + 4 = 94. The finished block is
    // 114 bytes long.
    put16(t, 0x9003), put16(t, 2), put32(t, 20), put32(t, exif_at + 2 + 12 + 4);
    put32(t, 0);
    t.insert(t.end(), when.begin(), when.end());
    t.push_back(0);
    return t;
}

Bytes with_exif(const Bytes& jpeg, const Bytes& tiff) {
    // The segment length counts its own two bytes and the 6-byte "Exif" header besides the TIFF
    // data, and is big-endian whatever the order inside the block: 114 + 8 = 122 is stored as 00
    // 7A. The field has 16 bits, so the TIFF data may have at most 65,527.
    Bytes seg = {0xFF, 0xE1, static_cast<std::uint8_t>((tiff.size() + 8) >> 8), static_cast<std::uint8_t>(tiff.size() + 8)};
    const char hdr[] = {'E', 'x', 'i', 'f', 0, 0};
    seg.insert(seg.end(), hdr, hdr + 6);
    seg.insert(seg.end(), tiff.begin(), tiff.end());
    Bytes out;
    out.reserve(jpeg.size() + seg.size());
    // The first two bytes are the JPEG's start marker, which must stay in front; the EXIF segment
    // goes right behind it and the rest of the file follows unchanged. The input must hold at
    // least these two bytes.
    out.push_back(jpeg[0]);
    out.push_back(jpeg[1]);
    out.insert(out.end(), seg.begin(), seg.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// Photo-like test pictures: fractal noise (the 1/f spectrum of natural scenes), hard edges, fine
// texture and sensor grain, in four kinds so that an encoder meets flat sky, foliage, fine
// gradients and man-made edges.
std::uint32_t mix(std::uint32_t a) {
    // Shifts with XOR and multiplications by odd constants can each be undone, so different inputs
    // always give different outputs. Zero maps to zero. The arithmetic is unsigned, so its
    // overflow wraps by definition.
    a ^= a >> 16;
    a *= 0x7feb352dU;
    a ^= a >> 15;
    a *= 0x846ca68bU;
    a ^= a >> 16;
    return a;
}
// Gives a grid point its fixed pseudo-random value. Only the top 24 bits of the hash are kept,
// which a float holds exactly; divided by 2^24 they lie in [0, 1) and can never round up to 1.
float lattice(std::int32_t x, std::int32_t y, std::uint32_t seed) {
    return static_cast<float>(mix(static_cast<std::uint32_t>(x) * 0x9E3779B1U ^ mix(static_cast<std::uint32_t>(y) + seed)) >> 8) /
           16777216.0f;
}
// Blends the values at the four corners of the grid cell around the point. The same point and seed
// give the same result, so threads can work out neighbouring pixels without sharing any state.
float value_noise(float x, float y, std::uint32_t seed) {
    const float fx = std::floor(x), fy = std::floor(y);
    const auto ix = static_cast<std::int32_t>(fx), iy = static_cast<std::int32_t>(fy);
    float tx = x - fx, ty = y - fy;
    // The curve 3t^2 - 2t^3 runs from 0 to 1 with no slope at either end, so neighbouring cells
    // meet without a visible crease; t = 0.25 becomes 0.15625. Plain linear weights would show the
    // grid.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const float a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    const float c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}
// Octaves from `scale` pixels down to about two pixels; 0..1.
float fbm(float x, float y, float scale, std::uint32_t seed, float gain = 0.5f) {
    float sum = 0, amp = 1, norm = 0;
    // Each round halves the feature size, scales the weight by gain and takes the next seed, so
    // that the layers do not repeat one another. A scale of 16 gives layers of 16, 8, 4 and 2
    // pixels with weights 1, 0.5, 0.25 and 0.125.
    for (float s = scale; s >= 2.0f; s *= 0.5f, amp *= gain, ++seed) {
        sum += amp * value_noise(x / s, y / s, seed * 7919U);
        norm += amp;
    }
    // Dividing by the sum of the weights keeps the result within 0 to 1 for any number of layers.
    // A scale below 2, as w / 8 gives for pictures under 16 pixels wide, runs no layer and yields
    // the middle value.
    return norm > 0 ? sum / norm : 0.5f;
}

// Works out every pixel from its position, the kind and the seed, in horizontal bands on up to
// four threads, and returns packed RGB of 3 bytes per pixel. Any kind other than 0, 1 or 2 gives
// the city.
Bytes make_scene(int kind, std::uint32_t seed, unsigned w, unsigned h) {
    Bytes rgb(std::size_t{w} * h * 3);
    auto clamp8 = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); };
    auto rows = [&](unsigned y0, unsigned y1) {
        // The grain runs on from pixel to pixel, so each band starts a sequence of its own from
        // its first row. This keeps the threads independent, but it also makes the grain depend on
        // the number of bands: machines with different thread counts produce slightly different
        // pictures for one seed.
        std::uint32_t grain_state = mix(seed * 977U + y0);
        for (unsigned y = y0; y < y1; ++y) {
            for (unsigned x = 0; x < w; ++x) {
                const float fx = static_cast<float>(x), fy = static_cast<float>(y);
                float r = 0, g = 0, b = 0;
                switch (kind) {
                    case 0: {  // landscape: sky with clouds over hills with grass
                        // The noise is taken at y = 0, so the horizon depends on the column alone
                        // and forms one line of hills between 45% and 65% of the height.
                        const float horizon = h * (0.45f + 0.2f * fbm(fx, 0, w / 3.0f, seed + 11));
                        if (fy < horizon) {
                            // Noise below 0.45 leaves clear sky, and only what exceeds it becomes
                            // cloud: 0.65 gives (0.65 - 0.45) * 2.5 = 0.5, which adds 80 to red,
                            // 55 to green and 15 to blue.
                            const float t = fy / horizon, cloud = std::max(0.0f, fbm(fx, fy, w / 5.0f, seed + 3) - 0.45f) * 2.5f;
                            r = 90 + 80 * t + 160 * cloud, g = 140 + 60 * t + 110 * cloud, b = 220 + 20 * t + 30 * cloud;
                        } else {
                            const float n = fbm(fx, fy, w / 8.0f, seed + 5), fine = fbm(fx, fy, 16.0f, seed + 9);
                            r = 40 + 90 * n + 70 * fine, g = 70 + 110 * n + 60 * fine, b = 20 + 40 * n + 30 * fine;
                        }
                        break;
                    }
                    case 1: {  // foliage: leaf-like blobs with sharp edges over dark depth
                        // A gain of 0.6 instead of 0.5 gives the fine layers more weight, which
                        // roughens the outline where the threshold of 0.5 below cuts leaf from
                        // shadow.
                        const float leaf = fbm(fx, fy, 120.0f, seed + 21, 0.6f);
                        const float vein = fbm(fx, fy, 12.0f, seed + 23);
                        if (leaf > 0.5f) {
                            const float light = fbm(fx, fy, 400.0f, seed + 25);
                            r = 30 + 80 * light + 40 * vein, g = 90 + 130 * light + 50 * vein, b = 20 + 40 * light;
                        } else {
                            r = 15 + 40 * vein, g = 25 + 50 * vein, b = 10 + 30 * vein;
                        }
                        break;
                    }
                    case 2: {  // portrait-like: smooth skin-tone gradients, soft blurred background
                        const float cx = w * (0.4f + 0.2f * lattice(1, 2, seed)), cy = h * 0.5f;
                        // The distance from the centre of an ellipse in units of its radii: below
                        // 1 is the face, which reaches 0.22 of the width and 0.38 of the height
                        // from its centre. The shade falls from 1 in the middle to 0.5 at the
                        // edge.
                        const float d = std::hypot((fx - cx) / (0.22f * w), (fy - cy) / (0.38f * h));
                        const float soft = fbm(fx, fy, w / 3.0f, seed + 31), skin = fbm(fx, fy, 6.0f, seed + 33);
                        if (d < 1.0f) {
                            const float shade = 1.0f - 0.5f * d * d;
                            r = (200 + 20 * skin) * shade, g = (150 + 15 * skin) * shade, b = (120 + 10 * skin) * shade;
                        } else {
                            r = 60 + 120 * soft, g = 70 + 100 * soft, b = 90 + 110 * soft;
                        }
                        break;
                    }
                    default: {  // city: facades of windows with hard edges, lit unevenly, fine texture
                        // The column width is 60 to 259 pixels and is chosen anew for each
                        // 300-pixel stretch of the picture, so the facades differ. Within a cell,
                        // the left quarter and the top 31 of 90 rows are wall, and one cell in
                        // five along each row or column of cells has no window.
                        const unsigned bw = 60 + mix(seed + x / 300) % 200;
                        const bool window = (x % bw) > bw / 4 && (y % 90) > 30 && ((x / bw + y / 90 + seed) % 5) != 0;
                        const float wall = fbm(fx, fy, 300.0f, seed + 41), tex = fbm(fx, fy, 4.0f, seed + 43);
                        if (window) {
                            // Looked up by cell, not by pixel, so the whole window has one
                            // brightness and keeps its hard edges.
                            const float lit = lattice(static_cast<std::int32_t>(x / bw), static_cast<std::int32_t>(y / 90), seed);
                            r = 30 + 200 * lit, g = 40 + 180 * lit, b = 60 + 120 * lit;
                        } else {
                            r = 120 + 80 * wall + 40 * tex, g = 110 + 70 * wall + 40 * tex, b = 100 + 60 * wall + 40 * tex;
                        }
                        break;
                    }
                }
                // Grain: a little luminance noise, as a camera sensor leaves it.
                grain_state = mix(grain_state + 0x9E3779B9U);
                // The sum of two bytes less 255 lies within -255 to 255 with small values the
                // likeliest; divided by 32 it is a shift of at most about 8 levels. The same shift
                // goes to all three channels, so it changes brightness and not hue, until a
                // channel is clamped.
                const float grain = (static_cast<float>(grain_state & 0xFF) + static_cast<float>((grain_state >> 8) & 0xFF) - 255.0f) / 32.0f;
                std::uint8_t* p = rgb.data() + (std::size_t{y} * w + x) * 3;
                p[0] = clamp8(r + grain), p[1] = clamp8(g + grain), p[2] = clamp8(b + grain);
            }
        }
    };
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
    const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    // Each band ends where the next begins, so no row is missed or done twice even if the height
    // does not divide evenly: 3000 rows on 4 threads split at 750, 1500 and 2250. The bands write
    // separate parts of rgb and need no lock.
    for (unsigned k = 0; k < threads; ++k) pool.emplace_back(rows, h * k / threads, h * (k + 1) / threads);
    for (auto& t : pool) t.join();
    return rgb;
}

struct Options {
    int photos = 50;
    unsigned width = 4000, height = 3000;
    unsigned parallel = ingest::default_parallel_pictures();
    int sequential = 0;
    int speed_photos = 4;
    bool speed_only = false;
    std::vector<std::string> speed_settings;  // labels to measure beside the default; empty: all
    // Empty means a working directory under the private temporary one, removed at the end of a
    // successful run. A directory given here is left in place with all its photos and libraries.
    fs::path keep;
    bool mixed = false;
};


// Peak resident memory of this process in MB since the last reset_peak_rss().
double peak_rss_mb() {
    // The kernel reports VmHWM in kB, hence the division by 1024. If the line is not found the
    // result is 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}
// Writing 5 to clear_refs makes Linux set the peak back to the present resident size. Without it
// the peak would still include the memory used to generate the photos.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The stage times are sums over all threads, so together they can exceed the wall time printed
// above them. The lower bounds on the two divisors only prevent a division by zero.
void print_stages(const char* label, const ingest::StageTimes& t, double wall, int photos) {
    const double n = std::max<double>(photos, 1);
    fmt::print("{}: wall {:.1f} s = {:.2f} s/photo\n", label, wall, wall / n);
    fmt::print("  per photo, summed over threads: hash {:.3f}  load {:.3f}  decode {:.3f}  resize {:.3f}  "
               "encodes {:.2f}  store {:.3f}\n",
               t.hash / n, t.load / n, t.decode / n, t.resize / n, t.encode / n, t.store / n);
    const double own = t.hash + t.load + t.decode + t.resize + t.store;
    fmt::print("  the import's own stages (all but the encodes): {:.1f}% of its stage time\n",
               100.0 * own / std::max(own + t.encode, 1e-9));
}

// The three renditions of a photo as the import makes them.
struct Renditions {
    ingest::thumbs::RgbaImage full, preview, thumb;
};

// Decodes the JPEG through the import's own functions, so that the reference gets the same pixels.
// Preview and thumbnail are both scaled from the full picture, not one from the other. A picture
// that cannot be decoded throws and ends the run.
Renditions renditions_of(const Bytes& jpeg) {
    auto frame = ingest::thumbs::video_frame(ingest::thumbs::PictureRef::archive_entry("bench"), jpeg);
    if (!frame) throw std::runtime_error(frame.error().message());
    Renditions r;
    r.full = std::move(*frame);
    r.preview = *ingest::thumbs::fit_within(r.full, ingest::thumbs::PREVIEW_EDGE);
    r.thumb = *ingest::thumbs::fit_within(r.full, ingest::thumbs::THUMB_EDGE);
    return r;
}

// The format is private to this program: width and height as 4 bytes each in the machine's own
// order, then the RGBA pixels. load_raw must read the fields in the same order, since it sizes the
// pixel buffer from the first two. A 4000 x 3000 picture takes 48,000,008 bytes.
void save_raw(const fs::path& p, const ingest::thumbs::RgbaImage& img) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&img.width), 4);
    out.write(reinterpret_cast<const char*>(&img.height), 4);
    out.write(reinterpret_cast<const char*>(img.pixels.data()), static_cast<std::streamsize>(img.pixels.size()));
}
ingest::thumbs::RgbaImage load_raw(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    ingest::thumbs::RgbaImage img;
    in.read(reinterpret_cast<char*>(&img.width), 4);
    in.read(reinterpret_cast<char*>(&img.height), 4);
    img.pixels.resize(std::size_t{img.width} * img.height * 4);
    in.read(reinterpret_cast<char*>(img.pixels.data()), static_cast<std::streamsize>(img.pixels.size()));
    return img;
}

// The reference: the same three encodes per photo, through the same ffmpeg command line, `parallel`
// photos at a time with the three encodes of a photo at once, inputs already in memory.
double run_reference(const fs::path& raw_dir, int first, int photos, unsigned parallel, bool concurrent,
                     const fs::path& out_dir) {
    // The workers share this counter and each takes the next photo when it is done with its last,
    // so a slow photo does not hold up the others.
    std::atomic<int> next{first};
    // From here on photos is the end index and no longer a count: first = 8 with 4 photos covers 8
    // to 11.
    photos += first;
    std::atomic<int> failures{0};
    auto encode = [&](const ingest::thumbs::RgbaImage& img, std::uint32_t crf, const fs::path& out) {
        // A failed encode is counted and the run goes on; the total is reported on stderr at the
        // end. The output is deleted at once, as only the time is wanted.
        if (!media::video::encode_avif_still(img, crf, out)) failures++;
        std::error_code ec;
        fs::remove(out, ec);
    };
    // Load each photo's renditions before the clock of its encodes starts.
    std::mutex mu;
    double encode_wall_sum = 0;
    auto worker = [&] {
        for (;;) {
            int i = next++;
            if (i >= photos) return;
            auto full = load_raw(raw_dir / fmt::format("{}-full.rgba", i));
            auto preview = load_raw(raw_dir / fmt::format("{}-preview.rgba", i));
            auto thumb = load_raw(raw_dir / fmt::format("{}-thumb.rgba", i));
            auto t = Clock::now();
            auto base = out_dir / fmt::format("ref-{}", i);
            if (concurrent) {
                // Two helper threads take the larger encodes while the worker itself does the
                // thumbnail. Both must be joined before the next round, because they refer to this
                // photo's buffers.
                std::thread a([&] { encode(full, ingest::thumbs::FULL_CRF, base.string() + "-full.avif"); });
                std::thread b([&] { encode(preview, ingest::thumbs::PREVIEW_CRF, base.string() + "-preview.avif"); });
                encode(thumb, ingest::thumbs::THUMB_CRF, base.string() + "-thumb.avif");
                b.join();
                a.join();
            } else {
                encode(full, ingest::thumbs::FULL_CRF, base.string() + "-full.avif");
                encode(preview, ingest::thumbs::PREVIEW_CRF, base.string() + "-preview.avif");
                encode(thumb, ingest::thumbs::THUMB_CRF, base.string() + "-thumb.avif");
            }
            std::lock_guard lock(mu);
            encode_wall_sum += since(t);
        }
    };
    auto t = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < parallel; ++k) threads.emplace_back(worker);
    for (auto& th : threads) th.join();
    double wall = since(t);
    if (failures) fmt::print(stderr, "reference: {} encodes failed\n", failures.load());
    (void)encode_wall_sum;
    return wall;
}

// Mean SSIM of the BT.709 luma of two pictures of one size over 8x8 windows at a step of 4 (the
// windows and constants of ffmpeg's ssim filter).
double ssim_luma(const ingest::thumbs::RgbaImage& a, const ingest::thumbs::RgbaImage& b) {
    const unsigned w = a.width, h = a.height;
    // Pictures of different size, or too small for a single window, score 0, the same as a picture
    // that failed to decode in run_setting.
    if (b.width != w || b.height != h || w < 8 || h < 8) return 0;
    const unsigned bw = w / 4, bh = h / 4;
    struct Sums {
        double s1 = 0, s2 = 0, ss = 0, s12 = 0;
    };
    // Sums are kept per 4 x 4 block, and each window is then put together from 2 x 2 blocks. The
    // windows overlap, but every pixel is read only once. Up to 3 columns and rows left over at
    // the right and bottom edges are ignored.
    std::vector<Sums> blocks(std::size_t{bw} * bh);
    auto luma = [](const std::uint8_t* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; };
    for (unsigned y = 0; y < bh * 4; ++y) {
        for (unsigned x = 0; x < bw * 4; ++x) {
            const std::size_t at = (std::size_t{y} * w + x) * 4;
            const double p = luma(&a.pixels[at]), q = luma(&b.pixels[at]);
            Sums& s = blocks[std::size_t{y / 4} * bw + x / 4];
            s.s1 += p, s.s2 += q, s.ss += p * p + q * q, s.s12 += p * q;
        }
    }
    // The formula below works on sums over 64 pixels instead of means, so the usual constants are
    // scaled up to match. Using them without the factors would make them far too small to steady
    // the result in flat areas.
    const double c1 = .01 * .01 * 255 * 255 * 64 * 64, c2 = .03 * .03 * 255 * 255 * 64 * 63;
    double total = 0;
    std::size_t count = 0;
    for (unsigned by = 0; by + 1 < bh; ++by) {
        for (unsigned bx = 0; bx + 1 < bw; ++bx) {
            Sums s;
            for (unsigned dy = 0; dy < 2; ++dy) {
                for (unsigned dx = 0; dx < 2; ++dx) {
                    const Sums& t = blocks[std::size_t{by + dy} * bw + bx + dx];
                    s.s1 += t.s1, s.s2 += t.s2, s.ss += t.ss, s.s12 += t.s12;
                }
            }
            // With sums s1 and s2 over 64 pixels, 64 * ss - s1^2 - s2^2 is 64^2 times the two
            // variances added together, and covar is scaled alike, so the factor cancels in the
            // quotient. Two identical windows give exactly equal numerator and denominator, hence
            // 1.
            const double vars = s.ss * 64 - s.s1 * s.s1 - s.s2 * s.s2, covar = s.s12 * 64 - s.s1 * s.s2;
            total += (2 * s.s1 * s.s2 + c1) * (2 * covar + c2) / ((s.s1 * s.s1 + s.s2 * s.s2 + c1) * (vars + c2));
            ++count;
        }
    }
    return count ? total / count : 0;
}

// One speed setting of an AVIF encoder: its arguments in place of the sink's own.
struct Setting {
    std::string encoder;
    std::vector<std::string> args;
    // Besides being printed, this is the text that --speed-setting must match exactly, encoder
    // name included, such as "libsvtav1 -preset 8".
    std::string label() const {
        std::string s = encoder;
        if (args.empty()) return s + " (encoder default)";
        for (const auto& a : args) s += " " + a;
        return s;
    }
};

struct SettingResult {
    double cpu = 0, wall = 0;                      // per photo
    std::vector<std::array<std::uint64_t, 3>> bytes;  // per picture: full, preview, thumb
    std::vector<std::array<double, 3>> ssim;
    bool failed = false;
};

constexpr const char* kRendition[3] = {"full", "preview", "thumb"};
// In the order of make_scene's kinds; photo i is generated with kind i % 4, so the same remainder
// finds its name.
constexpr const char* kSceneName[4] = {"landscape", "foliage", "portrait", "city"};

// Encodes the renditions of `count` pictures the way the import does (`parallel` pictures at once,
// a picture's three encodes at once) with one setting; CPU time is that of the encoder processes.
SettingResult run_setting(const Setting& s, const fs::path& raw_dir, int count, unsigned parallel,
                          const fs::path& out_dir) {
    SettingResult r;
    r.bytes.resize(static_cast<std::size_t>(count));
    r.ssim.resize(static_cast<std::size_t>(count));
    std::vector<std::array<ingest::thumbs::RgbaImage, 3>> inputs(static_cast<std::size_t>(count));
    // All inputs are loaded before the clocks start, so reading files does not count towards the
    // setting. They stay in memory together: four photos of 4000 x 3000 need 192 MB for the full
    // size alone.
    for (int i = 0; i < count; ++i) {
        inputs[i][0] = load_raw(raw_dir / fmt::format("{}-full.rgba", i));
        inputs[i][1] = load_raw(raw_dir / fmt::format("{}-preview.rgba", i));
        inputs[i][2] = load_raw(raw_dir / fmt::format("{}-thumb.rgba", i));
    }
    const std::uint32_t crfs[3] = {ingest::thumbs::FULL_CRF, ingest::thumbs::PREVIEW_CRF, ingest::thumbs::THUMB_CRF};
    auto out_of = [&](int i, int k) { return out_dir / fmt::format("speed-{}-{}.avif", i, kRendition[k]); };
    std::atomic<bool> failed{false};
    auto encode = [&](int i, int k) {
        const auto& img = inputs[i][k];
        auto sink = media::video::ffmpeg_encode_sink_with(media::video::ffmpeg_command(), s.encoder, img.width,
                                                          img.height, true, crfs[k], out_of(i, k), &s.args);
        // The chain stops at the first step that fails. The flag is atomic because encodes on
        // several threads may set it, and one failure marks the whole setting as failed.
        bool ok = sink && sink->write_frame(img.pixels) && sink->finish();
        if (!ok) failed = true;
    };
    std::atomic<int> next{0};
    auto worker = [&] {
        for (int i; (i = next++) < count;) {
            std::thread a([&] { encode(i, 0); });
            std::thread b([&] { encode(i, 1); });
            encode(i, 2);
            b.join();
            a.join();
        }
    };
    const Cpu before = cpu_now();
    const auto t = Clock::now();
    std::vector<std::thread> threads;
    // No more workers than pictures, since a further one would find nothing to do.
    for (unsigned k = 0; k < std::min<unsigned>(parallel, static_cast<unsigned>(count)); ++k) threads.emplace_back(worker);
    for (auto& th : threads) th.join();
    const double wall = since(t);
    const Cpu after = cpu_now();
    // Adds the time of the finished encoder processes to what this process itself spent, mostly on
    // feeding them, and divides by the number of pictures.
    r.cpu = (after.children - before.children + after.self - before.self) / count;
    r.wall = wall / count;
    r.failed = failed;
    // Decoding and scoring come after both clocks have been read, so they do not count as encoding
    // time. An AVIF that cannot be decoded scores 0 and so falls out of bounds.
    for (int i = 0; i < count && !r.failed; ++i) {
        for (int k = 0; k < 3; ++k) {
            const Bytes avif = read_file(out_of(i, k));
            r.bytes[i][k] = avif.size();
            auto back = media::video::avif::decode_avif(avif);
            r.ssim[i][k] = back ? ssim_luma(inputs[i][k], *back) : 0;
            std::error_code ec;
            fs::remove(out_of(i, k), ec);
        }
    }
    return r;
}

// Each setting of an encoder against that encoder's default: CPU, wall, bytes, SSIM; the fastest
// setting whose SSIM stays within 0.005 of the default's and whose size stays within +20 %, on every
// picture and rendition, is the measured choice.
void compare_speed_settings(const fs::path& raw_dir, int count, unsigned parallel, const fs::path& out_dir,
                            const std::vector<std::string>& only) {
    std::vector<std::string> encoders = {"libaom-av1"};
    if (media::video::test_avif_encoder(media::video::ffmpeg_command(), "libsvtav1")) {
        encoders.push_back("libsvtav1");
    }
    fmt::print("\nAVIF speed settings: {} pictures of {}, {} at once, a picture's three encodes at once\n", count,
               "12 MP", parallel);
    fmt::print("SSIM: mean over 8x8 windows of the BT.709 luma, decoded AVIF against its source rendition\n");
    for (const auto& enc : encoders) {
        std::vector<Setting> settings;
        if (enc == "libaom-av1") {
            // The entry without arguments must stay first in both lists: the code below takes
            // results.front() as the default that all others are measured against.
            settings = {{enc, {}},
                        {enc, {"-cpu-used", "4", "-row-mt", "1"}},
                        {enc, {"-cpu-used", "5", "-row-mt", "1"}},
                        {enc, {"-cpu-used", "6", "-row-mt", "1"}},
                        {enc, {"-usage", "realtime", "-cpu-used", "8", "-row-mt", "1"}},
                        {enc, {"-usage", "allintra", "-cpu-used", "5", "-row-mt", "1"}},
                        {enc, {"-usage", "allintra", "-cpu-used", "6", "-row-mt", "1"}},
                        {enc, {"-usage", "allintra", "-cpu-used", "6", "-row-mt", "1", "-tune", "ssim"}},
                        {enc, {"-usage", "allintra", "-cpu-used", "7", "-row-mt", "1"}},
                        {enc, {"-usage", "allintra", "-cpu-used", "7", "-row-mt", "1", "-tune", "ssim"}},
                        {enc, {"-usage", "allintra", "-cpu-used", "8", "-row-mt", "1"}}};
        } else {
            settings = {{enc, {}}, {enc, {"-preset", "6"}}, {enc, {"-preset", "8"}},
                        {enc, {"-preset", "10"}}, {enc, {"-preset", "12"}}};
        }
        // The default is kept even when it was not asked for, because the comparison needs it. The
        // other settings stay only if their label was given; a label that matches none adds
        // nothing.
        if (!only.empty()) {
            std::vector<Setting> kept = {settings.front()};
            for (const auto& s : settings) {
                if (!s.args.empty() && std::find(only.begin(), only.end(), s.label()) != only.end()) kept.push_back(s);
            }
            settings = kept;
        }
        std::vector<SettingResult> results;
        for (const auto& s : settings) {
            results.push_back(run_setting(s, raw_dir, count, parallel, out_dir));
            // These references are taken after the push and renewed in each round, because a later
            // push_back may move the results. In the first round both name the default, which is
            // then compared with itself.
            const SettingResult& r = results.back();
            const SettingResult& d = results.front();
            fmt::print("\n{}\n", s.label());
            if (r.failed) {
                fmt::print("  encode failed\n");
                continue;
            }
            std::uint64_t sum_bytes = 0, sum_default = 0;
            // The bounds hold for the 12 MP picture; the smaller renditions are shown beside it.
            double worst_ssim = 1e9, worst_size = 0, worst_small_ssim = 1e9, worst_small_size = 0;
            for (int i = 0; i < count; ++i) {
                fmt::print("  picture {} ({:9}):", i, kSceneName[i % 4]);
                for (int k = 0; k < 3; ++k) {
                    fmt::print("  {} {:8} B SSIM {:.4f}", kRendition[k], r.bytes[i][k], r.ssim[i][k]);
                    sum_bytes += r.bytes[i][k];
                    sum_default += d.bytes[i][k];
                    // A negative ds means a worse picture than the default's, and dz is the growth
                    // in size: 1.2 MB against 1.0 MB gives 0.2. The worst of each over all
                    // pictures is kept, separately for the full size and for the two smaller
                    // renditions.
                    const double ds = r.ssim[i][k] - d.ssim[i][k];
                    const double dz = double(r.bytes[i][k]) / std::max<double>(d.bytes[i][k], 1) - 1;
                    (k == 0 ? worst_ssim : worst_small_ssim) = std::min(k == 0 ? worst_ssim : worst_small_ssim, ds);
                    (k == 0 ? worst_size : worst_small_size) = std::max(k == 0 ? worst_size : worst_small_size, dz);
                }
                fmt::print("\n");
            }
            const bool ok = worst_ssim >= -0.005 && worst_size <= 0.20;
            fmt::print("  CPU {:.2f} s/photo  wall {:.2f} s/photo  {:.0f} B/photo  | vs default: CPU {:.3f}x  wall {:.3f}x  "
                       "bytes {:.3f}x\n  12 MP: worst SSIM {:+.4f}  worst size {:+.1f}%  {}   (preview and thumbnail: "
                       "worst SSIM {:+.4f}, worst size {:+.1f}%)\n",
                       r.cpu, r.wall, double(sum_bytes) / count, r.cpu / d.cpu, r.wall / d.wall,
                       double(sum_bytes) / std::max<double>(sum_default, 1), worst_ssim, 100 * worst_size,
                       ok ? "within bounds" : "OUT OF BOUNDS", worst_small_ssim, 100 * worst_small_size);
        }
        // Starts from the default, which therefore wins if nothing else qualifies. A setting
        // replaces it only with less CPU time and with every full-size picture in bounds; preview
        // and thumbnail do not count here. Against a default of SSIM 0.9500 and 1,000,000 bytes, a
        // picture needs at least 0.9450 and at most 1,200,000 bytes.
        std::size_t best = 0;
        for (std::size_t k = 1; k < results.size(); ++k) {
            const SettingResult &r = results[k], &d = results.front();
            if (r.failed || d.failed) continue;
            bool ok = true;
            for (int i = 0; i < count; ++i) {
                ok = ok && r.ssim[i][0] >= d.ssim[i][0] - 0.005 && double(r.bytes[i][0]) <= 1.2 * double(d.bytes[i][0]);
            }
            if (ok && r.cpu < results[best].cpu) best = k;
        }
        const Setting sink{enc, media::video::avif_speed_args(enc)};
        const SettingResult &b = results[best], &d = results.front();
        // The sink's setting may be the measured choice under another name (an encoder's default
        // spelled out): the same files on every picture.
        std::string verdict = sink.args == settings[best].args ? " (the measured choice)" : " (DIFFERS from the measured choice)";
        for (std::size_t k = 0; k < settings.size(); ++k) {
            // Looks for the sink's arguments among the measured settings and compares the byte
            // counts of all three renditions of every picture with those of the best one. It is
            // the sizes that are compared, not the contents.
            if (k != best && settings[k].args == sink.args && !results[k].failed && results[k].bytes == b.bytes) {
                verdict = " (the same files as the measured choice)";
            }
        }
        fmt::print("\n{}: measured choice: {}\n  chosen/default: CPU {:.3f}x ({:.2f} of {:.2f} s/photo), wall {:.3f}x "
                   "({:.2f} of {:.2f} s/photo)\n  the sink encodes with: {}{}\n",
                   enc, settings[best].label(), b.cpu / d.cpu, b.cpu, d.cpu, b.wall / d.wall, b.wall, d.wall,
                   sink.label(), verdict);
    }
}

struct ImportRun {
    ingest::StageTimes times;
    double wall = 0;
    std::size_t imported = 0, failed = 0;
};

ImportRun run_import(const fs::path& photos_dir, const fs::path& data, unsigned parallel, bool concurrent,
                     ingest::StageTimes* times) {
    fs::create_directories(data);
    // The library and the blob store are opened before the clock starts, so their setup is not
    // part of the wall time. Calls with the same data directory open the same library again, as
    // compare does for its chunks.
    auto replica = pixorafe::sync::replica::open_replica(data / "replica.sqlite");
    if (!replica) throw std::runtime_error(replica.error().message());
    pixoraserver::repo::FileBlobStore store(data);
    ingest::ImportTuning tuning;
    tuning.parallel_pictures = parallel;
    tuning.concurrent_encodes = concurrent;
    ImportRun run;
    tuning.times = times;
    auto t = Clock::now();
    auto report = ingest::import_tuned(photos_dir, "bench", "user/bench", *replica, store, ingest::ImportLimits{},
                                       [](ingest::ImportEvent) {}, tuning);
    run.wall = since(t);
    // An import that fails as a whole throws and ends the benchmark; single photos that fail are
    // only listed on stderr and counted.
    if (!report) throw std::runtime_error(report.error().message());
    run.imported = report->imported.size();
    run.failed = report->failed.size();
    for (const auto& [path, error] : report->failed) fmt::print(stderr, "FAILED {} ({})\n", path, error);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    // Flushes stdout at every line, so that progress shows during a long run even when the output
    // goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and moves the index past it, so the loop does not read a
        // value as an option. At the end of the list it gives an empty string.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--photos") o.photos = std::stoi(next());
        else if (a == "--width") o.width = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--height") o.height = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--parallel") o.parallel = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--sequential") o.sequential = std::stoi(next());
        else if (a == "--speed-photos") o.speed_photos = std::stoi(next());
        else if (a == "--speed-only") o.speed_only = true;
        else if (a == "--speed-setting") o.speed_settings.push_back(next());
        else if (a == "--keep") o.keep = next();
        else if (a == "--mixed") o.mixed = true;
        else {
            fmt::print(stderr, "unknown argument: {}\n", a);
            return 2;
        }
    }
    if (!media::video::ffmpeg_available()) {
        fmt::print(stderr, "no AVIF encoder in ffmpeg; nothing to compare\n");
        return 1;
    }
    auto base = common::private_temp_dir();
    if (!base) {
        fmt::print(stderr, "{}\n", base.error());
        return 1;
    }
    // The process id keeps runs that take place at the same time out of each other's directories.
    const fs::path work = o.keep.empty() ? *base / fmt::format("bench-import-{}", ::getpid()) : o.keep;
    const fs::path photos = work / "photos", raw = work / "raw", scratch = work / "scratch";
    fs::create_directories(photos);
    fs::create_directories(raw);
    fs::create_directories(scratch);

    // Without an import only the photos to be compared are needed, and at least one is made. The
    // next line then lowers speed_photos to the photos that exist, since run_setting loads a
    // rendition file for each.
    if (o.speed_only) o.photos = std::max(o.speed_photos, 1);
    o.speed_photos = std::min(o.speed_photos, o.photos);
    // The mixed set's sizes in turn: 0.03, 0.3, 1.2, 3 and 12 MP.
    constexpr std::array<std::array<unsigned, 2>, 5> kMixed = {
        {{200, 150}, {640, 480}, {1280, 960}, {2000, 1500}, {4000, 3000}}};
    auto size_of = [&](int i) {
        return o.mixed ? kMixed[static_cast<std::size_t>(i) % kMixed.size()] : std::array<unsigned, 2>{o.width, o.height};
    };
    // The mixed set saves no renditions, so there is nothing the speed comparison could load.
    if (o.mixed) o.speed_photos = 0;
    if (o.mixed) fmt::print("generating {} photos of 0.03 to 12 MP ...\n", o.photos);
    else fmt::print("generating {} photos of {}x{} ...\n", o.photos, o.width, o.height);
    std::uint64_t total_bytes = 0;
    for (int i = 0; i < o.photos; ++i) {
        // Each photo a scene of its own: the kinds in turn, each with a seed of its own, saved as a
        // camera would save it (JPEG at a high quality).
        const fs::path ppm = photos / "scene.ppm", src = photos / "scene.jpg";
        {
            const auto [w, h] = size_of(i);
            // Kinds repeat every 4 photos and the mixed sizes every 5, so 20 mixed photos cover
            // each kind in each size once. The seed starts at 1 and is different for each photo.
            const Bytes rgb = make_scene(i % 4, static_cast<std::uint32_t>(i + 1), w, h);
            // A binary PPM is a short text header followed by the raw RGB bytes. The inner block
            // closes the stream, so the file is complete on disk before ffmpeg opens it.
            std::ofstream out(ppm, std::ios::binary);
            out << fmt::format("P6\n{} {}\n255\n", w, h);
            out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
        }
        media::process::Command gen(media::video::ffmpeg_path());
        gen.args({"-hide_banner", "-loglevel", "error", "-y", "-i", ppm.string(), "-q:v", "2", src.string()});
        auto st = gen.status();
        if (!st || !st->success()) {
            fmt::print(stderr, "ffmpeg could not make the photos\n");
            return 1;
        }
        Bytes jpeg = with_exif(read_file(src), exif_block(i));
        fs::remove(src);
        fs::remove(ppm);
        // Grouped by the number of pictures imported at once: with 4, photo 10 goes into
        // chunk-002. The mixed set and compare find their files again by the same formula, so a
        // change here must be made there too.
        const fs::path chunk = photos / fmt::format("chunk-{:03}", i / static_cast<int>(o.parallel));
        fs::create_directories(chunk);
        write_file(chunk / fmt::format("IMG_{:04}.jpg", i), jpeg);
        total_bytes += jpeg.size();
        if (o.mixed) continue;
        // Made from the finished JPEG, the very bytes the import will read. The raw files are
        // large: 50 photos of 4000 x 3000 take 2.4 GB for the full size alone.
        Renditions r = renditions_of(jpeg);
        save_raw(raw / fmt::format("{}-full.rgba", i), r.full);
        save_raw(raw / fmt::format("{}-preview.rgba", i), r.preview);
        save_raw(raw / fmt::format("{}-thumb.rgba", i), r.thumb);
    }
    fmt::print("photos: {} JPEG files, {:.1f} MB on average; {} cores; AVIF encoder: {}\n", o.photos,
               total_bytes / 1e6 / o.photos, std::thread::hardware_concurrency(), *media::video::avif_encoder_name());

    if (o.mixed) {
        // Every photo in one directory, imported in one go: the import's own scheduling over the set.
        const fs::path dir = work / "mixed";
        fs::create_directories(dir);
        for (int i = 0; i < o.photos; ++i) {
            const fs::path src = photos / fmt::format("chunk-{:03}", i / static_cast<int>(o.parallel)) /
                                 fmt::format("IMG_{:04}.jpg", i);
            std::error_code ec;
            // A hard link puts the photo into the set without a second copy of its data; where
            // linking fails it is copied.
            fs::create_hard_link(src, dir / src.filename(), ec);
            if (ec) fs::copy_file(src, dir / src.filename(), fs::copy_options::overwrite_existing);
        }
        const unsigned cores = common::usable_cores();
        // The peak is reset and the CPU time read only now, after the photos have been generated,
        // so both figures cover the import alone.
        reset_peak_rss();
        const Cpu a = cpu_now();
        ingest::StageTimes times;
        ImportRun r = run_import(dir, work / "data-mixed", o.parallel, true, &times);
        const Cpu b = cpu_now();
        const double cpu = (b.self - a.self) + (b.children - a.children);
        fmt::print("mixed set: {} photos, {} pictures at once, {} cores usable; imported {}, failed {}\n", o.photos,
                   o.parallel, cores, r.imported, r.failed);
        // CPU seconds over wall seconds give the cores busy on average: 120 s of CPU in 20 s of
        // wall time are 6.0 cores.
        fmt::print("  wall {:.1f} s, CPU {:.1f} s (in process {:.1f}, ffmpeg {:.1f}); cores busy {:.2f} of {}\n", r.wall,
                   cpu, b.self - a.self, b.children - a.children, cpu / r.wall, cores);
        // Compares the wall time with the time the same work would take if spread evenly over all
        // usable cores. 1.00 means that none was idle; 20 s for 120 s of CPU on 8 cores gives
        // 1.33.
        fmt::print("  wall / (CPU / cores) {:.2f}\n", r.wall / (cpu / cores));
        fmt::print("  peak RSS of the import process {:.0f} MB\n", peak_rss_mb());
        fmt::print("  decoded pictures' memory reserved at once at most {:.0f} MB\n", times.decode_memory_peak / 1e6);
        if (o.keep.empty()) {
            std::error_code ec;
            fs::remove_all(work, ec);
        }
        return 0;
    }
    if (o.speed_photos > 0) compare_speed_settings(raw, o.speed_photos, o.parallel, scratch, o.speed_settings);
    if (o.speed_only) {
        if (o.keep.empty()) {
            std::error_code ec;
            fs::remove_all(work, ec);
        }
        return 0;
    }

    // Import and reference alternate chunk by chunk (the reference first on every other chunk), so that
    // a change of the machine's load over the run touches both alike.
    auto compare = [&](int count, unsigned parallel, bool concurrent, const fs::path& data, const char* title) {
        ingest::StageTimes times;
        double import_wall = 0, ref_wall = 0;
        Cpu import_cpu, ref_cpu;
        // Adds the CPU time used during f to a running total, so the chunks of one side add up
        // although the other side runs in between.
        auto measure = [](Cpu& into, auto&& f) {
            Cpu a = cpu_now();
            f();
            Cpu b = cpu_now();
            into.self += b.self - a.self;
            into.children += b.children - a.children;
        };
        std::size_t imported = 0, failed = 0;
        // Chunks of `parallel` photos: one photo at a time when sequential.
        const int chunk_size = static_cast<int>(parallel);
        // The last chunk may be smaller: 50 photos with 8 at once make seven chunks, the last of 2
        // photos.
        for (int first = 0, k = 0; first < count; first += chunk_size, ++k) {
            const int n = std::min(chunk_size, count - first);
            const fs::path dir = work / fmt::format("set-{}-{:03}", parallel, k);
            fs::create_directories(dir);
            for (int i = first; i < first + n; ++i) {
                // The source directory is found with o.parallel, the value the photos were stored
                // by, and not with this run's parallel, which is 1 in the sequential run.
                const fs::path src =
                    photos / fmt::format("chunk-{:03}", i / static_cast<int>(o.parallel)) / fmt::format("IMG_{:04}.jpg", i);
                std::error_code ec;
                fs::create_hard_link(src, dir / src.filename(), ec);
                if (ec) fs::copy_file(src, dir / src.filename(), fs::copy_options::overwrite_existing);
            }
            auto do_import = [&] {
                ImportRun r = run_import(dir, data, parallel, concurrent, &times);
                import_wall += r.wall;
                imported += r.imported;
                failed += r.failed;
            };
            // Gets the same photos, the same number at once and the same concurrency as the import
            // of this chunk, so that the two wall times can be compared.
            auto do_reference = [&] { ref_wall += run_reference(raw, first, n, parallel, concurrent, scratch); };
            if (k % 2 == 0) {
                measure(import_cpu, do_import);
                measure(ref_cpu, do_reference);
            } else {
                measure(ref_cpu, do_reference);
                measure(import_cpu, do_import);
            }
        }
        fmt::print("\n{}\n", title);
        print_stages("import", times, import_wall, count);
        fmt::print("  imported {}, failed {}\n", imported, failed);
        fmt::print("reference encodes: wall {:.1f} s = {:.2f} s/photo\n", ref_wall, ref_wall / count);
        // The ratio is taken against the reference, the share against the import: 110 s against
        // 100 s gives a ratio of 1.100 and a share of 9.1%.
        fmt::print("ratio import/reference {:.3f}; the import's own share {:.1f}%\n", import_wall / ref_wall,
                   100.0 * (import_wall - ref_wall) / import_wall);
        const double icpu = import_cpu.self + import_cpu.children, rcpu = ref_cpu.self + ref_cpu.children;
        fmt::print("CPU s/photo: import {:.1f} (in process {:.2f}, ffmpeg {:.1f}); reference {:.1f} (in process {:.2f}, "
                   "ffmpeg {:.1f}); ratio {:.3f}; the import's own share {:.1f}%\n",
                   icpu / count, import_cpu.self / count, import_cpu.children / count, rcpu / count, ref_cpu.self / count,
                   ref_cpu.children / count, icpu / rcpu, 100.0 * (icpu - rcpu) / icpu);
    };

    if (o.sequential > 0) {
        const int k = std::min(o.sequential, o.photos);
        // Uses a library of its own, so that the full run below starts with a fresh one although
        // it imports these photos again.
        compare(k, 1, false, work / "data-seq",
                fmt::format("sequential, {} photos (one picture and one encode at a time)", k).c_str());
    }
    compare(o.photos, o.parallel, true, work / "data",
            fmt::format("all {} photos, {} pictures at once, the three encodes of a picture at once", o.photos, o.parallel)
                .c_str());

    if (o.keep.empty()) {
        // With an error code the removal does not throw, so a file that cannot be deleted does not
        // turn a finished run into a failure.
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    return 0;
}
