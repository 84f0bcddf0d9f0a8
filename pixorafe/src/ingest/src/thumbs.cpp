#include "pixorafe/ingest/thumbs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/private_dir.hpp"
#include "encoding/encoding.hpp"
#include "media/image.hpp"
#include "media/process.hpp"
#include "media/transcode/decode.hpp"
#include "media/video/avif.hpp"
#include "media/video/encode.hpp"
#include "media/video/probe.hpp"
#include "media/video/programs.hpp"
#include "common/uuid.hpp"
#include "pixorafe/ingest/resize.hpp"
#include "pixorafe/ingest/thumbhash.hpp"
#include "pixoraserver_repo/util.hpp"

namespace pixorafe::ingest::thumbs {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

RgbaImage orient_owned(RgbaImage image, std::uint8_t mirror, std::uint8_t quarter_turns) {
    if (!mirror && quarter_turns % 4 == 0) return image;
    return orient(image, mirror, quarter_turns);
}

// The EXIF orientation of a decoded picture. A HEIF whose container rotates or mirrors it comes out
// of its decoder upright already, and phones write the same turn into EXIF as well: it is not
// applied twice.
RgbaImage orient_decoded(RgbaImage image, std::span<const std::uint8_t> bytes, std::uint8_t mirror,
                         std::uint8_t quarter_turns) {
    if (media::image::orientation_in_container(bytes)) return image;
    return orient_owned(std::move(image), mirror, quarter_turns);
}

// Runs `f` on a thread of its own when one can be started, else at once on the caller's.
template <class F>
std::thread start_or_run(bool concurrent, F&& f) {
    if (concurrent) {
        try {
            return std::thread(std::forward<F>(f));
        } catch (const std::system_error&) {
        }
    }
    f();
    return {};
}

}  // namespace

RgbaImage orient(const RgbaImage& in, std::uint8_t mirror, std::uint8_t quarter_turns) {
    const std::uint32_t w = in.width, h = in.height;
    const unsigned q = quarter_turns % 4;
    RgbaImage out;
    out.width = (q % 2) ? h : w;
    out.height = (q % 2) ? w : h;
    out.pixels.assign(std::size_t{out.width} * out.height * 4, 0);
    if (in.pixels.size() < std::size_t{w} * h * 4) return out;
    const std::uint32_t ow = out.width;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* row = in.pixels.data() + std::size_t{y} * w * 4;
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t ox, oy;
            switch (q) {
                case 0: ox = mirror ? w - 1 - x : x; oy = y; break;
                case 2: ox = mirror ? x : w - 1 - x; oy = h - 1 - y; break;
                case 1:
                    if (mirror) { ox = y; oy = x; }
                    else { ox = h - 1 - y; oy = x; }
                    break;
                default:
                    if (mirror) { ox = h - 1 - y; oy = w - 1 - x; }
                    else { ox = y; oy = w - 1 - x; }
                    break;
            }
            std::memcpy(out.pixels.data() + (std::size_t{oy} * ow + ox) * 4, row + std::size_t{x} * 4, 4);
        }
    }
    return out;
}

std::expected<RgbaImage, ImportError> fit_within(const RgbaImage& image, std::uint32_t edge, unsigned threads) {
    if (edge == 0) edge = 1;
    if (image.width <= edge && image.height <= edge) return image;
    const double s = std::min(static_cast<double>(edge) / image.width, static_cast<double>(edge) / image.height);
    auto side = [](double v) {
        double r = std::round(v);
        r = std::clamp(r, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
        return std::max<std::uint32_t>(static_cast<std::uint32_t>(r), 1);
    };
    const std::uint32_t nw = side(image.width * s), nh = side(image.height * s);
    auto px = resize::lanczos3_rgba(image.pixels, image.width, image.height, nw, nh, threads);
    if (!px) {
        const char* what = px.error().kind == resize::ResizeError::Kind::Source ? "resize source: " : "resize: ";
        return std::unexpected(ImportError::unsupported(what + px.error().text));
    }
    RgbaImage out;
    out.width = nw;
    out.height = nh;
    out.pixels = std::move(*px);
    return out;
}

std::expected<std::string, ImportError> placeholder(const RgbaImage& small) {
    auto h = thumbhash::rgba_to_thumbhash(small.width, small.height, small.pixels);
    if (!h) return std::unexpected(ImportError::unsupported("placeholder: " + h.error()));
    return encoding::hex_encode(std::span<const std::uint8_t>(*h));
}

bool ffmpeg_works() {
    media::process::Command cmd(media::video::ffmpeg_path());
    cmd.arg("-version")
        .deadline(media::video::kEncoderProbeDeadline)
        .stdin_to(media::process::Stdio::Null)
        .stdout_to(media::process::Stdio::Null)
        .stderr_to(media::process::Stdio::Null);
    auto st = cmd.status();
    return st && st->success();
}

std::expected<void, ImportError> transcode_video() {
    return std::unexpected(ImportError::unsupported("video transcode lands with the video milestone"));
}

namespace {

// The scratch folder, made when missing. It lives in the per-user private directory, never at a
// guessable place in a shared one.
std::expected<std::filesystem::path, ImportError> scratch_dir() {
    auto base = common::private_temp_dir();
    if (!base) return std::unexpected(ImportError::io(std::string(SCRATCH_DIR), base.error()));
    std::filesystem::path dir = *base / SCRATCH_DIR;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ImportError::io(dir, ec));
    return dir;
}

// A symbolic link to a file in the scratch directory, removed with this.
struct ScratchLink {
    std::filesystem::path path;

    static std::expected<ScratchLink, ImportError> to(const std::filesystem::path& target) {
        auto dir = scratch_dir();
        if (!dir) return std::unexpected(dir.error());
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(target, ec);
        if (ec) return std::unexpected(ImportError::io(target, ec));
        // The extension is kept: ffmpeg guesses some formats from it.
        std::string name = common::new_uuid_v4();
        const std::string ext = target.extension().string();
        if (ext.find('%') == std::string::npos) name += ext;
        ScratchLink link{*dir / name};
        std::filesystem::create_symlink(absolute, link.path, ec);
        if (ec) return std::unexpected(ImportError::io(link.path, ec));
        return link;
    }
    ScratchLink(std::filesystem::path p) : path(std::move(p)) {}
    ScratchLink(ScratchLink&& o) noexcept : path(std::exchange(o.path, {})) {}
    ScratchLink& operator=(ScratchLink&&) = delete;
    ~ScratchLink() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove(path, ignored);
    }
};

// The first picture, as video_frame; a large file's scaled down by ffmpeg to fit within `fit` a
// side when fit is not 0, with the size it would have had unscaled in `full`.
std::expected<RgbaImage, ImportError> first_frame(const PictureRef& path, std::span<const std::uint8_t> bytes,
                                                 std::uint32_t fit, std::pair<std::uint32_t, std::uint32_t>& full) {
    if (path.large && path.file) {
        if (!ffmpeg_works())
            return std::unexpected(ImportError::unsupported(
                fmt::format("{}: too large to decode in memory, and ffmpeg is not available", path.display)));
    } else {
        auto still = media::image::decode_still(bytes);
        if (still) return std::move(*still);
        // An archive entry names no file that ffmpeg could open.
        if (!path.file || !ffmpeg_works()) return std::unexpected(ImportError::media(still.error()));
    }
    // ffmpeg reads "%d" in a picture's path as a frame number and decodes another file of that
    // "sequence" (a%d.jpg as a1.jpg): such a file is handed over through a link of a plain name.
    std::filesystem::path input = *path.file;
    std::optional<ScratchLink> link;
    if (input.native().find('%') != std::string::npos) {
        auto made = ScratchLink::to(input);
        if (!made) return std::unexpected(made.error());
        link.emplace(std::move(*made));
        input = link->path;
    }
    using media::transcode::decode::FfmpegDecoder;
    auto decoder = path.large && fit != 0 ? FfmpegDecoder::open_fitted(input, fit) : FfmpegDecoder::open(input);
    if (!decoder) return std::unexpected(ImportError::media(decoder.error()));
    auto frame = decoder->read_frame_within(media::transcode::decode::kFrameDeadline);
    if (!frame) return std::unexpected(ImportError::media(frame.error()));
    if (!*frame) return std::unexpected(ImportError::unsupported(fmt::format("ffmpeg produced no frame for {}", path.display)));
    // The unscaled size as the frames come out: a clip stored on its side is turned upright.
    const auto& info = decoder->info();
    const bool turned = media::video::quarter_turned(info.rotation);
    full = {(turned ? info.height : info.width) & ~1u, (turned ? info.width : info.height) & ~1u};
    return std::move(**frame).into_image();
}

}  // namespace

std::uint64_t decoded_memory(const PictureRef& path, std::span<const std::uint8_t> bytes, bool fitted) {
    constexpr std::uint64_t kPerPixel = 4 * DECODED_COPIES;  // RGBA, in each copy
    if (path.large && fitted) return std::uint64_t{PREVIEW_EDGE} * PREVIEW_EDGE * kPerPixel;
    if (auto size = media::image::still_size(bytes)) return std::uint64_t{size->first} * size->second * kPerPixel;
    // An archive entry that the still decoder cannot read fails without a decode.
    if (!path.file) return 0;
    return std::numeric_limits<std::uint64_t>::max();
}

std::expected<RgbaImage, ImportError> video_frame(const PictureRef& path, std::span<const std::uint8_t> bytes) {
    std::pair<std::uint32_t, std::uint32_t> full;
    return first_frame(path, bytes, 0, full);
}

std::expected<std::vector<std::uint8_t>, ImportError> encode_avif(const RgbaImage& image, std::uint32_t crf) {
    auto dir = scratch_dir();
    if (!dir) return std::unexpected(dir.error());
    const std::filesystem::path file = *dir / (common::new_uuid_v4() + ".avif");
    auto encoded = media::video::encode_avif_still(image, crf, file);
    struct Remove {
        const std::filesystem::path& p;
        ~Remove() {
            std::error_code ignored;
            std::filesystem::remove(p, ignored);
        }
    } remove{file};
    if (!encoded) return std::unexpected(ImportError::media(encoded.error()));
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(ImportError::io_errno(file, errno ? errno : ENOENT));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(ImportError::io_errno(file, EIO));
    // ffmpeg exits 0 even when the disk refused the end of its output: what it left is no picture.
    if (!media::video::avif::is_whole(bytes))
        return std::unexpected(ImportError::io(file.string(), "encoder output cut short"));
    return bytes;
}

std::expected<std::optional<std::pair<std::vector<std::uint8_t>, std::string>>, ImportError> encode_full_avif(
    const RgbaImage& image) {
    if (!media::video::avif_encoder_name()) return std::optional<std::pair<std::vector<std::uint8_t>, std::string>>{};
    auto bytes = encode_avif(image, FULL_CRF);
    if (!bytes) return std::unexpected(bytes.error());
    std::string h = pixoraserver::repo::blobs::sha256_hex(std::span<const unsigned char>(bytes->data(), bytes->size()));
    return std::optional(std::make_pair(std::move(*bytes), std::move(h)));
}

std::expected<Thumbnails, ImportError> make_thumbnails(const PictureRef& path, std::span<const std::uint8_t> bytes,
                                                       std::uint8_t mirror, std::uint8_t quarter_turns) {
    // No rendition is larger than the preview, so a picture too large to hold comes from ffmpeg
    // already fitted to it.
    std::pair<std::uint32_t, std::uint32_t> full{0, 0};
    auto frame = first_frame(path, bytes, PREVIEW_EDGE, full);
    if (!frame) return std::unexpected(frame.error());
    const bool fitted = full.first != 0 && (full.first != frame->width || full.second != frame->height);
    RgbaImage oriented = orient_decoded(std::move(*frame), bytes, mirror, quarter_turns);
    auto small = fit_within(oriented, PLACEHOLDER_EDGE);
    if (!small) return std::unexpected(small.error());
    auto ph = placeholder(*small);
    if (!ph) return std::unexpected(ph.error());
    Thumbnails t;
    t.placehash = std::move(*ph);
    t.width = oriented.width;
    t.height = oriented.height;
    if (fitted) {
        // The size of the picture itself, as it is turned.
        const bool swap = quarter_turns % 2 == 1;
        t.width = swap ? full.second : full.first;
        t.height = swap ? full.first : full.second;
    }
    if (!media::video::ffmpeg_available()) return t;
    auto r512 = fit_within(oriented, THUMB_EDGE);
    if (!r512) return std::unexpected(r512.error());
    auto r2048 = fit_within(oriented, PREVIEW_EDGE);
    if (!r2048) return std::unexpected(r2048.error());
    if (auto e = encode_avif(*r512, THUMB_CRF)) t.thumb = std::move(*e);
    if (auto e = encode_avif(*r2048, PREVIEW_CRF)) t.preview = std::move(*e);
    return t;
}

std::expected<std::optional<std::pair<std::vector<std::uint8_t>, std::string>>, ImportError> full_size_avif(
    const PictureRef& path, std::span<const std::uint8_t> bytes, std::uint8_t mirror, std::uint8_t quarter_turns) {
    if (!media::video::ffmpeg_available()) return std::optional<std::pair<std::vector<std::uint8_t>, std::string>>{};
    auto frame = video_frame(path, bytes);
    if (!frame) return std::unexpected(frame.error());
    return encode_full_avif(orient_decoded(std::move(*frame), bytes, mirror, quarter_turns));
}

unsigned SpareCores::borrow(unsigned most) {
    int free = free_.load(std::memory_order_relaxed);
    while (free > 0 && most > 0) {
        const int take = std::min(free, static_cast<int>(most));
        if (free_.compare_exchange_weak(free, free - take, std::memory_order_relaxed)) return static_cast<unsigned>(take);
    }
    return 0;
}

std::expected<Derived, ImportError> make_derived(const PictureRef& path, std::span<const std::uint8_t> bytes,
                                                 std::uint8_t mirror, std::uint8_t quarter_turns,
                                                 bool concurrent_encodes, const AvifEncode& encode,
                                                 SpareCores* spare) {
    Derived d;
    auto t = Clock::now();
    auto frame = video_frame(path, bytes);
    d.times.decode = seconds_since(t);
    if (!frame) return std::unexpected(frame.error());

    t = Clock::now();
    RgbaImage oriented = orient_decoded(std::move(*frame), bytes, mirror, quarter_turns);
    d.thumbnails.width = oriented.width;
    d.thumbnails.height = oriented.height;
    const bool encodes = encode || media::video::ffmpeg_available();

    auto full = [&]() -> std::optional<std::pair<std::vector<std::uint8_t>, std::string>> {
        if (!encode) {
            auto e = encode_full_avif(oriented);
            return e ? std::move(*e) : std::nullopt;
        }
        auto bytes = encode(oriented, FULL_CRF);
        if (!bytes) return std::nullopt;
        std::string h = pixoraserver::repo::blobs::sha256_hex(std::span<const unsigned char>(bytes->data(), bytes->size()));
        return std::make_pair(std::move(*bytes), std::move(h));
    };
    auto still = [&](const RgbaImage& image, std::uint32_t crf) { return encode ? encode(image, crf) : encode_avif(image, crf); };

    // Three independent ffmpeg encodes; the failure of any leaves its field empty. The threads use this
    // frame's locals: they are joined on every way out, a throw included.
    std::optional<RgbaImage> r2048, r512;
    std::thread full_thread, preview_thread;
    struct JoinAll {
        std::thread& a;
        std::thread& b;
        ~JoinAll() {
            if (a.joinable()) a.join();
            if (b.joinable()) b.join();
        }
    } join_all{preview_thread, full_thread};
    // An encode that cannot even allocate only leaves its field empty, like any other failed encode.
    auto start_full = [&] {
        full_thread = start_or_run(concurrent_encodes, [&]() noexcept {
            try {
                d.full = full();
            } catch (const std::exception&) {
            }
        });
    };
    auto start_preview = [&] {
        preview_thread = start_or_run(concurrent_encodes, [&]() noexcept {
            try {
                if (auto e = still(*r2048, PREVIEW_CRF)) d.thumbnails.preview = std::move(*e);
            } catch (const std::exception&) {
            }
        });
    };

    // The full-size encode is the longest and needs only the upright picture: when the encodes run at
    // once it starts before the renditions are made, so a lone large picture's encode does not wait for them.
    Clock::time_point encodes_started{};
    if (encodes && concurrent_encodes) {
        encodes_started = Clock::now();
        start_full();
    }
    // The renditions are made in bands on the cores of idle workers, when there are any.
    struct Borrowed {
        SpareCores* spare;
        unsigned n;
        ~Borrowed() {
            if (spare && n) spare->release(n);
        }
    } borrowed{spare, spare ? spare->borrow(MAX_BORROWED_CORES) : 0u};
    const unsigned bands = 1 + borrowed.n;

    if (encodes) {
        auto r = fit_within(oriented, PREVIEW_EDGE, bands);
        if (!r) return std::unexpected(r.error());
        r2048 = std::move(*r);
        if (concurrent_encodes) start_preview();
        r = fit_within(oriented, THUMB_EDGE, bands);
        if (!r) return std::unexpected(r.error());
        r512 = std::move(*r);
    }
    auto small = fit_within(oriented, PLACEHOLDER_EDGE, bands);
    if (!small) return std::unexpected(small.error());
    auto ph = placeholder(*small);
    if (!ph) return std::unexpected(ph.error());
    d.thumbnails.placehash = std::move(*ph);
    if (borrowed.spare) borrowed.spare->release(std::exchange(borrowed.n, 0u));
    d.times.resize = seconds_since(t);
    if (!encodes) return d;

    if (!concurrent_encodes) {
        // One at a time, in the order they always ran: full size, preview, thumbnail.
        encodes_started = Clock::now();
        start_full();
        start_preview();
    }
    if (auto e = still(*r512, THUMB_CRF)) d.thumbnails.thumb = std::move(*e);
    if (preview_thread.joinable()) preview_thread.join();
    if (full_thread.joinable()) full_thread.join();
    d.times.encode = seconds_since(encodes_started);
    return d;
}

}  // namespace pixorafe::ingest::thumbs
