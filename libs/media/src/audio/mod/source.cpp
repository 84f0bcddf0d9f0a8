/*
 * Reads an audio file through libavformat and turns its packets into interleaved float samples.
 * open_audio fills a Reader, picks one stream and sets up either the Opus decoder or a libavcodec
 * one. A consumer then loops over next_packet, drops packets of other tracks and hands the rest to
 * decode_packet, which is how waveform and decode_all work. Reading and decoding share a single
 * AVPacket inside the Reader, and seek leaves a packet there for the next read, so calls on one
 * source must not overlap.
 */
#include "media/audio/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "encoding/utf8.hpp"

namespace media::audio {

namespace {

constexpr int kStreamBuffer = 65536;
// The largest single block the audio package may allocate. Its demuxers size some blocks by what
// a file states (a WAVE INFO tag claiming 2 GiB is zero-filled whole), so a bound is set before
// the first file is opened; real tags, pictures and packets stay far below it.
constexpr std::size_t kMaxPackageAllocation = 67108864;

// The buffer starts zeroed, so the string is terminated whatever av_strerror writes.
std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Read callback for libavformat. A short read is a valid answer, so one successful read() is
// enough. End of file has to be reported as AVERROR_EOF rather than 0, and a read interrupted by a
// signal is repeated so that it does not look like a broken file.
int read_fd(void* opaque, std::uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    for (;;) {
        const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

// Seek callback for libavformat. AVSEEK_SIZE asks for the stream's length and must not move the
// position, so it is answered from fstat. AVSEEK_FORCE is masked out because lseek knows only the
// plain whence values.
std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// Writes byte by byte, so neither the host's byte order nor the alignment of p matters: 0x01020304
// is stored as 04 03 02 01.
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Inverse of put_le32. Each byte is widened to 32 unsigned bits before its shift; as a plain int,
// a high byte of 0x80 or more would be shifted into the sign bit.
std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Negative times become zero. NaN and infinity pass through or survive the max, are refused by
// from_secs_f64 and so end up as zero too.
Duration from_seconds(double secs) {
    return Duration::from_secs_f64(std::max(secs, 0.0)).value_or(Duration{});
}

// Appends the frame's samples, whatever their format, as interleaved floats.
void append_frame(const AVFrame* f, std::vector<float>& out) {
    const int ch = f->ch_layout.nb_channels;
    const int n = f->nb_samples;
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    // The old length is where this frame starts, and also what the default case below returns to.
    const std::size_t base = out.size();
    out.resize(base + std::size_t(n) * ch);
    float* dst = out.data() + base;
    // Runs one sample conversion over either memory layout. Planar input holds one plane per
    // channel, so sample i of channel c goes to dst[i * ch + c]: in stereo, sample 3 of channel 1
    // lands at index 7. The planes come from extended_data because the fixed data array has no
    // room for frames with many planar channels.
    auto each = [&](auto convert) {
        if (!planar) {
            // Interleaved already: one straight pass.
            for (std::size_t j = 0; j < std::size_t(n) * ch; ++j) dst[j] = convert(f->extended_data[0], int(j));
            return;
        }
        for (int c = 0; c < ch; ++c) {
            const std::uint8_t* plane = f->extended_data[c];
            for (int i = 0; i < n; ++i) dst[std::size_t(i) * ch + c] = convert(plane, i);
        }
    };
    // Reducing the format to its packed form lets one case serve both layouts; each() has already
    // captured which one it is.
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_FLT:
            each([](const std::uint8_t* p, int i) { return reinterpret_cast<const float*>(p)[i]; });
            break;
        case AV_SAMPLE_FMT_DBL:
            each([](const std::uint8_t* p, int i) { return float(reinterpret_cast<const double*>(p)[i]); });
            break;
        case AV_SAMPLE_FMT_S16:
            // Scaling by 1/32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
            each([](const std::uint8_t* p, int i) { return float(reinterpret_cast<const std::int16_t*>(p)[i]) * (1.0f / 32768.0f); });
            break;
        case AV_SAMPLE_FMT_S32:
            each([](const std::uint8_t* p, int i) {
                return float(reinterpret_cast<const std::int32_t*>(p)[i]) * (1.0f / 2147483648.0f);
            });
            break;
        case AV_SAMPLE_FMT_S64:
            each([](const std::uint8_t* p, int i) {
                // Divides as double and narrows to float only at the end.
                return float(double(reinterpret_cast<const std::int64_t*>(p)[i]) / 9223372036854775808.0);
            });
            break;
        case AV_SAMPLE_FMT_U8:
            // Unsigned 8-bit audio has its silence at 128: 0 becomes -1.0, 128 becomes 0.0 and 255
            // about 0.992.
            each([](const std::uint8_t* p, int i) { return float(int(p[i]) - 128) * (1.0f / 128.0f); });
            break;
        default:
            // An unknown sample format adds nothing: the space reserved above is given back,
            // leaving earlier frames in out untouched.
            out.resize(base);
            break;
    }
}

}  // namespace

// Owns the library objects behind one source. The AVIO callbacks keep a pointer to the fd member,
// so a Reader must stay at its address; AudioSource holds it on the heap, and moving a source
// moves only the pointer.
struct AudioSource::Reader {
    int fd = -1;
    AVIOContext* avio = nullptr;
    AVFormatContext* fmt = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    std::optional<AudioPacket> stashed;  // the packet a seek looked at to learn where it landed

    // Also runs for a Reader that open_audio gave up on halfway, since the free functions accept
    // null. The format context closes before the AVIO context it reads through, and fd goes last.
    // The buffer is freed through avio->buffer, not through the pointer first allocated, because
    // libavformat may have replaced it.
    ~Reader() {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&codec);
        avformat_close_input(&fmt);
        if (avio) {
            av_freep(&avio->buffer);
            avio_context_free(&avio);
        }
        if (fd >= 0) ::close(fd);
    }
};

// The special members are defined here, where Reader is a complete type, because destroying the
// owned Reader needs its destructor. A moved-from source has no Reader left, so its read, decode
// and seek methods must not be called.
AudioSource::AudioSource() : reader_(std::make_unique<Reader>()) {}
AudioSource::AudioSource(AudioSource&&) noexcept = default;
AudioSource& AudioSource::operator=(AudioSource&&) noexcept = default;
AudioSource::~AudioSource() = default;

// Each early return destroys src, and ~Reader then releases whatever was set up so far. Steps
// below therefore store what they allocate in r at once.
std::expected<AudioSource, MediaError> open_audio(const std::filesystem::path& path) {
    static std::once_flag bounded;
    // av_max_alloc changes a setting of the whole process; call_once keeps concurrent opens from
    // racing on it.
    std::call_once(bounded, [] { av_max_alloc(kMaxPackageAllocation); });
    AudioSource src;
    auto& r = *src.reader_;
    r.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (r.fd < 0) return std::unexpected(MediaError::io(path, std::strerror(errno)));
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kStreamBuffer));
    if (!buffer) return std::unexpected(MediaError::audio_decode("out of memory"));
    // The zero marks the context as read-only, hence no write callback. The callbacks receive
    // &r.fd.
    r.avio = avio_alloc_context(buffer, kStreamBuffer, 0, &r.fd, read_fd, nullptr, seek_fd);
    if (!r.avio) {
        // Without a context to own it, the buffer is still ours to free; from here on ~Reader
        // finds it through avio.
        av_free(buffer);
        return std::unexpected(MediaError::audio_decode("out of memory"));
    }
    r.fmt = avformat_alloc_context();
    if (!r.fmt) return std::unexpected(MediaError::audio_decode("out of memory"));
    r.fmt->pb = r.avio;
    // Tells avformat_close_input to leave pb alone; ~Reader frees it, and without the flag it
    // would be released twice.
    r.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name only lends its extension to the probe; a name without a valid UTF-8 extension is
    // probed by content alone.
    const std::string ext = path.extension().string();
    // For "song.mp3" the hint is "file.mp3". A name ending in a bare dot has the extension ".",
    // which the size check turns away.
    const std::string hint = ext.size() > 1 && encoding::utf8::is_valid(ext) ? "file" + ext : "";
    // On failure avformat_open_input frees the context and sets r.fmt to null, so ~Reader does not
    // free it again.
    if (int err = avformat_open_input(&r.fmt, hint.c_str(), nullptr, nullptr); err < 0) {
        return std::unexpected(MediaError::audio_decode(av_text(err)));
    }
    int idx = av_find_best_stream(r.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (idx < 0 || r.fmt->streams[idx]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
        // Some containers state their audio parameters only in the first packets.
        if (avformat_find_stream_info(r.fmt, nullptr) < 0) return std::unexpected(MediaError::no_audio_track());
        idx = av_find_best_stream(r.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (idx < 0) return std::unexpected(MediaError::no_audio_track());
    }
    AVStream* st = r.fmt->streams[idx];
    r.stream = idx;
    // The track id is the stream index, the same number next_packet writes into each packet, so
    // the two can be compared directly.
    src.track_id_ = static_cast<std::uint32_t>(idx);
    // TimeBase is unsigned, so a negative term becomes 0 instead of wrapping to a huge value. A
    // numerator of 0 is treated as "no time base", and time_base_nanos refuses a denominator of 0.
    src.time_base_ = TimeBase{static_cast<std::uint32_t>(std::max(st->time_base.num, 0)),
                              static_cast<std::uint32_t>(std::max(st->time_base.den, 0))};
    // The stream's length is counted in its time base: 90500 at 1/1000 is 90.5 s. The duration
    // stays unset when the file states none or the conversion overflows.
    if (src.time_base_.num != 0 && st->duration != AV_NOPTS_VALUE) {
        if (auto secs = time_base_seconds(st->duration, src.time_base_)) src.duration_ = from_seconds(*secs);
    }
    AVCodecParameters* par = st->codecpar;
    // Opus bypasses libavcodec: r.codec stays null and opus_ is set instead. decode_packet and
    // seek choose their path by opus_, so exactly one of the two must be ready when this function
    // succeeds.
    if (par->codec_id == AV_CODEC_ID_OPUS) {
        if (par->extradata_size <= 0 || !par->extradata) {
            return std::unexpected(MediaError::audio_decode("opus track missing OpusHead"));
        }
        // The demuxer states packet trims in samples at the codec's rate, whatever the track's
        // time base (a millisecond one in WebM): 1/48000 is their unit.
        auto dec = opus::parse_opus_head(std::span<const std::uint8_t>(par->extradata, std::size_t(par->extradata_size)),
                                         TimeBase{1, 48000});
        if (!dec) return std::unexpected(std::move(dec.error()));
        src.channels_ = dec->channels();
        // The Opus decoder is created for 48 kHz output, so this is the rate of the samples
        // whatever rate the header mentions.
        src.sample_rate_ = 48000;
        src.opus_.emplace(std::move(*dec));
    } else {
        if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0) {
            // par points into the stream itself, so the values avformat_find_stream_info discovers
            // show up in it and can be tested again straight away.
            if (avformat_find_stream_info(r.fmt, nullptr) < 0 || par->sample_rate <= 0 ||
                par->ch_layout.nb_channels <= 0) {
                return std::unexpected(MediaError::no_audio_track());
            }
        }
        src.sample_rate_ = static_cast<std::uint32_t>(par->sample_rate);
        // Capped so that the count fits its 16-bit field instead of wrapping.
        src.channels_ = static_cast<std::uint16_t>(std::min(par->ch_layout.nb_channels, 65535));
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec) {
            return std::unexpected(
                MediaError::audio_decode(fmt::format("no decoder for {}", avcodec_get_name(par->codec_id))));
        }
        r.codec = avcodec_alloc_context3(codec);
        if (!r.codec) return std::unexpected(MediaError::audio_decode("out of memory"));
        if (int err = avcodec_parameters_to_context(r.codec, par); err < 0) {
            return std::unexpected(MediaError::audio_decode(av_text(err)));
        }
        // decode_packet passes timestamps in the track's units, so the decoder has to be told what
        // those units are.
        r.codec->pkt_timebase = st->time_base;
        if (int err = avcodec_open2(r.codec, codec, nullptr); err < 0) {
            return std::unexpected(MediaError::audio_decode(av_text(err)));
        }
    }
    // u.mask is meaningful only for a native channel order; with other orders the union holds
    // something else, and channel_mask_ keeps its initial value.
    if (par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) src.channel_mask_ = par->ch_layout.u.mask;
    // The packet is needed on both paths, since next_packet reads into it for Opus as well; the
    // frame serves only libavcodec decoding.
    r.pkt = av_packet_alloc();
    r.frame = av_frame_alloc();
    if (!r.pkt || !r.frame) return std::unexpected(MediaError::audio_decode("out of memory"));

    // Container tags first, then the track's: a later tag of a kind replaces an earlier one.
    for (AVDictionary* dict : {r.fmt->metadata, st->metadata}) {
        const AVDictionaryEntry* e = nullptr;
        // Handing the previous entry back makes av_dict_get go on from there; null ends the walk.
        while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) {
            std::string key = e->key;
            // Keys are compared in lower case, so "TITLE" and "Title" both count. The lambda takes
            // unsigned char because tolower is undefined for negative char values.
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            if (key == "title") src.title_ = e->value;
            else if (key == "artist") src.artist_ = e->value;
            else if (key == "album") src.album_ = e->value;
        }
    }
    return src;
}

// Yields true with a packet, false at the end of the file, or an error. Packets of the file's
// other streams come through too, so callers compare track_id before decoding. A packet kept by
// seek is delivered first, which makes the peek in seek invisible to the reader.
std::expected<bool, MediaError> AudioSource::next_packet(AudioPacket& packet) {
    auto& r = *reader_;
    if (r.stashed) {
        packet = std::move(*r.stashed);
        r.stashed.reset();
        return true;
    }
    const int err = av_read_frame(r.fmt, r.pkt);
    if (err == AVERROR_EOF) return false;
    if (err < 0) return std::unexpected(MediaError::audio_decode(av_text(err)));
    packet.track_id = static_cast<std::uint32_t>(r.pkt->stream_index);
    packet.data.assign(r.pkt->data, r.pkt->data + r.pkt->size);
    // Falls back from the presentation time to the decoding time and then to 0, so pts never
    // carries the AV_NOPTS_VALUE marker.
    packet.pts = r.pkt->pts != AV_NOPTS_VALUE ? r.pkt->pts : r.pkt->dts != AV_NOPTS_VALUE ? r.pkt->dts : 0;
    // Callers reuse one AudioPacket for many reads, so trims of the previous packet must be wiped.
    packet.trim_start = packet.trim_end = 0;
    std::size_t side_size = 0;
    // The side data begins with two little-endian 32-bit counts, samples to drop at the start and
    // at the end. Bytes 40 08 00 00 in front mean a start trim of 2112.
    if (const std::uint8_t* side = av_packet_get_side_data(r.pkt, AV_PKT_DATA_SKIP_SAMPLES, &side_size);
        side && side_size >= 8) {
        packet.trim_start = get_le32(side);
        packet.trim_end = get_le32(side + 4);
    }
    // The payload and trims have been copied out, so the library's reference can go and r.pkt is
    // ready for reuse by the next read or decode.
    av_packet_unref(r.pkt);
    return true;
}

// Replaces the contents of out with the packet's samples. Success with an empty out is normal: a
// decoder may hold samples back, and malformed data is passed over. One packet may also yield
// several frames, which are appended in order.
std::expected<void, MediaError> AudioSource::decode_packet(const AudioPacket& packet, std::vector<float>& out) {
    out.clear();
    if (opus_) return opus_->decode_packet(packet, out);
    auto& r = *reader_;
    // av_new_packet adds the padding that libavcodec requires behind the data. A plain vector
    // lacks it, so the bytes are copied instead of being pointed at.
    if (int err = av_new_packet(r.pkt, static_cast<int>(packet.data.size())); err < 0) {
        return std::unexpected(MediaError::audio_decode(av_text(err)));
    }
    // An empty vector may have a null data(), which memcpy must not be given.
    if (!packet.data.empty()) std::memcpy(r.pkt->data, packet.data.data(), packet.data.size());
    r.pkt->pts = r.pkt->dts = packet.pts;
    // The container's trims travel with the packet, as the decoder expects them (encoder delay
    // and padding of MP3 and AAC).
    if (packet.trim_start > 0 || packet.trim_end > 0) {
        if (std::uint8_t* side = av_packet_new_side_data(r.pkt, AV_PKT_DATA_SKIP_SAMPLES, 10)) {
            // The field is 32 bits wide and unsigned; without the clamp a trim of -1 would wrap to
            // 4294967295 samples.
            put_le32(side, static_cast<std::uint32_t>(std::clamp<std::int64_t>(packet.trim_start, 0, UINT32_MAX)));
            put_le32(side + 4, static_cast<std::uint32_t>(std::clamp<std::int64_t>(packet.trim_end, 0, UINT32_MAX)));
            side[8] = side[9] = 0;
        }
    }
    int err = avcodec_send_packet(r.codec, r.pkt);
    // The decoder keeps its own reference to what it accepted, so the shared packet is released
    // whatever the result was.
    av_packet_unref(r.pkt);
    // Damaged data costs only this packet's samples; the caller sees success and goes on with the
    // next packet.
    if (err == AVERROR_INVALIDDATA) return {};
    if (err < 0 && err != AVERROR(EAGAIN)) return std::unexpected(MediaError::audio_decode(av_text(err)));
    for (;;) {
        err = avcodec_receive_frame(r.codec, r.frame);
        // EAGAIN here means that the decoder wants more input, the usual way out of the loop.
        // Draining up to that point makes room for the next packet.
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF || err == AVERROR_INVALIDDATA) break;
        if (err < 0) return std::unexpected(MediaError::audio_decode(av_text(err)));
        // Every reader of the source interleaves by its channel count: a frame the decoder made
        // with another count cannot be read that way and is skipped like a malformed packet.
        if (r.frame->ch_layout.nb_channels == int(channels_)) append_frame(r.frame, out);
        av_frame_unref(r.frame);
    }
    return {};
}

// Returns the time actually reached, which may lie before the request, or nothing if the demuxer
// cannot seek. In that case a stashed packet and the decoder's state are left as they were.
std::optional<Duration> AudioSource::seek(Duration position) {
    auto& r = *reader_;
    AVStream* st = r.fmt->streams[r.stream];
    // Capping at 9,000,000,000 s keeps the product at 9.0e18, below the signed 64-bit maximum of
    // about 9.22e18.
    const std::int64_t ns = static_cast<std::int64_t>(std::min<std::uint64_t>(position.secs, 9'000'000'000ull)) *
                                1'000'000'000 + position.nanos;
    // Converts to the track's ticks: 1.5 s in a 1/48000 time base is 72000.
    const std::int64_t ts = av_rescale_q(ns, AVRational{1, 1'000'000'000}, st->time_base);
    if (av_seek_frame(r.fmt, r.stream, ts, AVSEEK_FLAG_BACKWARD) < 0) return std::nullopt;
    // Must come before the loop below, or next_packet would return the packet from before the seek
    // and its old time would be reported.
    r.stashed.reset();
    // Where it landed: the time of the track's first packet from here, kept for the next read.
    Duration reached = position;
    AudioPacket p;
    for (;;) {
        auto more = next_packet(p);
        // If nothing more can be read, reached keeps the requested position.
        if (!more || !*more) break;
        if (p.track_id != track_id_) continue;
        if (time_base_.num != 0) {
            if (auto secs = time_base_seconds(p.pts, time_base_)) reached = from_seconds(*secs);
        }
        r.stashed = std::move(p);
        break;
    }
    // The decoder carries history from the old position, which would spill into the first samples
    // at the new one. next_packet never touches the decoder, so clearing it after the peek is
    // early enough.
    if (opus_) opus_->reset();
    else avcodec_flush_buffers(r.codec);
    return reached;
}

// One frame is a sample for each channel: 96000 samples in stereo at 48 kHz are 48000 frames, or
// one second. Channel count and rate are raised to at least 1 to avoid dividing by zero, and an
// overflowing product is held at the maximum instead of wrapping.
Duration DecodedAudio::duration() const {
    const std::uint64_t frames = samples.size() / std::max<std::uint16_t>(channels, 1);
    std::uint64_t ns = 0;
    if (__builtin_mul_overflow(frames, 1'000'000'000ull, &ns)) ns = std::numeric_limits<std::uint64_t>::max();
    return Duration::from_nanos(ns / std::max<std::uint32_t>(sample_rate, 1));
}

// Reduces the track to one lowest and highest value per bucket, taken over the channels together.
// The source is taken by value and read from its current position until its end or until longest
// is reached.
std::expected<Waveform, MediaError> waveform(AudioSource source, std::uint32_t peaks_per_second, Duration longest) {
    const std::uint64_t pps = std::clamp<std::uint32_t>(peaks_per_second, 1, 200);
    const std::uint64_t rate = std::max<std::uint32_t>(source.sample_rate(), 1);
    // Rounds down to whole frames: 44100 Hz at 200 peaks per second gives 220 frames, not 220.5. A
    // rate below the requested peak count still gets one frame per bucket.
    const std::uint64_t per_peak = std::max<std::uint64_t>(rate / pps, 1);
    // The comparison is written as !(x > 0) so that NaN also yields 0, and huge products are
    // capped first because converting an out-of-range double to an integer is undefined.
    const double limit_f = double(rate) * longest.as_secs_f64();
    const std::uint64_t limit = !(limit_f > 0) ? 0
                                : limit_f >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : static_cast<std::uint64_t>(limit_f);
    const std::size_t ch = std::max<std::uint16_t>(source.channels(), 1);

    Waveform w;
    // Starting with lo above hi marks a bucket in which no usable sample has been seen.
    float lo = std::numeric_limits<float>::max(), hi = -std::numeric_limits<float>::max();
    std::uint64_t in_bucket = 0, total = 0;
    // Closes the current bucket and starts the next. A bucket of nothing but NaN becomes a 0, 0
    // pair, and peaks beyond full scale, which float decoders can produce, are clamped to -1..1.
    auto push = [&] {
        if (lo > hi) w.peaks.emplace_back(0.0f, 0.0f);
        else w.peaks.emplace_back(std::clamp(lo, -1.0f, 1.0f), std::clamp(hi, -1.0f, 1.0f));
        lo = std::numeric_limits<float>::max();
        hi = -std::numeric_limits<float>::max();
        in_bucket = 0;
    };
    AudioPacket packet;
    std::vector<float> samples;
    bool done = false;
    while (!done) {
        auto more = source.next_packet(packet);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (packet.track_id != source.track_id()) continue;
        if (auto d = source.decode_packet(packet, samples); !d) return std::unexpected(std::move(d.error()));
        const std::size_t frames = samples.size() / ch;
        for (std::size_t f = 0; f < frames && !done; ++f) {
            for (std::size_t c = 0; c < ch; ++c) {
                const float v = samples[f * ch + c];
                if (v < lo) lo = v;  // NaN compares false both ways and changes nothing
                if (v > hi) hi = v;
            }
            if (++in_bucket == per_peak) push();
            // The check follows the count, so even a limit of 0 takes in one frame.
            if (++total >= limit) done = true;
        }
    }
    // The last bucket is usually only partly filled but still gets its peak.
    if (in_bucket > 0) push();
    // States the real bucket length after rounding, so that peaks stay aligned with time: 220
    // frames at 44100 Hz are 4,988,662 ns rather than 5 ms.
    w.bucket = Duration{per_peak / rate, std::uint32_t((per_peak * 1'000'000'000ull / rate) % 1'000'000'000ull)};
    std::uint64_t ns = 0;
    if (__builtin_mul_overflow(total, 1'000'000'000ull, &ns)) ns = std::numeric_limits<std::uint64_t>::max();
    w.duration = Duration::from_nanos(ns / rate);
    return w;
}

// Holds the whole track in memory. An error at any packet discards what was decoded up to then.
std::expected<DecodedAudio, MediaError> decode_all(const std::filesystem::path& path) {
    auto src = open_audio(path);
    if (!src) return std::unexpected(std::move(src.error()));
    DecodedAudio out;
    out.sample_rate = src->sample_rate();
    out.channels = src->channels();
    // Growing a large buffer step by step costs a copy and fresh pages each time: the stated
    // length sizes it once (a little more, for rounding and padding).
    if (const auto& d = src->duration()) {
        // Ten seconds of 48 kHz stereo reserve 10.1 * 48000 * 2 = 969600 floats. The length is
        // only a claim by the file, so a figure of 1e9 samples or more is ignored and the buffer
        // grows as samples arrive.
        const double n = (d->as_secs_f64() + 0.1) * double(out.sample_rate) * double(out.channels);
        if (n > 0 && n < 1e9) out.samples.reserve(static_cast<std::size_t>(n));
    }
    AudioPacket packet;
    std::vector<float> samples;
    for (;;) {
        auto more = src->next_packet(packet);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (packet.track_id != src->track_id()) continue;
        if (auto d = src->decode_packet(packet, samples); !d) return std::unexpected(std::move(d.error()));
        out.samples.insert(out.samples.end(), samples.begin(), samples.end());
    }
    return out;
}

}  // namespace media::audio
