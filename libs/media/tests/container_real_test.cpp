// AV1 read from files the installed ffmpeg makes, checked against ffprobe; files we write read back
// by ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "media/transcode/matroska.hpp"
#include "media/transcode/ogg.hpp"
#include "media/video/av1.hpp"
#include "media/video/programs.hpp"
#include "media/video/source.hpp"
#include "test_support.hpp"

using media::Duration;
using media::MediaError;
using media::video::VideoSample;
using media::video::VideoSource;
using B = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// Makes AV1 files with ffmpeg and checks that our container reader returns the same packets, bytes
// and decoded pictures as ffmpeg and ffprobe; files from our Matroska and Ogg writers go the other
// way, to outside tools. Both sides are reduced to lists of Packet or to plain bytes so that they
// can be compared directly. The fixture files are made once for the suite and shared by its tests.
// A failed ffprobe run comes back as text starting with "FAILED ", so that a comparison with the
// expected output fails and shows it.
std::string run_ffprobe(const std::vector<std::string>& args) {
    auto c = media::video::ffprobe_command();
    c.args({"-hide_banner", "-v", "error"}).args(args);
    auto out = c.output();
    if (!out || !out->status.success()) return "FAILED " + std::string(out ? out->err.begin() : B{}.begin(), out ? out->err.end() : B{}.end());
    return std::string(out->out.begin(), out->out.end());
}

// Runs another reader of the format; its exit status and standard output and error together.
std::pair<bool, std::string> run_tool(const char* program, const std::vector<std::string>& args) {
    media::process::Command c(program);
    c.args(args);
    auto out = c.output();
    // A program that cannot be started gives the same false as one that exits with an error; the
    // text tells them apart.
    if (!out) return {false, "cannot run " + std::string(program)};
    std::string text(out->out.begin(), out->out.end());
    text.append(out->err.begin(), out->err.end());
    return {out->status.success(), text};
}

// The form in which ffprobe's packets and our samples are compared: time, size and key flag, but
// not the bytes, which need a check of their own.
struct Packet {
    std::uint64_t pts_ns = 0;
    std::uint64_t size = 0;
    bool key = false;
    friend bool operator==(const Packet&, const Packet&) = default;
};
// Lets a failed comparison print readable packets instead of raw memory.
std::ostream& operator<<(std::ostream& os, const Packet& p) {
    return os << "{" << p.pts_ns << " ns, " << p.size << " B, " << (p.key ? "K" : "-") << "}";
}

// The video packets as ffprobe shows them, times in nanoseconds.
std::vector<Packet> probe_packets(const fs::path& file) {
    // The time base is a fraction of a second such as 1/1000; packet times are counted in it and
    // mean nothing without it.
    const std::string tb = run_ffprobe({"-select_streams", "v:0", "-show_entries", "stream=time_base", "-of", "csv=p=0",
                                        file.string()});
    std::uint64_t num = 1, den = 1;
    EXPECT_EQ(std::sscanf(tb.c_str(), "%lu/%lu", &num, &den), 2) << tb;
    const std::string text = run_ffprobe({"-select_streams", "v:0", "-show_entries", "packet=pts,size,flags", "-of",
                                          "csv=p=0", file.string()});
    std::vector<Packet> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::uint64_t pts = 0, size = 0;
        char flags[8] = {};
        // The fields must come in this order, and %7s leaves room in flags for the terminating
        // zero. A line that does not fit, such as one without a numeric time, fails the test, but
        // the remaining lines are still read.
        if (std::sscanf(line.c_str(), "%lu,%lu,%7s", &pts, &size, flags) != 3) {
            ADD_FAILURE() << line;
            continue;
        }
        // With a time base of 1/1000, a pts of 200 gives 200 × 1 × 1,000,000,000 / 1000 =
        // 200,000,000 ns. Multiplying first keeps the fraction that an early integer division
        // would drop.
        out.push_back({pts * num * 1'000'000'000u / den, size, flags[0] == 'K'});
    }
    return out;
}

// Reads on from the source's current position. An empty optional is the normal end; an error fails
// the test, and the samples read before it are still returned.
std::vector<VideoSample> read_all(VideoSource& src) {
    std::vector<VideoSample> out;
    for (;;) {
        auto s = src.next_sample();
        EXPECT_TRUE(s) << s.error().message();
        if (!s || !*s) break;
        out.push_back(std::move(**s));
    }
    return out;
}

// Puts our samples in ffprobe's form; 1 s and 200,000,000 ns become 1,200,000,000 ns.
std::vector<Packet> as_packets(const std::vector<VideoSample>& samples) {
    std::vector<Packet> out;
    for (const auto& s : samples) out.push_back({s.pts.secs * 1'000'000'000u + s.pts.nanos, s.data.size(), s.keyframe});
    return out;
}

// Joins the samples without separators, to match the output of ffmpeg_packet_bytes.
B concat(const std::vector<VideoSample>& samples) {
    B out;
    for (const auto& s : samples) out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

class Containers : public ::testing::Test {
protected:
    // Runs once for the suite. The first command makes 12 × 5 = 60 frames with key frames at 0,
    // 10, 20 and so on; the next three copy its packets without encoding again, so one set of
    // expectations fits all four AV1 files. The chain stops at the first failure and ok_ keeps the
    // outcome.
    static void SetUpTestSuite() {
        dir_ = new media_test::TempDir();
        // 12 s at 5 frames a second, a key frame every 2 s.
        ok_ = media_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=5", "-t", "12", "-c:v",
                                      "libaom-av1", "-cpu-used", "8", "-g", "10", "-keyint_min", "10", "-pix_fmt",
                                      "yuv420p", path("av1.mp4")}) &&
              media_test::run_ffmpeg({"-i", path("av1.mp4"), "-c", "copy", "-movflags", "+faststart", path("fast.mp4")}) &&
              media_test::run_ffmpeg({"-i", path("av1.mp4"), "-c", "copy", path("av1.mkv")}) &&
              media_test::run_ffmpeg({"-i", path("av1.mp4"), "-c", "copy", path("av1.webm")}) &&
              media_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=5", "-t", "1", "-c:v",
                                      "libvpx-vp9", path("vp9.mkv")});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Repeats the outcome before each test, so that missing fixtures are reported as such and the
    // test body does not run.
    void SetUp() override { ASSERT_TRUE(ok_) << "ffmpeg could not make the fixtures"; }
    // Usable only between SetUpTestSuite and TearDownTestSuite, while dir_ points to a directory.
    static std::string path(const char* name) { return (*dir_ / name).string(); }
    // ffmpeg's own copy of the video packets, back to back.
    static B ffmpeg_packet_bytes(const std::string& file) {
        // The copy is written beside the input, so the input must lie in a directory that can be
        // written to.
        const std::string out = file + ".data";
        EXPECT_TRUE(media_test::run_ffmpeg({"-i", file, "-map", "0:v", "-c", "copy", "-f", "data", out}));
        return media_test::read_file(out);
    }

    static inline media_test::TempDir* dir_ = nullptr;
    static inline bool ok_ = false;
};

TEST_F(Containers, SamplesEqualFfprobe) {
    for (const char* name : {"av1.mp4", "fast.mp4", "av1.mkv", "av1.webm"}) {
        SCOPED_TRACE(name);
        auto src = VideoSource::open(path(name));
        ASSERT_TRUE(src) << src.error().message();
        EXPECT_EQ(src->width(), 64u);
        EXPECT_EQ(src->height(), 36u);
        ASSERT_TRUE(src->codec_private());
        // False is expected for the two names ending in mp4 and true for the mkv and webm files.
        EXPECT_EQ(src->is_matroska(), std::string_view(name).ends_with("mp4") == false);
        const auto samples = read_all(*src);
        const auto expected = probe_packets(path(name));
        // 12 s at 5 frames a second. A fixed count also keeps two empty lists from passing as
        // equal.
        ASSERT_EQ(expected.size(), 60u);
        EXPECT_EQ(as_packets(samples), expected);
        // The packet lists compare sizes only; this compares the contents.
        EXPECT_EQ(concat(samples), ffmpeg_packet_bytes(path(name)));
        if (!src->is_matroska()) {
            ASSERT_TRUE(src->duration());
            EXPECT_EQ(*src->duration(), (Duration{12, 0}));
        }
    }
}

TEST_F(Containers, DecodedFramesEqualFfmpeg) {
    for (const char* name : {"fast.mp4", "av1.mkv"}) {
        SCOPED_TRACE(name);
        const std::string raw = path(name) + ".yuv";
        ASSERT_TRUE(media_test::run_ffmpeg({"-i", path(name), "-f", "rawvideo", "-pix_fmt", "yuv420p", raw}));
        const B want = media_test::read_file(raw);
        auto src = VideoSource::open(path(name));
        ASSERT_TRUE(src);
        auto dec = media::video::av1::Av1Decoder::new_single_threaded();
        ASSERT_TRUE(dec);
        std::vector<media::video::Frame> frames;
        // An ASSERT inside the lambda leaves the lambda alone, not the test. The frame count
        // checked at the end also catches pictures missing because of that.
        auto keep = [&frames](auto got) {
            ASSERT_TRUE(got) << got.error().message();
            for (auto& f : *got) frames.push_back(std::move(f));
        };
        for (const auto& s : read_all(*src)) keep(dec->send_packet(s.data, s.pts));
        // The decoder may still hold pictures after the last packet; without draining, the count
        // could fall short of 60.
        keep(dec->drain());
        // Planar form of each NV12 picture: luma, then U, then V.
        B got;
        for (const auto& f : frames) {
            ASSERT_TRUE(f.pixels.is_nv12());
            const auto& nv12 = std::get<media::video::FramePixels::Nv12>(f.pixels.form);
            got.insert(got.end(), nv12.luma->begin(), nv12.luma->end());
            for (int plane = 0; plane < 2; ++plane) {
                // A chroma row holds width / 2 pairs of U and V, so it is width bytes long. For
                // width 64, the V value (plane 1) at x = 3, y = 1 is at 1 × 64 + 2 × 3 + 1 = 71.
                // Halving without rounding up is right here because the picture is 64 by 36, both
                // even.
                for (std::uint32_t y = 0; y < f.height / 2; ++y)
                    for (std::uint32_t x = 0; x < f.width / 2; ++x)
                        got.push_back((*nv12.chroma)[std::size_t(y) * f.width + 2 * x + std::size_t(plane)]);
            }
        }
        EXPECT_EQ(frames.size(), 60u);
        // Compared as a plain bool so that a mismatch prints the two sizes and not some 200,000
        // bytes.
        EXPECT_TRUE(got == want) << got.size() << " vs " << want.size();
    }
}

TEST_F(Containers, Seeking) {
    auto mp4 = VideoSource::open(path("av1.mp4"));
    ASSERT_TRUE(mp4);
    const auto keys = probe_packets(path("av1.mp4"));
    // The expected seek results rest on this layout: packet 50 is at 50 / 5 = 10 s, and no key
    // frame lies between 8 s and it.
    ASSERT_TRUE(keys.at(50).key);  // 10 s
    for (std::uint32_t i = 41; i < 50; ++i) ASSERT_FALSE(keys.at(i).key);
    struct Case {
        Duration target;
        Duration first;
    } cases[] = {
        {{10, 500'000'000}, {10, 0}}, {{0, 0}, {0, 0}}, {{9, 999'000'000}, {8, 0}}, {{100, 0}, {10, 0}},
    };
    // A seek lands on the last key frame at or before the target: 9.999 s is just short of the one
    // at 10 s and gives 8 s, while 100 s is past the end and gives 10 s. The cases share one
    // source, so seeks go both forwards and backwards.
    for (const auto& c : cases) {
        ASSERT_TRUE(mp4->seek(c.target));
        auto s = mp4->next_sample();
        ASSERT_TRUE(s && *s);
        EXPECT_EQ((*s)->pts, c.first) << c.target.as_secs_f64();
        EXPECT_TRUE((*s)->keyframe);
    }
    // Matroska: any target goes back to the track's first sample.
    auto mkv = VideoSource::open(path("av1.mkv"));
    ASSERT_TRUE(mkv);
    auto first = mkv->next_sample();
    ASSERT_TRUE(first && *first);
    // With the first sample this makes 21 read, the last at 4 s. The target of 5 s is therefore
    // ahead of the reader, and the seek still returns to the start.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(mkv->next_sample());
    ASSERT_TRUE(mkv->seek(Duration{5, 0}));
    auto again = mkv->next_sample();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->data, (*first)->data);
    EXPECT_EQ((*again)->pts, (Duration{0, 0}));
}

TEST_F(Containers, WrongFilesAndCutMp4) {
    media_test::TempDir tmp;
    auto vp9 = VideoSource::open(path("vp9.mkv"));
    ASSERT_FALSE(vp9);
    EXPECT_EQ(vp9.error(), MediaError::no_av1_track());
    // Three bytes of text, a well-formed 12-byte box of type "junk", and the first two of the four
    // bytes that open an EBML file. The lengths are passed explicitly because a zero byte would
    // otherwise end the string.
    for (std::string_view bytes : {std::string_view("abc"), std::string_view("\0\0\0\x0cjunkjunk", 12),
                                   std::string_view("\x1a\x45", 2)}) {
        media_test::write_file(tmp / "x.bin", bytes);
        auto r = VideoSource::open(tmp / "x.bin");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "unknown or unsupported media format");
    }
    auto missing = VideoSource::open(tmp / "none.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), MediaError::Kind::Io);

    // Movie box first, media data cut off: opens, and holds the samples that lie wholly in the file.
    const B fast = media_test::read_file(path("fast.mp4"));
    // Keeps the first 60 percent, which must contain the whole movie box, as +faststart put it at
    // the front.
    const std::size_t cut = fast.size() * 6 / 10;
    media_test::write_file(tmp / "cut_fast.mp4", B(fast.begin(), fast.begin() + std::ptrdiff_t(cut)));
    auto whole = VideoSource::open(path("fast.mp4"));
    ASSERT_TRUE(whole);
    const auto all = read_all(*whole);
    auto part = VideoSource::open(tmp / "cut_fast.mp4");
    ASSERT_TRUE(part) << part.error().message();
    const auto some = read_all(*part);
    // Both bounds are needed: the cut must leave samples to compare and must also have removed
    // some.
    ASSERT_GT(some.size(), 5u);
    ASSERT_LT(some.size(), all.size());
    for (std::size_t i = 0; i < some.size(); ++i) EXPECT_EQ(some[i].data, all[i].data) << i;

    // Movie box after the media data: the cut file cannot be opened.
    const B plain = media_test::read_file(path("av1.mp4"));
    // ffmpeg writes the movie box last unless told otherwise, so the first half lacks the sample
    // tables.
    media_test::write_file(tmp / "cut_plain.mp4", B(plain.begin(), plain.begin() + std::ptrdiff_t(plain.size() / 2)));
    auto lost = VideoSource::open(tmp / "cut_plain.mp4");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), MediaError::Kind::Demux);
}

TEST_F(Containers, OversizedSampleIsRefusedAndSkipped) {
    media_test::TempDir tmp;
    B file = media_test::read_file(path("fast.mp4"));
    // The first sample's size becomes 64 MiB + 1; the file is extended (sparsely) so that it fits.
    const B stsz{'s', 't', 's', 'z'};
    auto at = std::search(file.begin(), file.end(), stsz.begin(), stsz.end());
    ASSERT_NE(at, file.end());
    // Steps from the type name over the name itself, the version and flags, the common sample size
    // and the sample count, four bytes each, to the first entry of the size table.
    const std::size_t entry = std::size_t(at - file.begin()) + 4 + 4 + 4 + 4;
    const std::uint32_t big = 67108865;
    // MP4 numbers are big-endian: 67108865 is 0x04000001, written as 04 00 00 01.
    for (int i = 0; i < 4; ++i) file[entry + std::size_t(i)] = std::uint8_t(big >> (24 - 8 * i));
    media_test::write_file(tmp / "big.mp4", file);
    // The added 80,000,000 bytes exceed the 67,108,865 claimed. Without them the sample would
    // reach past the end of the file, and the reader leaves such samples out, so the size limit
    // would not be tested.
    fs::resize_file(tmp / "big.mp4", file.size() + 80'000'000);
    auto src = VideoSource::open(tmp / "big.mp4");
    ASSERT_TRUE(src) << src.error().message();
    auto s = src->next_sample();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "decoded size 67108865 bytes exceeds the 67108864 byte limit");
    // The refused sample is consumed, so the next call gives the second one, at 1/5 s. Its bytes
    // are not compared, since positions within a chunk follow from the sizes before them.
    auto next = src->next_sample();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->pts, (Duration{0, 200'000'000}));
}

// Returns ffmpeg's checksum line for each frame. The header lines starting with # are dropped so
// that only the frames are compared. The list is written beside the input file.
std::string ffmpeg_md5(const std::string& file, const char* map) {
    const std::string out = file + ".md5";
    EXPECT_TRUE(media_test::run_ffmpeg({"-i", file, "-map", map, "-f", "framemd5", out}));
    std::ifstream in(out);
    std::string text, line;
    while (std::getline(in, line))
        if (!line.starts_with("#")) text += line + "\n";
    return text;
}

TEST_F(Containers, OurMatroskaPlaysElsewhere) {
    media_test::TempDir tmp;
    auto src = VideoSource::open(path("av1.mkv"));
    ASSERT_TRUE(src);
    const auto samples = read_all(*src);
    // Writes the first `count` samples and returns the writer unfinished, so that the caller
    // chooses between finishing the file and dropping it. The checks inside are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    auto write = [&](const fs::path& out, std::size_t count) {
        auto w = media::transcode::write_matroska_header(out, src->width(), src->height(), *src->codec_private(),
                                                         std::nullopt);
        EXPECT_TRUE(w);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_TRUE(w->write_video({samples[i].data, samples[i].pts, samples[i].keyframe}));
        }
        return std::move(*w);
    };
    const fs::path ours = tmp / "ours.mkv";
    ASSERT_TRUE(write(ours, samples.size()).finish());
    EXPECT_EQ(probe_packets(ours), probe_packets(path("av1.mkv")));
    EXPECT_EQ(ffmpeg_md5(ours.string(), "0:v"), ffmpeg_md5(path("av1.mkv"), "0:v"));
    // The stated duration is the start time of the last packet, 59 × 0.2 = 11.8 s; that packet's
    // own 0.2 s are not counted.
    EXPECT_EQ(run_ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0", ours.string()}), "11.800000\n");
    const auto [parsed, info] = run_tool("mkvinfo", {ours.string()});
    EXPECT_TRUE(parsed) << info;
    EXPECT_NE(info.find("Codec ID: V_AV1"), std::string::npos) << info;
    EXPECT_NE(info.find("Duration: 00:00:11.800000000"), std::string::npos) << info;
    // And our own reader takes it back unchanged.
    auto back = VideoSource::open(ours);
    ASSERT_TRUE(back);
    EXPECT_EQ(as_packets(read_all(*back)), as_packets(samples));

    // A writer dropped before finishing: the clusters written so far stay readable. Every key frame
    // (each 2 s) starts a cluster, so of 40 packets (0-7.8 s) the open cluster from 6 s is lost.
    const fs::path dropped = tmp / "dropped.mkv";
    { auto w = write(dropped, 40); }
    const auto got = probe_packets(dropped);
    const auto want = probe_packets(path("av1.mkv"));
    // The clusters starting at 0, 2 and 4 s hold ten packets each; the ten from 6 s on are the
    // ones lost.
    ASSERT_EQ(got.size(), 30u);
    EXPECT_EQ(got, std::vector<Packet>(want.begin(), want.begin() + 30));
}

TEST_F(Containers, OurOggOpusPlaysElsewhere) {
    media_test::TempDir tmp;
    using namespace media::transcode;
    // The identification header in its Ogg form (little-endian): stereo, 312 samples of pre-skip.
    const B head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
    const B tags = opus_tags_packet();
    const B silence{0xFC, 0xFF, 0xFE};  // one 20 ms frame of stereo silence
    B file;
    auto add = [&file](const B& page) { file.insert(file.end(), page.begin(), page.end()); };
    // Every page carries the same serial number, which ties it to this stream.
    const std::uint32_t serial = 0x5EED;
    // The identification and comment headers each get a page of their own, numbered 0 and 1, with
    // granule position 0 because they hold no audio.
    add(write_ogg_page(serial, 0, kOggFirstPage, 0, std::vector<std::span<const std::uint8_t>>{head}));
    add(write_ogg_page(serial, 1, 0, 0, std::vector<std::span<const std::uint8_t>>{tags}));
    constexpr int kPackets = 50, kPerPage = 10;
    for (int p = 0; p < kPackets / kPerPage; ++p) {
        // All ten spans refer to the same three bytes, so `silence` must outlive the page being
        // written.
        std::vector<std::span<const std::uint8_t>> packets(kPerPage, silence);
        // Each packet adds 960 samples, 20 ms at 48 kHz, on top of the pre-skip: the first audio
        // page ends at 312 + 9600 = 9912 and the fifth at 312 + 48000 = 48312.
        const std::uint64_t granule = 312 + std::uint64_t(p + 1) * kPerPage * 960;
        // Audio pages run from number 2 to 6, following the two header pages without a gap, and
        // the last is marked as the end of the stream.
        add(write_ogg_page(serial, std::uint32_t(2 + p), p + 1 == kPackets / kPerPage ? kOggLastPage : 0,
                           granule, packets));
    }
    const fs::path ogg = tmp / "silence.opus";
    media_test::write_file(ogg, file);
    EXPECT_EQ(run_ffprobe({"-show_entries", "stream=codec_name,channels,sample_rate", "-of", "csv=p=0", ogg.string()}),
              "opus,48000,2\n");
    const auto [valid, info] = run_tool("opusinfo", {ogg.string()});
    EXPECT_TRUE(valid) << info;
    EXPECT_NE(info.find("Pre-skip: 312"), std::string::npos) << info;
    // opusinfo can describe a file and still complain about it, so its text is searched as well as
    // its exit status.
    EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
    EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
    const fs::path raw = tmp / "silence.f32";
    ASSERT_TRUE(media_test::run_ffmpeg({"-i", ogg.string(), "-f", "f32le", raw.string()}));
    // 50 frames of 960 samples less the pre-skip, two channels of 4 bytes.
    EXPECT_EQ(fs::file_size(raw), std::uintmax_t(kPackets * 960 - 312) * 2 * 4);
}

}  // namespace
