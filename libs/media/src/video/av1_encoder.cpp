/*
 * Encodes RGBA frames to AV1 on the CPU with libaom and writes them to a Matroska file. Setup
 * configures the codec and builds the av1C record from its sequence header, because the container
 * header needs that record before the first frame. Each frame is then converted to I420, encoded
 * at a time counted from the number of frames so far, and its packets written at once. Finishing
 * drains the codec before it closes the file, and after that the encoder refuses further calls.
 * The last function chooses between this encoder and the ffmpeg one.
 */
#include "media/video/av1_encoder.hpp"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <dav1d/dav1d.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "media/video/yuv.hpp"

namespace media::video {

namespace {

std::string aom_text(aom_codec_ctx_t* codec, std::string_view step) {
    // The text comes from the codec's own state, so this has to be called right after the failed
    // call and before the codec is destroyed.
    const char* err = aom_codec_error(codec);
    const char* detail = aom_codec_error_detail(codec);
    std::string text = fmt::format("{} {}: {}", kBuiltinEncoderName, step, err ? err : "unknown error");
    if (detail && *detail) text += fmt::format(" ({})", detail);
    return text;
}

// Threads for the encoder's row and tile work: the machine's parallelism, at most 16.
unsigned encoder_threads() {
    // The standard lets this return 0 when the number is unknown; the clamp makes that one thread.
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, 16u);
}

}  // namespace

// Owns the codec. The live flag is set once initialisation succeeded, so a context that never got
// that far is not destroyed, and each later error return cleans up by itself.
struct BuiltinAv1Encoder::Context {
    aom_codec_ctx_t codec{};
    bool live = false;
    ~Context() {
        if (live) aom_codec_destroy(&codec);
    }
};

Duration encoded_frame_time(std::uint64_t frame, std::uint32_t fps, std::uint32_t fps_den) {
    // Without a rate, frames are one second apart, which matches the 1/1 time base that
    // new_context sets.
    if (fps == 0) return Duration{frame, 0};
    // The length of a frame is rounded down to whole nanoseconds first and then multiplied. At
    // 30000/1001 a frame lasts 33366666 ns, so frame 3 starts at 100099998 ns.
    return Duration::from_nanos(frame * (1'000'000'000ull * std::max<std::uint32_t>(fps_den, 1) / fps));
}

// Builds the av1C record: four bytes of flags taken from the parsed header, then the sequence
// header OBU itself. The flags have to agree with that OBU, so they are derived from it and not
// from the encode parameters.
std::expected<std::vector<std::uint8_t>, MediaError> av1c_from_sequence_header(std::span<const std::uint8_t> obu) {
    Dav1dSequenceHeader seq{};
    if (obu.empty() || dav1d_parse_sequence_header(&seq, obu.data(), obu.size()) != 0) {
        return std::unexpected(MediaError::av1_encode("the encoder's sequence header does not parse"));
    }
    const auto& op = seq.operating_points[0];
    // Turns dav1d's major and minor level back into the index the bitstream uses: level 5.1 gives
    // (5 - 2) * 4 + 1 = 13. The clamp keeps it within the five bits it has below.
    const int level = std::clamp((op.major_level - 2) * 4 + op.minor_level, 0, 31);
    std::vector<std::uint8_t> out;
    out.reserve(4 + obu.size());
    out.push_back(0x81);  // marker 1, version 1
    out.push_back(static_cast<std::uint8_t>(((seq.profile & 7) << 5) | level));
    // hbd is 0, 1 or 2 for 8, 10 or 12 bits, so the high-depth bit is set for both of the deeper
    // ones and the next bit for 12 alone. Main-tier 8-bit 4:2:0 with chr 0 gives 0x0C.
    out.push_back(static_cast<std::uint8_t>(((op.tier & 1) << 7) | ((seq.hbd > 0 ? 1 : 0) << 6) |
                                            ((seq.hbd == 2 ? 1 : 0) << 5) | ((seq.monochrome & 1) << 4) |
                                            ((seq.ss_hor & 1) << 3) | ((seq.ss_ver & 1) << 2) | (seq.chr & 3)));
    out.push_back(0);  // no initial presentation delay
    out.insert(out.end(), obu.begin(), obu.end());
    return out;
}

BuiltinAv1Encoder::BuiltinAv1Encoder() : ctx_(std::make_unique<Context>()) {}
BuiltinAv1Encoder::~BuiltinAv1Encoder() = default;

std::expected<std::unique_ptr<BuiltinAv1Encoder>, MediaError> BuiltinAv1Encoder::new_context(
    const EncodeParams& params) {
    const auto w = params.width, h = params.height;
    // The sides must be even because encode_frame halves them for the chroma planes.
    if (w < 1 || w > kMaxEncodeDimension || h < 1 || h > kMaxEncodeDimension || w % 2 || h % 2) {
        return std::unexpected(MediaError::av1_encode(
            fmt::format("invalid encode dimensions {}x{} (must be even, <= {})", w, h, kMaxEncodeDimension)));
    }
    // The object owns everything from here on, so any error return below also releases the codec.
    std::unique_ptr<BuiltinAv1Encoder> enc(new BuiltinAv1Encoder());
    enc->width_ = w;
    enc->height_ = h;
    enc->fps_ = params.fps;
    // A denominator of 0 counts as 1, the same rule encoded_frame_time follows.
    enc->fps_den_ = std::max<std::uint32_t>(params.fps_den, 1);

    // Speed 10 exists only in the real-time mode; below it the good-quality mode.
    const unsigned speed = std::min<unsigned>(params.speed, 10);
    const unsigned usage = speed >= 10 ? AOM_USAGE_REALTIME : AOM_USAGE_GOOD_QUALITY;
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg{};
    // Fills the whole configuration, so it has to come before the fields set below.
    if (aom_codec_enc_config_default(iface, &cfg, usage) != AOM_CODEC_OK) {
        return std::unexpected(MediaError::av1_encode(fmt::format("{} context: no default configuration",
                                                                  kBuiltinEncoderName)));
    }
    cfg.g_w = w;
    cfg.g_h = h;
    // One tick a frame: the time base is the rate turned over (a second without a rate). libaom
    // refuses a tick longer than a second, so under one frame a second the tick is 1 / fps and a
    // frame lasts fps_den ticks.
    const bool slow = params.fps != 0 && enc->fps_den_ > params.fps;
    // At 30000/1001 the tick is 1001/30000 s and a frame takes one. With fps 1 and fps_den 5, one
    // frame in five seconds, the tick is 1 s and a frame takes five.
    enc->ticks_ = slow ? enc->fps_den_ : 1;
    cfg.g_timebase.num = static_cast<int>(params.fps == 0 || slow ? 1 : enc->fps_den_);
    cfg.g_timebase.den = static_cast<int>(std::max<std::uint32_t>(params.fps, 1));
    // Constant quantizer on libaom's 0-63 scale; no look-ahead, so packets leave in input order.
    const unsigned q = params.quality / 4u;
    // Setting both bounds to the same value leaves the rate control no room to move: quality 100
    // gives q 25, and 255 gives 63.
    cfg.rc_end_usage = AOM_Q;
    cfg.rc_min_quantizer = q;
    cfg.rc_max_quantizer = q;
    cfg.g_lag_in_frames = 0;
    cfg.g_threads = encoder_threads();
    auto& codec = enc->ctx_->codec;
    // On failure live stays false, so the context's destructor leaves the codec alone.
    if (aom_codec_enc_init(&codec, iface, &cfg, 0) != AOM_CODEC_OK) {
        auto text = aom_text(&codec, "context");
        return std::unexpected(MediaError::av1_encode(std::move(text)));
    }
    enc->ctx_->live = true;
    // In this rate mode the quantizer level is a control of its own, beside the bounds above.
    // Controls work only on an initialised codec, so they cannot move ahead of the init call.
    if (aom_codec_control(&codec, AOME_SET_CQ_LEVEL, static_cast<int>(q)) != AOM_CODEC_OK ||
        aom_codec_control(&codec, AOME_SET_CPUUSED, static_cast<int>(speed)) != AOM_CODEC_OK ||
        aom_codec_control(&codec, AV1E_SET_ROW_MT, 1) != AOM_CODEC_OK) {
        return std::unexpected(MediaError::av1_encode(aom_text(&codec, "context")));
    }

    aom_fixed_buf_t* headers = aom_codec_get_global_headers(&codec);
    if (!headers) return std::unexpected(MediaError::av1_encode(aom_text(&codec, "context")));
    std::vector<std::uint8_t> obu(static_cast<const std::uint8_t*>(headers->buf),
                                  static_cast<const std::uint8_t*>(headers->buf) + headers->sz);
    // libaom hands over both the buffer and the struct that describes it; the bytes were copied
    // above, so both are freed here.
    std::free(headers->buf);
    std::free(headers);
    auto record = av1c_from_sequence_header(obu);
    if (!record) return std::unexpected(std::move(record.error()));
    enc->record_ = std::move(*record);
    return enc;
}

std::expected<std::unique_ptr<BuiltinAv1Encoder>, MediaError> BuiltinAv1Encoder::open(
    const EncodeParams& params, const std::filesystem::path& output) {
    // The encoder comes first, so bad parameters or a failed setup return before anything is done
    // with the output path.
    auto enc = new_context(params);
    if (!enc) return enc;
    auto writer = transcode::write_matroska_header(output, params.width, params.height,
                                                   std::span<const std::uint8_t>((*enc)->record_), std::nullopt);
    if (!writer) return std::unexpected(std::move(writer.error()));
    (*enc)->writer_.emplace(std::move(*writer));
    return enc;
}

// Appends whatever packets the codec has ready to out, which may be none, and leaves those already
// there in place.
std::expected<void, MediaError> BuiltinAv1Encoder::receive_packets(std::vector<transcode::EncodedPacket>& out) {
    // A null iterator starts a new walk over the packets of the latest encode call; libaom
    // advances it until it returns null.
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx_->codec, &iter)) {
        if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
        const auto* bytes = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
        transcode::EncodedPacket p;
        // Copied because the buffer belongs to libaom and is valid only until the next call on the
        // codec.
        p.data.assign(bytes, bytes + pkt->data.frame.sz);
        // A negative time becomes 0 before the unsigned cast. Dividing by the ticks of a frame
        // gives back its number: at five ticks, time 10 is frame 2, which at one frame in five
        // seconds starts at 10 s.
        const auto ticks = static_cast<std::uint64_t>(std::max<aom_codec_pts_t>(pkt->data.frame.pts, 0));
        p.pts = encoded_frame_time(ticks / ticks_, fps_, fps_den_);
        p.keyframe = (pkt->data.frame.flags & AOM_FRAME_IS_KEY) != 0;
        out.push_back(std::move(p));
    }
    return {};
}

std::expected<std::vector<transcode::EncodedPacket>, MediaError> BuiltinAv1Encoder::encode_frame(
    std::span<const std::uint8_t> rgba) {
    // Widened before multiplying, so the product is not limited to 32 bits. The exact match
    // ensures that the conversion gets four bytes for each pixel.
    const std::size_t expected = std::size_t(width_) * height_ * 4;
    if (rgba.size() != expected) {
        return std::unexpected(
            MediaError::av1_encode(fmt::format("frame is {} bytes, expected {}", rgba.size(), expected)));
    }
    const auto yuv = convert_yuv(rgba, width_, height_);
    aom_image_t img;
    if (!aom_img_alloc(&img, AOM_IMG_FMT_I420, width_, height_, 1)) {
        return std::unexpected(MediaError::av1_encode(fmt::format("{} send: cannot allocate a frame",
                                                                  kBuiltinEncoderName)));
    }
    const std::uint32_t cw = width_ / 2, ch = height_ / 2;
    for (std::uint32_t row = 0; row < height_; ++row) {
        // Rows are copied one at a time because libaom's stride can be wider than the picture,
        // while the converted planes are packed.
        std::memcpy(img.planes[AOM_PLANE_Y] + std::size_t(row) * img.stride[AOM_PLANE_Y],
                    yuv.y.data() + std::size_t(row) * width_, width_);
    }
    for (std::uint32_t row = 0; row < ch; ++row) {
        std::memcpy(img.planes[AOM_PLANE_U] + std::size_t(row) * img.stride[AOM_PLANE_U],
                    yuv.u.data() + std::size_t(row) * cw, cw);
        std::memcpy(img.planes[AOM_PLANE_V] + std::size_t(row) * img.stride[AOM_PLANE_V],
                    yuv.v.data() + std::size_t(row) * cw, cw);
    }
    // Times are counted in ticks and must grow with each frame: at five ticks a frame, frame 2
    // starts at 10 and lasts 5.
    const auto rc = aom_codec_encode(&ctx_->codec, &img, static_cast<aom_codec_pts_t>(frames_ * ticks_), ticks_, 0);
    // Freed before the status is checked, so the error return does not leak the image.
    aom_img_free(&img);
    if (rc != AOM_CODEC_OK) return std::unexpected(MediaError::av1_encode(aom_text(&ctx_->codec, "send")));
    // Counted only after a successful encode, so a refused frame leaves no gap in the timeline.
    ++frames_;
    std::vector<transcode::EncodedPacket> packets;
    if (auto r = receive_packets(packets); !r) return std::unexpected(std::move(r.error()));
    return packets;
}

std::expected<std::vector<transcode::EncodedPacket>, MediaError> BuiltinAv1Encoder::flush() {
    std::vector<transcode::EncodedPacket> packets;
    // A null frame ends the input; the encoder is drained until it hands out nothing more.
    for (;;) {
        if (aom_codec_encode(&ctx_->codec, nullptr, 0, 0, 0) != AOM_CODEC_OK) {
            return std::unexpected(MediaError::av1_encode(aom_text(&ctx_->codec, "receive")));
        }
        const std::size_t before = packets.size();
        if (auto r = receive_packets(packets); !r) return std::unexpected(std::move(r.error()));
        // A round that added no packet means that the codec is empty; the count is compared
        // because receive_packets succeeds either way.
        if (packets.size() == before) break;
    }
    return packets;
}

std::expected<void, std::string> BuiltinAv1Encoder::send_frame(std::span<const std::uint8_t> rgba) {
    if (finished_) return std::unexpected(std::string("encoder finished"));
    if (!writer_) return std::unexpected(std::string("writer finished"));
    auto packets = encode_frame(rgba);
    // Packets go to the file as they come, so a failed write leaves the earlier ones written.
    if (!packets) return std::unexpected(packets.error().message());
    for (const auto& p : *packets) {
        if (auto w = writer_->write_video(p); !w) return std::unexpected(w.error().message());
    }
    return {};
}

std::expected<void, std::string> BuiltinAv1Encoder::finish() {
    if (finished_) return std::unexpected(std::string("encoder finished"));
    // Set before any step that can fail, so a failed finish cannot be run again and later frames
    // are refused.
    finished_ = true;
    if (!writer_) return std::unexpected(std::string("writer finished"));
    transcode::MatroskaWriter writer = std::move(*writer_);
    // The optional still holds a moved-from writer after the move, so it is emptied explicitly.
    // The local writer is then destroyed on every return path.
    writer_.reset();
    // The codec's last packets have to be written before the file is closed below.
    auto packets = flush();
    if (!packets) return std::unexpected(packets.error().message());
    for (const auto& p : *packets) {
        if (auto w = writer.write_video(p); !w) return std::unexpected(w.error().message());
    }
    if (auto f = std::move(writer).finish(); !f) return std::unexpected(f.error().message());
    return {};
}

std::string BuiltinAv1Encoder::name() const { return fmt::format("CPU ({})", kBuiltinEncoderName); }

std::expected<std::unique_ptr<VideoEncoder>, std::string> open_video_encoder(EncoderPreference preference,
                                                                             const EncodeParams& params,
                                                                             const std::filesystem::path& output) {
    // Auto takes this encoder only when video_encoder_name() has none to offer; every other case
    // goes to the ffmpeg sink.
    const bool builtin = preference == EncoderPreference::Cpu ||
                         (preference == EncoderPreference::Auto && !video_encoder_name().has_value());
    if (builtin) {
        auto enc = BuiltinAv1Encoder::open(params, output);
        if (!enc) return std::unexpected(enc.error().message());
        return std::unique_ptr<VideoEncoder>(std::move(*enc));
    }
    auto sink = ffmpeg_video_sink(params, output);
    if (!sink) return std::unexpected(std::move(sink.error()));
    return std::unique_ptr<VideoEncoder>(std::move(*sink));
}

}  // namespace media::video
