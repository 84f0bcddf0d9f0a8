// media_audio_bench: run by hand. In one run, each of ours against its reference:
//   - the built-in AV1 encoder on 120 frames of 640x360 against ffmpeg's libaom-av1, same settings;
//   - Opus transcoding of a 10-minute WAV against opusenc --bitrate 96;
//   - MP3 and FLAC decoding against ffmpeg -f f32le;
//   - one spectrum hop against FFTW's transform of the same 2048 points.
// The inputs are made with ffmpeg in the private scratch directory and removed at the end.
//   media_audio_bench [av1|opus|decode|spectrum]   one part only
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/timing.hpp"
#include "common/private_dir.hpp"
#include "media/audio/source.hpp"
#include "media/process.hpp"
#include "media/spectrum.hpp"
#include "media/transcode/audio.hpp"
#include "media/video/av1_encoder.hpp"
#include "media/video/programs.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times our media code against external programs and FFTW in four independent parts. run and
// ffmpeg start the child processes, both for making inputs and as timed references, seconds takes
// the wall time of one call, and report prints the pair with its ratio. Inputs are made before the
// clock starts, and the Opus and decoding parts share one WAV. A child gets no standard input, so
// it cannot wait for the terminal, and its error text is printed when it fails.
bool run(media::process::Command c) {
    c.stdin_to(media::process::Stdio::Null);
    auto out = c.output();
    if (!out || !out->status.success()) {
        std::fprintf(stderr, "failed: %s\n", out ? media::process::lossy_trimmed(out->err).c_str() : "spawn");
        return false;
    }
    return true;
}

bool ffmpeg(const std::vector<std::string>& args) {
    auto c = media::video::ffmpeg_command();
    // With -y ffmpeg overwrites an existing output without asking, a question nobody could answer
    // with stdin closed off.
    c.args({"-hide_banner", "-loglevel", "error", "-y"}).args(args);
    return run(std::move(c));
}

// Measures one call by wall clock. For the external references this includes starting the process.
template <typename F>
double seconds(F&& f) {
    const auto a = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - a).count();
}

// Both figures are times, so a ratio below 1 means ours is faster.
void report(const std::string& what, double ours, const std::string& ref_name, double ref, const char* target) {
    fmt::print("{:<38} ours {:8.3f} s   {:<26} {:8.3f} s   ratio {:.2f} (target {})\n", what, ours, ref_name, ref,
               ours / ref, target);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    // Without an argument each part runs. A name that matches no part runs none of them.
    auto want = [&](const char* part) { return only.empty() || only == part; };
    auto base = common::private_temp_dir();
    if (!base) return 1;
    const fs::path dir = *base / "media-audio-bench";
    fs::create_directories(dir);

    // 1. AV1: 120 frames of 640x360, quality 96 (constant quantizer 24), speed 8.
    if (want("av1")) {
    const fs::path raw = dir / "frames.rgba";
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-frames:v", "120", "-f", "rawvideo", "-pix_fmt",
                 "rgba", raw.string()})) {
        return 1;
    }
    // One frame is 640 * 360 * 4 = 921,600 bytes, so the 120 frames take 110,592,000 bytes.
    std::vector<std::uint8_t> frames(fs::file_size(raw));
    {
        // The frames are loaded before the clock starts, so our figure covers opening the encoder,
        // encoding and finishing, but not this read.
        FILE* f = std::fopen(raw.c_str(), "rb");
        if (!f || std::fread(frames.data(), 1, frames.size(), f) != frames.size()) return 1;
        std::fclose(f);
    }
    const double ours_enc = seconds([&] {
        auto enc = media::video::BuiltinAv1Encoder::open({640, 360, 30, 96, 8}, dir / "ours.mkv");
        if (!enc) return;
        const std::size_t n = 640 * 360 * 4;
        // The condition admits whole frames only. The last one starts at 119 * 921,600 =
        // 109,670,400 and ends exactly at the buffer's end.
        for (std::size_t at = 0; at + n <= frames.size(); at += n) (void)(*enc)->send_frame(std::span(frames).subspan(at, n));
        (void)(*enc)->finish();
    });
    const double ref_enc = seconds([&] {
        // With libaom, -b:v 0 beside -crf selects constant quality with no bitrate limit, and
        // -lag-in-frames 0 turns off look-ahead.
        ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgba", "-s", "640x360", "-r", "30", "-i", raw.string(), "-c:v",
                "libaom-av1", "-crf", "24", "-b:v", "0", "-cpu-used", "8", "-lag-in-frames", "0", "-pix_fmt", "yuv420p",
                (dir / "ref.mkv").string()});
    });
    report("AV1 encode 120 x 640x360", ours_enc, "ffmpeg libaom-av1", ref_enc, "<= 1.1");
    }

    // 2. Opus: 10 minutes of 44.1 kHz stereo.
    const fs::path wav = dir / "ten.wav";
    // Made when either part that reads it is wanted. The right channel is the left at 0.7, so the
    // two channels differ in level.
    if ((want("opus") || want("decode")) && !ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=600,pan=stereo|c0=c0|c1=0.7*c0",
                 "-c:a", "pcm_s16le", wav.string()})) {
        return 1;
    }
    if (want("opus")) {
    std::size_t packets = 0;
    const double ours_opus = seconds([&] {
        auto t = media::transcode::OpusTranscoder::open(wav);
        if (!t) return;
        while (true) {
            auto p = media::transcode::encode_opus(*t);
            // An error and an empty result both end the loop. A count of 0 packets in the report
            // means that nothing was encoded.
            if (!p || !*p) break;
            ++packets;
        }
    });
    media::process::Command opusenc("opusenc");
    opusenc.args({"--quiet", "--bitrate", "96", wav.string(), (dir / "ref.opus").string()});
    // The command is moved into run, so it can be started only once.
    const double ref_opus = seconds([&] { run(std::move(opusenc)); });
    report(fmt::format("Opus transcode 10 min ({} packets)", packets), ours_opus, "opusenc --bitrate 96", ref_opus,
           "<= 1.1");
    }

    // 3. Decoding to floats.
    if (want("decode"))
    for (const auto& [name, codec] : {std::pair{"ten.mp3", "libmp3lame"}, std::pair{"ten.flac", "flac"}}) {
        const fs::path file = dir / name;
        // Both files are encoded from the same WAV, outside the timed calls.
        if (!ffmpeg({"-i", wav.string(), "-c:a", codec, file.string()})) return 1;
        std::size_t samples = 0;
        // Both decode packet after packet into floats and keep nothing: ours into one reused buffer,
        // ffmpeg into /dev/null.
        const double ours = seconds([&] {
            // Opening the file is timed too, as it is for ffmpeg.
            auto src = media::audio::open_audio(file);
            if (!src) return;
            media::audio::AudioPacket packet;
            std::vector<float> out;
            while (true) {
                auto more = src->next_packet(packet);
                if (!more || !*more) break;
                // Packets of other tracks and packets that fail to decode are skipped and do not
                // add to the sample count.
                if (packet.track_id != src->track_id() || !src->decode_packet(packet, out)) continue;
                samples += out.size();
            }
        });
        const double ref = seconds([&] { ffmpeg({"-i", file.string(), "-f", "f32le", "/dev/null"}); });
        report(fmt::format("decode {} ({} samples)", name, samples), ours, "ffmpeg -f f32le", ref, "<= 1.1");
    }

    // 4. One spectrum hop (down-mix, window, transform, bands) against FFTW's transform alone.
    if (want("spectrum")) {
        // Two channels of 1,024 frames make 2,048 floats, the hop for the stereo Spectrum below.
        std::vector<float> hop(2 * 1024);
        for (std::size_t i = 0; i < hop.size(); ++i) hop[i] = std::sin(float(i) * 0.01f);
        media::spectrum::Spectrum s(48000, 2);
        fftwf_complex* in = fftwf_alloc_complex(2048);
        fftwf_complex* out = fftwf_alloc_complex(2048);
        // Planning with FFTW_MEASURE overwrites both arrays, so the input must be filled after
        // this line.
        fftwf_plan plan = fftwf_plan_dft_1d(2048, in, out, FFTW_FORWARD, FFTW_MEASURE);
        // The samples go into the real parts and the imaginary parts are set to 0, since the plan
        // is a complex transform.
        for (int i = 0; i < 2048; ++i) in[i][0] = hop[std::size_t(i) % hop.size()], in[i][1] = 0;
        const int reps = 2000;
        // Both callables repeat their work 2,000 times, so the times compare directly: 0.010 s
        // means 5 us for one hop.
        const auto t = bench::best_of_each(5, {[&] {
                                                   for (int r = 0; r < reps; ++r) s.compute_spectrum(hop);
                                               },
                                               [&] {
                                                   for (int r = 0; r < reps; ++r) fftwf_execute(plan);
                                               }});
        report("spectrum hop (x2000)", t[0], "FFTW 2048-point transform", t[1], "<= 5");
        // The plan refers to both arrays, so it is destroyed before they are freed. Memory from
        // fftwf_alloc_complex must go back through fftwf_free.
        fftwf_destroy_plan(plan);
        fftwf_free(in);
        fftwf_free(out);
    }
    // Removes the generated inputs and the encoded outputs together, so it has to come after the
    // last part that reads them.
    fs::remove_all(dir);
    return 0;
}
