// bench_import [--photos N] [--width W --height H] [--parallel P] [--sequential K] [--keep DIR]
//
// Generates N photos (JPEG with EXIF, default 50 of 4000x3000), imports them into a fresh library with
// the stage clock running, and runs the same AVIF encodes (thumbnail, preview and full size, fed the
// same renditions over ffmpeg's standard input) directly, with the same concurrency, in the same run.
// The difference of the two wall times is what the import adds around its encodes.
// With --sequential K the first K photos are also imported one picture and one encode at a time, which
// gives an undisturbed per-stage split.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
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

#include "common/private_dir.hpp"
#include "media/process.hpp"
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
Cpu cpu_now() {
    auto secs = [](const rusage& r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    rusage self{}, kids{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &kids);
    return {secs(self), secs(kids)};
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A little-endian EXIF block: Make, Model, Orientation 1 and DateTimeOriginal.
Bytes exif_block(int n) {
    std::string when = fmt::format("2023:05:{:02} 1{}:{:02}:00", 1 + n % 28, n % 10, n % 60);
    std::string make = "Acme", model = "Acme X1";
    Bytes t = {'I', 'I', 42, 0};
    put32(t, 8);
    // IFD0: Make, Model, Orientation, ExifIFD pointer; data after it.
    const std::uint32_t ifd0 = 8, ifd0_size = 2 + 4 * 12 + 4;
    const std::uint32_t make_at = ifd0 + ifd0_size, model_at = make_at + 6;
    const std::uint32_t exif_at = model_at + 8;
    put16(t, 4);
    put16(t, 0x010F), put16(t, 2), put32(t, 5), put32(t, make_at);
    put16(t, 0x0110), put16(t, 2), put32(t, 8), put32(t, model_at);
    put16(t, 0x0112), put16(t, 3), put32(t, 1), put32(t, 1);
    put16(t, 0x8769), put16(t, 4), put32(t, 1), put32(t, exif_at);
    put32(t, 0);
    t.insert(t.end(), make.begin(), make.end());
    t.push_back(0);
    t.push_back(0);
    t.insert(t.end(), model.begin(), model.end());
    t.push_back(0);
    put16(t, 1);
    put16(t, 0x9003), put16(t, 2), put32(t, 20), put32(t, exif_at + 2 + 12 + 4);
    put32(t, 0);
    t.insert(t.end(), when.begin(), when.end());
    t.push_back(0);
    return t;
}

Bytes with_exif(const Bytes& jpeg, const Bytes& tiff) {
    Bytes seg = {0xFF, 0xE1, static_cast<std::uint8_t>((tiff.size() + 8) >> 8), static_cast<std::uint8_t>(tiff.size() + 8)};
    const char hdr[] = {'E', 'x', 'i', 'f', 0, 0};
    seg.insert(seg.end(), hdr, hdr + 6);
    seg.insert(seg.end(), tiff.begin(), tiff.end());
    Bytes out;
    out.reserve(jpeg.size() + seg.size());
    out.push_back(jpeg[0]);
    out.push_back(jpeg[1]);
    out.insert(out.end(), seg.begin(), seg.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

struct Options {
    int photos = 50;
    unsigned width = 4000, height = 3000;
    unsigned parallel = ingest::default_parallel_pictures();
    int sequential = 0;
    fs::path keep;
};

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

Renditions renditions_of(const Bytes& jpeg) {
    auto frame = ingest::thumbs::video_frame(ingest::thumbs::PictureRef::archive_entry("bench"), jpeg);
    if (!frame) throw std::runtime_error(frame.error().message());
    Renditions r;
    r.full = std::move(*frame);
    r.preview = *ingest::thumbs::fit_within(r.full, ingest::thumbs::PREVIEW_EDGE);
    r.thumb = *ingest::thumbs::fit_within(r.full, ingest::thumbs::THUMB_EDGE);
    return r;
}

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
    std::atomic<int> next{first};
    photos += first;
    std::atomic<int> failures{0};
    auto encode = [&](const ingest::thumbs::RgbaImage& img, std::uint32_t crf, const fs::path& out) {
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

struct ImportRun {
    ingest::StageTimes times;
    double wall = 0;
    std::size_t imported = 0, failed = 0;
};

ImportRun run_import(const fs::path& photos_dir, const fs::path& data, unsigned parallel, bool concurrent,
                     ingest::StageTimes* times) {
    fs::create_directories(data);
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
    if (!report) throw std::runtime_error(report.error().message());
    run.imported = report->imported.size();
    run.failed = report->failed.size();
    for (const auto& [path, error] : report->failed) fmt::print(stderr, "FAILED {} ({})\n", path, error);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--photos") o.photos = std::stoi(next());
        else if (a == "--width") o.width = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--height") o.height = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--parallel") o.parallel = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--sequential") o.sequential = std::stoi(next());
        else if (a == "--keep") o.keep = next();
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
    const fs::path work = o.keep.empty() ? *base / fmt::format("bench-import-{}", ::getpid()) : o.keep;
    const fs::path photos = work / "photos", raw = work / "raw", scratch = work / "scratch";
    fs::create_directories(photos);
    fs::create_directories(raw);
    fs::create_directories(scratch);

    // Photos: a moving test pattern with grain, so that every frame differs and encodes like a photo.
    fmt::print("generating {} photos of {}x{} ...\n", o.photos, o.width, o.height);
    {
        media::process::Command gen(media::video::ffmpeg_path());
        gen.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  fmt::format("testsrc2=size={}x{}:rate=1:duration={}", o.width, o.height, o.photos), "-vf",
                  "noise=alls=14:allf=t", "-q:v", "3", (photos / "raw-%03d.jpg").string()});
        gen.stdout_to(media::process::Stdio::Null);
        auto st = gen.status();
        if (!st || !st->success()) {
            fmt::print(stderr, "ffmpeg could not generate the photos\n");
            return 1;
        }
    }
    std::uint64_t total_bytes = 0;
    for (int i = 0; i < o.photos; ++i) {
        auto src = photos / fmt::format("raw-{:03}.jpg", i + 1);
        Bytes jpeg = with_exif(read_file(src), exif_block(i));
        fs::remove(src);
        const fs::path chunk = photos / fmt::format("chunk-{:03}", i / static_cast<int>(o.parallel));
        fs::create_directories(chunk);
        write_file(chunk / fmt::format("IMG_{:04}.jpg", i), jpeg);
        total_bytes += jpeg.size();
        Renditions r = renditions_of(jpeg);
        save_raw(raw / fmt::format("{}-full.rgba", i), r.full);
        save_raw(raw / fmt::format("{}-preview.rgba", i), r.preview);
        save_raw(raw / fmt::format("{}-thumb.rgba", i), r.thumb);
    }
    fmt::print("photos: {} JPEG files, {:.1f} MB on average; {} cores; AVIF encoder: {}\n", o.photos,
               total_bytes / 1e6 / o.photos, std::thread::hardware_concurrency(), *media::video::avif_encoder_name());

    // Import and reference alternate chunk by chunk (the reference first on every other chunk), so that
    // a change of the machine's load over the run touches both alike.
    auto compare = [&](int count, unsigned parallel, bool concurrent, const fs::path& data, const char* title) {
        ingest::StageTimes times;
        double import_wall = 0, ref_wall = 0;
        Cpu import_cpu, ref_cpu;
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
        for (int first = 0, k = 0; first < count; first += chunk_size, ++k) {
            const int n = std::min(chunk_size, count - first);
            const fs::path dir = work / fmt::format("set-{}-{:03}", parallel, k);
            fs::create_directories(dir);
            for (int i = first; i < first + n; ++i) {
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
        compare(k, 1, false, work / "data-seq",
                fmt::format("sequential, {} photos (one picture and one encode at a time)", k).c_str());
    }
    compare(o.photos, o.parallel, true, work / "data",
            fmt::format("all {} photos, {} pictures at once, the three encodes of a picture at once", o.photos, o.parallel)
                .c_str());

    if (o.keep.empty()) {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    return 0;
}
