// What the readers allocate for what a file merely states. The MP4 reader's allocations are counted
// by replacing the global allocator of this test program; the audio package allocates with malloc,
// so a child process reports its peak resident size instead.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <new>
#include <optional>

#include "media/audio/playback.hpp"
#include "media/audio/source.hpp"
#include "media/transcode/audio.hpp"
#include "media/video/source.hpp"
#include "test_support.hpp"

namespace {

std::atomic<std::size_t> g_live{0}, g_peak{0};

void* counted(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void uncounted(void* p) {
    if (p == nullptr) return;
    g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using B = std::vector<std::uint8_t>;

using media_test::be;
using media_test::box;
using media_test::cat;
B full(const char* type, const B& payload) { return media_test::full_box(type, payload); }

// Opens a file and reads every sample: how many, its duration, and the most memory held meanwhile
// above what was held before.
struct ReadAll {
    std::size_t samples = 0;
    std::optional<media::Duration> duration;
    std::size_t peak = 0;
    std::string error;
};
ReadAll read_all(const std::filesystem::path& path) {
    ReadAll r;
    const std::size_t before = g_live.load();
    g_peak.store(before);
    auto src = media::video::VideoSource::open(path);
    if (!src) {
        r.error = src.error().message();
        return r;
    }
    for (;;) {
        auto s = src->next_sample();
        if (!s) {
            r.error = s.error().message();
            return r;
        }
        if (!*s) break;
        ++r.samples;
    }
    r.duration = src->duration();
    r.peak = g_peak.load() - before;
    return r;
}

// 350 bytes: a 12-byte stsz giving one size to 2^24 samples, all in one chunk at the file's start.
B huge_table_mp4() {
    const std::uint64_t n = std::uint64_t(1) << 24;
    const B visual = cat({B(6, 0), be(1, 2), B(16, 0), be(16, 2), be(16, 2), B(50, 0),
                          box("av1C", {0x81, 0x00, 0x0C, 0x00, 0x0A, 0x0B, 0x00})});
    const B stbl = box("stbl", cat({full("stsd", cat({be(1, 4), box("av01", visual)})),
                                    full("stts", cat({be(1, 4), be(n, 4), be(1, 4)})),
                                    full("stsc", cat({be(1, 4), be(1, 4), be(n, 4), be(1, 4)})),
                                    full("stsz", cat({be(1, 4), be(n, 4)})),
                                    full("stco", cat({be(1, 4), be(0, 4)}))}));
    const B mdhd = full("mdhd", cat({be(0, 4), be(0, 4), be(30, 4), be(n, 4), be(0, 4)}));
    const B hdlr = full("hdlr", cat({be(0, 4), B{'v', 'i', 'd', 'e'}, B(13, 0)}));
    const B head = cat({box("ftyp", cat({B{'i', 's', 'o', 'm'}, be(512, 4), B{'i', 's', 'o', 'm', 'a', 'v', '0', '1'}})),
                        box("moov", box("trak", box("mdia", cat({mdhd, hdlr, box("minf", stbl)}))))});
    return cat({head, box("mdat", B(350 - head.size() - 8, 0))});
}

// About 260 KB: 2^24 one-byte samples, 256 to a chunk, in 65536 chunks that all start at the same
// offset, so each chunk lies inside the file while together they claim 64 times more than it has.
B overlapping_chunks_mp4() {
    const std::uint64_t n = std::uint64_t(1) << 24, per_chunk = 256, chunks = n / per_chunk;
    const B visual = cat({B(6, 0), be(1, 2), B(16, 0), be(16, 2), be(16, 2), B(50, 0),
                          box("av1C", {0x81, 0x00, 0x0C, 0x00, 0x0A, 0x0B, 0x00})});
    B offsets = be(chunks, 4);
    for (std::uint64_t c = 0; c < chunks; ++c) offsets = cat({offsets, be(0, 4)});
    const B stbl = box("stbl", cat({full("stsd", cat({be(1, 4), box("av01", visual)})),
                                    full("stts", cat({be(1, 4), be(n, 4), be(1, 4)})),
                                    full("stsc", cat({be(1, 4), be(1, 4), be(per_chunk, 4), be(1, 4)})),
                                    full("stsz", cat({be(1, 4), be(n, 4)})), full("stco", offsets)}));
    const B mdhd = full("mdhd", cat({be(0, 4), be(0, 4), be(30, 4), be(n, 4), be(0, 4)}));
    return cat({box("ftyp", cat({B{'i', 's', 'o', 'm'}, be(512, 4), B{'i', 's', 'o', 'm', 'a', 'v', '0', '1'}})),
                box("moov", box("trak", box("mdia", cat({mdhd, box("minf", stbl)}))))});
}

TEST(Mp4SampleTableMemory, ChunksThatShareTheFilesBytesDoNotMultiplyTheTable) {
    media_test::TempDir dir;
    const B file = overlapping_chunks_mp4();
    media_test::write_file(dir / "overlap.mp4", file);
    const ReadAll r = read_all(dir / "overlap.mp4");
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_LT(r.peak, std::size_t(50) << 20);
    EXPECT_LE(r.samples, file.size());
    EXPECT_GT(r.samples, 0u);
}

TEST(Mp4SampleTableMemory, AStatedCountTheFileCannotHoldAllocatesNothingForIt) {
    media_test::TempDir dir;
    const B file = huge_table_mp4();
    ASSERT_EQ(file.size(), 350u);
    media_test::write_file(dir / "huge.mp4", file);
    const ReadAll r = read_all(dir / "huge.mp4");
    ASSERT_TRUE(r.error.empty()) << r.error;
    // Only the 350 one-byte samples inside the file make the table; the duration still counts all.
    EXPECT_LT(r.peak, std::size_t(50) << 20);
    EXPECT_EQ(r.samples, 350u);
    EXPECT_EQ(r.duration, (media::Duration{(std::uint64_t(1) << 24) / 30, 533'333'333}));
}

B le(std::uint64_t v, int n) {
    B out;
    for (int i = 0; i < n; ++i, v >>= 8) out.push_back(std::uint8_t(v & 255));
    return out;
}

// The growth of the peak resident size, in MiB, of a child process that runs `work`.
long child_peak_growth_mib(void (*work)()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        work();
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        ::_exit(int(std::min<long>((after.ru_maxrss - before.ru_maxrss) / 1024, 255)));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

const char* g_wave_path = nullptr;

TEST(AudioPackageMemory, ATagSizeTheFileCannotHoldIsNotAllocated) {
    // A WAVE file of 80 bytes whose INFO list holds a tag claiming almost 2 GiB.
    const B fmt = cat({B{'f', 'm', 't', ' '}, le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(16000, 4), le(2, 2),
                       le(16, 2)});
    const B info = cat({B{'L', 'I', 'S', 'T'}, le(0x7FFF0000, 4), B{'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T'},
                        le(0x7FFE0000, 4), B(8, 'x')});
    const B body = cat({B{'W', 'A', 'V', 'E'}, fmt, info});
    media_test::TempDir dir;
    const auto path = dir / "huge-tag.wav";
    media_test::write_file(path, cat({B{'R', 'I', 'F', 'F'}, le(body.size(), 4), body}));
    const std::string text = path.string();
    g_wave_path = text.c_str();
    const long growth = child_peak_growth_mib([] { (void)media::audio::open_audio(g_wave_path); });
    EXPECT_LT(growth, 128);
}


// A device that never asks for samples: the player queues what it decodes until it has to wait,
// and the first wait (its first poll of the device) is when its queue is as full as it gets.
std::atomic<bool> g_waited{false};
class StalledOutput final : public media::audio::AudioOutput {
    class Stream final : public media::audio::AudioStream {
    public:
        std::expected<void, std::string> start() override { return {}; }
        void poll() override { g_waited.store(true); }
    };

public:
    bool has_default_device() override { return true; }
    std::expected<std::unique_ptr<media::audio::AudioStream>, std::string> build_stream(std::uint16_t, std::uint32_t,
                                                                                        Callbacks) override {
        return std::make_unique<Stream>();
    }
};

// A WAV file of 8-bit PCM stating `rate` samples a second, of `data` bytes all `fill`.
B wave_8bit(std::uint16_t channels, std::uint32_t rate, std::size_t data, std::uint8_t fill) {
    const B fmt = cat({B{'f', 'm', 't', ' '}, le(16, 4), le(1, 2), le(channels, 2), le(rate, 4),
                       le(std::uint64_t(channels) * rate, 4), le(channels, 2), le(8, 2)});
    B file = cat({B{'R', 'I', 'F', 'F'}, le(4 + fmt.size() + 8 + data, 4), B{'W', 'A', 'V', 'E'}, fmt,
                  B{'d', 'a', 't', 'a'}, le(data, 4)});
    file.resize(file.size() + data, fill);
    return file;
}

TEST(AudioPlaybackMemory, AHugeStatedRateDoesNotLetTheQueueTakeTheWholeFile) {
    // 32 MiB of 8-bit stereo at 2^31 - 1 Hz: "a second" of it is far more than the file, which as
    // queued floats would be 128 MiB.
    const std::uint32_t rate = 0x7FFFFFFF;
    const std::size_t data = std::size_t(32) << 20;
    media_test::TempDir dir;
    const auto path = dir / "fast.wav";
    media_test::write_file(path, wave_8bit(2, rate, data, 128));
    const std::string text = path.string();
    g_wave_path = text.c_str();
    const long growth = child_peak_growth_mib([] {
        auto src = media::audio::open_audio(g_wave_path);
        if (!src) ::_exit(254);
        auto player = media::audio::play_with(std::move(*src), std::make_shared<StalledOutput>());
        if (!player) ::_exit(253);
        while (!g_waited.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_LT(growth, 64);
}

TEST(OpusTranscodeMemory, AOneHertzRateFailsWithoutResamplingAPacketIntoGigabytes) {
    // 8-bit mono at 1 Hz: each 4096-byte packet would make 4096 × 48000 samples at 48 kHz.
    media_test::TempDir dir;
    const auto path = dir / "slow.wav";
    media_test::write_file(path, wave_8bit(1, 1, 64 * 1024, 200));
    const std::string text = path.string();
    g_wave_path = text.c_str();
    const long growth = child_peak_growth_mib([] {
        auto t = media::transcode::OpusTranscoder::open(g_wave_path);
        if (!t) ::_exit(254);
        for (int i = 0; i < 1000; ++i) {
            auto p = media::transcode::encode_opus(*t);
            if (!p || !*p) break;
        }
    });
    EXPECT_LT(growth, 64);
}

}  // namespace
