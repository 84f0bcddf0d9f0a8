/*
 * Decodes AV1 packets into frames with libdav1d. Opening a decoder sets the library up once and
 * creates a context; each packet is then copied into a dav1d buffer and run through a loop that
 * hands over bytes and takes out finished pictures in turn. Every picture is checked and copied
 * into a frame of its own before dav1d gets it back, and the frame goes to a sink that can stop
 * the loop by returning false. The calls that return vectors are the same paths behind a
 * collecting sink. After the last packet, a drain fetches the pictures the context still holds.
 */
#include "media/video/av1.hpp"

#include <utility>
#include <dav1d/dav1d.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "loglib/log.hpp"
#include "media/video/yuv.hpp"
#include "video/av1/av1_internal.hpp"

LOGLIB_MODULE("media::video::av1")

namespace media::video::av1 {

namespace detail {

std::int64_t to_timestamp(Duration pts) {
    // The clamp keeps a huge time from wrapping to a negative one. The quotient is 9223372036, so
    // that many seconds still multiply without overflow and one second more saturates.
    constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (pts.secs > kMax / 1'000'000'000u) return std::numeric_limits<std::int64_t>::max();
    std::uint64_t ns = pts.secs * 1'000'000'000u;
    // The nanoseconds are taken from the limit rather than added to ns, so the test cannot itself
    // overflow. With 9223372036 seconds, 854775807 nanoseconds give exactly the maximum.
    if (ns > kMax - pts.nanos) return std::numeric_limits<std::int64_t>::max();
    return std::int64_t(ns + pts.nanos);
}

// Zero and negative stamps become the zero duration, since the unsigned cast would turn -1 into an
// enormous time.
Duration from_timestamp(std::int64_t ns) { return ns < 1 ? Duration{} : Duration::from_nanos(std::uint64_t(ns)); }

std::expected<Frame, MediaError> picture_to_frame(const PictureView& pic) {
    // Must come before the unsigned casts and the h - 1 below: a negative side would turn huge and
    // a zero height would wrap.
    if (pic.width <= 0 || pic.height <= 0) return std::unexpected(MediaError::malformed("zero-sized image"));
    const auto w = std::uint32_t(pic.width), h = std::uint32_t(pic.height);
    if (w > kMaxPictureSide || h > kMaxPictureSide) {
        return std::unexpected(MediaError::dimensions(w, h, kMaxPictureSide));
    }
    // Layouts 0 to 3 are dav1d's I400, I420, I422 and I444; the range is checked before the cast
    // so that no other value reaches the enum.
    if (pic.layout < 0 || pic.layout > 3) {
        return std::unexpected(MediaError::unsupported_pixel_format(fmt::format("layout {}", pic.layout)));
    }
    const auto layout = static_cast<yuv::ChromaLayout>(pic.layout);
    const auto shifts = yuv::layout_shifts(layout);
    // Samples deeper than 8 bits take two bytes each, so a 10-bit row of 100 samples is 200 bytes.
    const std::size_t bps = pic.bit_depth > 8 ? 2 : 1;
    // The last row counts without its stride padding, which need not be readable: 100x50 at 8 bits
    // with stride 128 gives 128 * 49 + 100 = 6372 bytes.
    const std::size_t y_len = std::size_t(pic.y_stride) * (h - 1) + w * bps;
    // Rounds up, because an odd side still has a chroma sample for its last row: height 5 in 4:2:0
    // gives (5 + 1) >> 1 = 3 rows.
    const std::size_t c_rows = (h + shifts.y) >> shifts.y;
    const std::size_t c_len = layout == yuv::ChromaLayout::I400
                                  ? 0
                                  : std::size_t(pic.uv_stride) * (c_rows - 1) + ((w + shifts.x) >> shifts.x) * bps;
    if (!pic.planes[0]) return std::unexpected(MediaError::malformed("picture without luma plane"));
    if (layout != yuv::ChromaLayout::I400) {
        if (!pic.planes[1]) return std::unexpected(MediaError::malformed("picture without u plane"));
        if (!pic.planes[2]) return std::unexpected(MediaError::malformed("picture without v plane"));
    }

    Frame frame;
    frame.width = w;
    frame.height = h;
    frame.pts = from_timestamp(pic.timestamp);
    // NV12 has one chroma pair for each 2x2 block of luma, so odd sizes take the RGBA path along
    // with the other layouts and depths.
    if (pic.bit_depth == 8 && layout == yuv::ChromaLayout::I420 && w % 2 == 0 && h % 2 == 0) {
        auto luma = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h);
        for (std::uint32_t r = 0; r < h; ++r) {
            // Copying row by row drops the stride padding, so the frame's luma is packed at
            // exactly w bytes a row.
            std::memcpy(luma->data() + std::size_t(r) * w, pic.planes[0] + std::int64_t(r) * pic.y_stride, w);
        }
        // Each chroma row holds w / 2 pairs, again w bytes, over half the rows: a 4x4 picture has
        // 16 luma and 8 chroma bytes.
        auto chroma = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * (h / 2));
        for (std::uint32_t i = 0; i < h / 2; ++i) {
            const std::uint8_t* u = pic.planes[1] + std::int64_t(i) * pic.uv_stride;
            const std::uint8_t* v = pic.planes[2] + std::int64_t(i) * pic.uv_stride;
            std::uint8_t* o = chroma->data() + std::size_t(i) * w;
            for (std::uint32_t j = 0; j < w / 2; ++j) {
                // NV12 interleaves the two chroma planes with U first; swapping these lines would
                // swap the colours.
                o[2 * j] = u[j];
                o[2 * j + 1] = v[j];
            }
        }
        frame.pixels.form = FramePixels::Nv12{std::move(luma), std::move(chroma)};
        return frame;
    }
    yuv::YuvPlanes planes;
    // The planes point into the decoder's memory, while the conversion writes a new buffer, so the
    // frame does not depend on the picture afterwards.
    planes.y = {pic.planes[0], y_len};
    if (layout != yuv::ChromaLayout::I400) {
        planes.u = {pic.planes[1], c_len};
        planes.v = {pic.planes[2], c_len};
    }
    planes.y_stride = pic.y_stride;
    planes.uv_stride = pic.uv_stride;
    planes.width = w;
    planes.height = h;
    planes.bit_depth = std::uint32_t(pic.bit_depth);
    planes.layout = layout;
    frame.pixels.form =
        FramePixels::Rgba{std::make_shared<const std::vector<std::uint8_t>>(yuv::yuv_to_rgba(planes))};
    return frame;
}

std::expected<void, MediaError> send_each(const SendFn& send, const RemainingFn& remaining, const PictureFn& picture,
                                          const FrameSink& sink) {
    for (int i = 0; i < kMaxHandOvers; ++i) {
        int status = send();
        // EAGAIN is no failure: the decoder takes no more bytes until pictures are taken out,
        // which the inner loop does before the next try.
        if (status != 0 && status != DAV1D_ERR(EAGAIN)) {
            return std::unexpected(MediaError::av1_decode(fmt::format("decoder error {} (errno {})", status, -status)));
        }
        for (;;) {
            auto f = picture();
            if (!f) return std::unexpected(f.error());
            if (!*f) break;
            // A stop asked for by the sink counts as success. Bytes not yet taken stay with the
            // caller, who has to release them.
            if (!sink(std::move(**f))) return {};
        }
        // Both conditions are needed: after EAGAIN, or with bytes left over, another round has to
        // offer the data again.
        if (status == 0 && remaining() == 0) return {};
    }
    return std::unexpected(MediaError::av1_decode("decoder made no progress"));
}

// The frames a run hands its sink, collected until `max_frames` are in (the sink then stops it).
static std::expected<std::vector<Frame>, MediaError> collect_frames(
    std::size_t max_frames, const std::function<std::expected<void, MediaError>(const FrameSink&)>& run) {
    std::vector<Frame> frames;
    // Without this early return the sink would store one frame before it compares the count, so a
    // limit of 0 would yield a frame.
    if (max_frames == 0) return frames;
    auto done = run([&](Frame f) {
        frames.push_back(std::move(f));
        // False comes with the frame that fills the limit, so a limit of 1 stops at the first
        // frame and no second one is taken.
        return frames.size() < max_frames;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return frames;
}

std::expected<std::vector<Frame>, MediaError> send_loop(const SendFn& send, const RemainingFn& remaining,
                                                        const PictureFn& picture, std::size_t max_frames) {
    return collect_frames(max_frames, [&](const FrameSink& sink) { return send_each(send, remaining, picture, sink); });
}

}  // namespace detail

namespace {

Dav1dContext* ctx_of(void* p) { return static_cast<Dav1dContext*>(p); }

// dav1d returns negated errno values, so a status of -22 is reported as errno 22.
MediaError status_error(int s) { return MediaError::av1_decode(fmt::format("decoder error {} (errno {})", s, -s)); }

// Takes at most one picture, with three outcomes: a frame, an empty optional when the decoder has
// none ready, or an error. The loops of send_each and drain_to end on the empty one.
std::expected<std::optional<Frame>, MediaError> decode_av1_picture(Dav1dContext* ctx) {
    Dav1dPicture pic{};
    int s = dav1d_get_picture(ctx, &pic);
    if (s == DAV1D_ERR(EAGAIN)) return std::optional<Frame>{};
    if (s != 0) return std::unexpected(status_error(s));
    detail::PictureView view;
    for (int i = 0; i < 3; ++i) view.planes[i] = static_cast<const std::uint8_t*>(pic.data[i]);
    view.y_stride = pic.stride[0];
    // dav1d gives two strides, one for luma and one that both chroma planes share.
    view.uv_stride = pic.stride[1];
    view.width = pic.p.w;
    view.height = pic.p.h;
    view.layout = int(pic.p.layout);
    view.bit_depth = pic.p.bpc;
    view.timestamp = pic.m.timestamp;
    auto frame = detail::picture_to_frame(view);
    // Released only after the pixels were copied, and before the result is looked at, so a refused
    // picture gives its reference back too.
    dav1d_picture_unref(&pic);
    if (!frame) return std::unexpected(frame.error());
    return std::optional<Frame>(std::move(*frame));
}

}  // namespace

// Exported by libdav1d for its own tools, not declared in its public headers.
extern "C" void dav1d_set_cpu_flags_mask(unsigned mask);

namespace detail {

void configure_dav1d() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait until the mask is set.
    static const bool done = [] {
        // libdav1d 1.0's AVX-512 code reads far outside its buffers on some damaged AV1 data, and
        // a crafted picture crashes the program that decodes it; its AVX2 code decodes (or refuses)
        // the same data soundly. Later releases keep AVX-512.
        const char* v = dav1d_version();
        unsigned major = 0, minor = 0;
        // Both numbers have to parse: "1.0.0" sets the mask, while "1.4.1" or an unreadable
        // version leaves the CPU flags alone.
        if (v && std::sscanf(v, "%u.%u", &major, &minor) == 2 && major == 1 && minor == 0) {
            constexpr unsigned kX86Avx512Icl = 1u << 4;
            // The mask names the features dav1d may use, so inverting the one bit leaves all the
            // others allowed.
            dav1d_set_cpu_flags_mask(~kX86Avx512Icl);
        }
        return true;
    }();
    (void)done;
}

}  // namespace detail

namespace {

// dav1d's own messages ("Unknown OBU type ..." when a HEIC's HEVC data is tried as AV1) go to our
// log at debug instead of straight to standard error.
__attribute__((format(printf, 2, 0))) void log_dav1d(void*, const char* format, va_list ap) {
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, ap);
    if (n < 0) return;
    // vsnprintf returns the length the full text would have had. A message of 600 characters
    // returns 600 but only 511 are in the buffer, so the view is cut to that.
    std::string_view message(text, std::min<std::size_t>(std::size_t(n), sizeof text - 1));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    LOGLIB_DEBUG("dav1d", LOGLIB_KV("message", message));
}

}  // namespace

std::expected<Av1Decoder, MediaError> Av1Decoder::open(bool single_threaded) {
    detail::configure_dav1d();
    Dav1dSettings s;
    // Fills in the whole struct, so it has to run before the fields set below.
    dav1d_default_settings(&s);
    s.logger.cookie = nullptr;
    s.logger.callback = &log_dav1d;
    // dav1d counts this limit in pixels: 16384 * 16384, whatever the shape of the picture.
    s.frame_size_limit = 268435456u;
    if (single_threaded) {
        // With one thread and a frame delay of one, dav1d does not hold pictures back to decode
        // several frames in parallel.
        s.n_threads = 1;
        s.max_frame_delay = 1;
    }
    Dav1dContext* ctx = nullptr;
    int rc = dav1d_open(&ctx, &s);
    if (rc == DAV1D_ERR(EAGAIN)) return std::unexpected(MediaError::av1_decode("unexpected EAGAIN"));
    if (rc != 0) return std::unexpected(status_error(rc));
    if (!ctx) return std::unexpected(MediaError::av1_decode("decoder open returned no context"));
    return Av1Decoder(ctx);
}

// The source is left with a null context, so its destructor closes nothing and the context has one
// owner.
Av1Decoder::Av1Decoder(Av1Decoder&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Av1Decoder& Av1Decoder::operator=(Av1Decoder&& o) noexcept {
    // Moving a decoder onto itself would otherwise close the very context it is meant to keep.
    if (this != &o) {
        close();
        ctx_ = std::exchange(o.ctx_, nullptr);
    }
    return *this;
}

Av1Decoder::~Av1Decoder() { close(); }

// May be called repeatedly: the pointer is cleared after the first close, and the destructor comes
// through here as well.
void Av1Decoder::close() {
    if (ctx_) {
        Dav1dContext* c = ctx_of(ctx_);
        dav1d_close(&c);
        ctx_ = nullptr;
    }
}

void Av1Decoder::flush() {
    // Discards what dav1d has buffered but keeps the context open for further packets; on a closed
    // decoder it does nothing.
    if (ctx_) dav1d_flush(ctx_of(ctx_));
}

std::expected<void, MediaError> Av1Decoder::send_packet_to(std::span<const std::uint8_t> bytes, Duration pts,
                                                           const FrameSink& sink) {
    if (!ctx_) return std::unexpected(MediaError::av1_decode("decoder is closed"));
    Dav1dData data{};
    std::uint8_t* buf = dav1d_data_create(&data, bytes.size());
    if (!buf) return std::unexpected(MediaError::av1_decode("failed to allocate packet buffer"));
    // The packet is copied because dav1d may hold on to the data after this call, when the
    // caller's span could be gone.
    if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
    // The stamp travels with the data and comes back on the picture, where picture_to_frame turns
    // it into the frame's time.
    data.m.timestamp = detail::to_timestamp(pts);
    Dav1dContext* ctx = ctx_of(ctx_);
    auto result = detail::send_each([&] { return dav1d_send_data(ctx, &data); }, [&] { return data.sz; },
                                    [&] { return decode_av1_picture(ctx); }, sink);
    // dav1d clears the data once it has taken all of it. If the sink stopped early or an error
    // ended the loop, the reference is still ours to drop.
    if (data.sz > 0 || data.ref) dav1d_data_unref(&data);
    return result;
}

std::expected<std::vector<Frame>, MediaError> Av1Decoder::send_packet(std::span<const std::uint8_t> bytes,
                                                                      Duration pts, std::size_t max_frames) {
    // With max_frames 0 nothing runs, so the packet is not even sent to the decoder.
    return detail::collect_frames(max_frames, [&](const FrameSink& sink) { return send_packet_to(bytes, pts, sink); });
}

std::expected<void, MediaError> Av1Decoder::drain_to(const FrameSink& sink) {
    // Draining a closed decoder succeeds with no frames, whereas sending a packet to one is an
    // error.
    if (!ctx_) return {};
    for (;;) {
        auto f = decode_av1_picture(ctx_of(ctx_));
        if (!f) return std::unexpected(f.error());
        // Ends when no picture is ready or when the sink has had enough; in the second case later
        // pictures stay in the decoder for another call.
        if (!*f || !sink(std::move(**f))) return {};
    }
}

std::expected<std::vector<Frame>, MediaError> Av1Decoder::drain(std::size_t max_frames) {
    return detail::collect_frames(max_frames, [&](const FrameSink& sink) { return drain_to(sink); });
}

namespace {

// Fits the decoder to the general VideoDecoder interface by forwarding to the Av1Decoder it owns;
// the sink and its stop rule pass through unchanged.
class Dav1dVideoDecoder final : public VideoDecoder {
public:
    explicit Dav1dVideoDecoder(Av1Decoder d) : d_(std::move(d)) {}
    void release() override { d_.close(); }
    bool is_open() const override { return true; }
    std::expected<void, MediaError> send_packet(std::span<const std::uint8_t> data, Duration pts,
                                                const FrameSink& sink) override {
        return d_.send_packet_to(data, pts, sink);
    }
    std::expected<void, MediaError> drain(const FrameSink& sink) override { return d_.drain_to(sink); }
    void flush() override { d_.flush(); }

private:
    Av1Decoder d_;
};

}  // namespace

std::expected<BoxedDecoder, MediaError> boxed_decoder() {
    auto d = Av1Decoder::new_default();
    if (!d) return std::unexpected(d.error());
    return BoxedDecoder{std::make_unique<Dav1dVideoDecoder>(std::move(*d)), "dav1d"};
}

}  // namespace media::video::av1
