// media-encode IN OUT.mkv [--cpu|--ffmpeg|--auto] [--audio FILE] [--quality Q] [--speed S]
// Re-encodes the video of IN (decoded by ffmpeg) as AV1 in Matroska with the chosen encoder; with
// --audio the built-in encoder's file also gets FILE's audio as Opus.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "media/transcode/audio.hpp"
#include "media/transcode/decode.hpp"
#include "media/video/av1_encoder.hpp"
#include "common/parse_number.hpp"

namespace {

// Returns the exit code for main to pass on: 2 for a wrong command line, against 1 from fail for
// work that went wrong.
int usage(const char* self) {
    std::fprintf(stderr, "usage: %s IN OUT.mkv [--cpu|--ffmpeg|--auto] [--audio FILE] [--quality 0-255] [--speed 0-10]\n",
                 self);
    return 2;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "media-encode: %s\n", text.c_str());
    return 1;
}

// The frame cut to even dimensions (the encoders' rule), rows kept whole otherwise.
std::vector<std::uint8_t> even_frame(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
    const std::uint32_t ew = w & ~1u, eh = h & ~1u;
    // An even frame is returned as a plain copy. Otherwise the last column, the last row or both
    // are dropped.
    if (ew == w && eh == h) return rgba;
    std::vector<std::uint8_t> out(std::size_t(ew) * eh * 4);
    for (std::uint32_t y = 0; y < eh; ++y) {
        // Source and destination rows differ in length, so each row is copied by itself. A 5 x 3
        // frame becomes 4 x 2: 16 bytes are taken from each of the first two 20-byte rows.
        std::memcpy(out.data() + std::size_t(y) * ew * 4, rgba.data() + std::size_t(y) * w * 4, std::size_t(ew) * 4);
    }
    return out;
}

// Decimal digits only, at most `max`: strtol took "-5" as a huge value and "4x" as 4.
bool number_within(std::string_view text, unsigned max, unsigned& out) {
    const auto v = common::parse_whole_unsigned<unsigned>(text);
    // On refusal out keeps its value. The limit is checked here, so main can narrow the number to
    // a byte without loss.
    if (!v || *v > max) return false;
    out = *v;
    return true;
}

}  // namespace

// All options are checked before a file is opened, so a wrong command line leaves no output
// behind. Without --audio the chosen encoder writes the file itself; with it, main muxes the video
// packets and the Opus track.
int main(int argc, char** argv) {
    if (argc < 3) return usage(argv[0]);
    const std::string in = argv[1], out = argv[2];
    auto pref = media::video::EncoderPreference::Auto;
    std::string audio_path;
    unsigned quality = 96, speed = 8;
    // The last of several encoder options wins. An option that lacks its value matches no branch
    // with i + 1 < argc and ends in the usage line.
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cpu") pref = media::video::EncoderPreference::Cpu;
        else if (a == "--ffmpeg") pref = media::video::EncoderPreference::Ffmpeg;
        else if (a == "--auto") pref = media::video::EncoderPreference::Auto;
        else if (a == "--audio" && i + 1 < argc) audio_path = argv[++i];
        else if (a == "--quality" && i + 1 < argc) {
            if (!number_within(argv[++i], 255, quality)) return usage(argv[0]);
        } else if (a == "--speed" && i + 1 < argc) {
            if (!number_within(argv[++i], 10, speed)) return usage(argv[0]);
        } else return usage(argv[0]);
    }

    auto decoder = media::transcode::decode::FfmpegDecoder::open(in);
    if (!decoder) return fail(decoder.error().message());
    // Clearing the lowest bit is the same cut that even_frame makes, so the encoder is opened for
    // the size of the frames it will be sent.
    const std::uint32_t w = decoder->width() & ~1u, h = decoder->height() & ~1u;
    // The clip's rate as it is: rounded to whole frames a second, a clip at 10.64 fps came out 3% short.
    auto [fps, fps_den] = media::video::frame_rate_fraction(decoder->fps());
    // A rate of 0 cannot time frames, so one frame a second stands in for it.
    if (fps == 0) fps = 1, fps_den = 1;
    const media::video::EncodeParams params{w, h, fps, static_cast<std::uint8_t>(quality), static_cast<std::uint8_t>(speed),
                                            fps_den};
    const std::string rate = media::video::rate_arg(params);
    std::uint64_t frames = 0;

    if (audio_path.empty()) {
        auto enc = media::video::open_video_encoder(pref, params, out);
        if (!enc) return fail(enc.error());
        std::fprintf(stderr, "encoder: %s, %ux%u at %s fps\n", (*enc)->name().c_str(), w, h, rate.c_str());
        for (;;) {
            auto f = decoder->read_frame();
            if (!f) return fail(f.error().message());
            // A read has three outcomes: an error, a frame, or an empty value at the end of the
            // video.
            if (!*f) break;
            const auto rgba = (*f)->to_rgba();
            if (auto s = (*enc)->send_frame(even_frame(*rgba, (*f)->width, (*f)->height)); !s) return fail(s.error());
            ++frames;
        }
        // The file is complete only after finish, so its error counts as much as that of a frame.
        if (auto done = (*enc)->finish(); !done) return fail(done.error());
        std::fprintf(stderr, "%llu frames\n", static_cast<unsigned long long>(frames));
        return 0;
    }

    // With audio: the built-in encoder's packets, muxed beside the Opus track.
    if (pref == media::video::EncoderPreference::Ffmpeg) return fail("--audio needs the built-in encoder (--cpu)");
    auto audio = media::transcode::OpusTranscoder::open(audio_path);
    if (!audio) return fail(audio.error().message());
    auto enc = media::video::BuiltinAv1Encoder::new_context(params);
    if (!enc) return fail(enc.error().message());
    std::fprintf(stderr, "encoder: %s, %ux%u at %s fps, Opus %u channel(s)\n", (*enc)->name().c_str(), w, h, rate.c_str(),
                 unsigned(audio->channels()));
    std::optional<media::transcode::MatroskaWriter> slot;
    // Passed as a function so that the codec record is asked for when the writer needs it, not
    // before the encoder has run.
    auto record = [&] { return (*enc)->codec_record(); };
    auto mux = [&](const std::vector<media::transcode::EncodedPacket>& packets) -> std::expected<void, std::string> {
        // The encoder may return no packets for a frame; the loop then does nothing and the writer
        // is left for a later call.
        for (const auto& p : packets) {
            auto writer = media::transcode::writer_slot(slot, &*audio, out, w, h, record);
            if (!writer) return std::unexpected(writer.error().message());
            if (auto m = media::transcode::mux_video_packet(**writer, &*audio, p); !m) {
                return std::unexpected(m.error().message());
            }
        }
        return {};
    };
    for (;;) {
        auto f = decoder->read_frame();
        if (!f) return fail(f.error().message());
        if (!*f) break;
        const auto rgba = (*f)->to_rgba();
        auto packets = (*enc)->encode_frame(even_frame(*rgba, (*f)->width, (*f)->height));
        if (!packets) return fail(packets.error().message());
        if (auto m = mux(*packets); !m) return fail(m.error());
        ++frames;
    }
    // Packets still inside the encoder come out here and must be muxed before the remaining audio
    // is written.
    auto rest = (*enc)->flush();
    if (!rest) return fail(rest.error().message());
    if (auto m = mux(*rest); !m) return fail(m.error());
    // Asked for once more because the loop below needs the writer, even if no video packet ever
    // reached mux.
    auto writer = media::transcode::writer_slot(slot, &*audio, out, w, h, record);
    if (!writer) return fail(writer.error().message());
    // The audio that runs past the last video frame.
    for (;;) {
        std::optional<media::transcode::EncodedPacket> p = std::move(audio->held);
        // Moving from an optional leaves it engaged, so without the reset the same emptied packet
        // would be taken again on each pass. The held packet goes first, being older than what
        // encode_opus returns next.
        audio->held.reset();
        if (!p) {
            auto next = media::transcode::encode_opus(*audio);
            if (!next) return fail(next.error().message());
            p = std::move(*next);
        }
        if (!p) break;
        if (auto a = (*writer)->write_audio(*p); !a) return fail(a.error().message());
    }
    // The calls above have filled slot, so it can be dereferenced; finish consumes the writer,
    // which must not be used afterwards.
    if (auto done = std::move(*slot).finish(); !done) return fail(done.error().message());
    std::fprintf(stderr, "%llu frames\n", static_cast<unsigned long long>(frames));
    return 0;
}
