/*
 * Opens a video file and hands out the compressed samples of its AV1 track one at a time. The
 * first bytes of the file decide between the Matroska and the MP4 form, and the form kept in
 * Impl's variant then steers every later read and seek. For MP4 the whole sample table is built on
 * opening, so reading is a walk over that table with a cursor; for Matroska the reader is asked
 * for each frame in turn. An MP4 whose boxes cannot be walked to the end gets a second try on an
 * in-memory copy of its leading boxes, while its samples still come from the file itself.
 */
#include "media/video/source.hpp"

#include <fcntl.h>

#include <cstring>
#include <limits>
#include <variant>

#include "video/container/file_reader.hpp"
#include "video/container/matroska_reader.hpp"
#include "video/container/mp4.hpp"

namespace media::video {

using namespace container;

namespace {

struct MkvForm {
    MatroskaReader reader;
    std::uint64_t track = 0;
};

// open fills this by position, so the order of the fields matters there. next is the index of the
// sample that next_sample returns next, and seek moves it.
struct Mp4Form {
    std::vector<Mp4Sample> table;
    std::optional<Duration> duration;
    FileReader file;
    std::size_t next = 0;
};

MediaError demux(std::string text) { return MediaError::demux(std::move(text)); }

// Turns a count of ticks into time, scale being nanoseconds per tick: 5 ticks at 1000000 are 5 ms.
// Negative times become 0, and a product past 64 bits becomes the largest value instead of
// wrapping to an early time.
Duration from_nanos_sat(std::int64_t ts, std::uint64_t scale) {
    const std::uint64_t t = ts < 0 ? 0 : std::uint64_t(ts);
    std::uint64_t ns = 0;
    if (__builtin_mul_overflow(t, scale, &ns)) ns = std::numeric_limits<std::uint64_t>::max();
    return Duration::from_nanos(ns);
}

// Copies the top-level boxes up to the media data into memory and closes them with an empty media
// data box, for files whose media data is cut off (or claims too much) before or after the movie box.
std::expected<std::vector<std::uint8_t>, std::string> recovery_copy(FileReader& file, std::uint64_t file_size) {
    std::vector<std::uint8_t> out;
    std::uint64_t off = 0;
    // The subtraction cannot wrap: off grows only by sizes already checked against what is left of
    // the file.
    while (file_size - off >= 8) {
        std::uint8_t h[16];
        file.seek(off);
        auto n = file.read(std::span(h, 8));
        if (!n) return std::unexpected(n.error());
        if (*n < 8) break;
        // Big-endian. The first byte is widened before the shift, since 0x80 << 24 in a 32-bit int
        // would turn negative and spread its sign over the upper half of size.
        std::uint64_t size = (std::uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        std::uint64_t header = 8;
        if (size == 1) {
            // No seek here: the 64-bit size directly follows the eight bytes just read.
            auto m = file.read(std::span(h + 8, 8));
            if (!m) return std::unexpected(m.error());
            if (*m < 8) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
            header = 16;
        } else if (size == 0) {
            size = file_size - off;
        }
        // The copy ends at the first media data box, or at a box whose size is impossible; the
        // boxes ahead of it are kept.
        if (std::memcmp(h + 4, "mdat", 4) == 0 || size < header || size > file_size - off) break;
        // The limit holds for all copied boxes together, and is checked before the buffer grows.
        if (out.size() + size > kMaxBoxBytes) return std::unexpected("boxes too large to recover");
        const std::size_t at = out.size();
        out.resize(at + size);
        // Back to the start of the box, because the copy includes its header.
        file.seek(off);
        auto r = file.read(std::span(out.data() + at, size));
        if (!r) return std::unexpected(r.error());
        if (*r < size) return std::unexpected("unexpected end of file");
        off += size;
    }
    const std::uint8_t empty_mdat[8] = {0, 0, 0, 8, 'm', 'd', 'a', 't'};
    out.insert(out.end(), empty_mdat, empty_mdat + 8);
    return out;
}

}  // namespace

// open fills codec_private, width and height for both forms; scale is set and used only for
// Matroska.
struct VideoSource::Impl {
    std::variant<std::monostate, MkvForm, Mp4Form> form;
    std::optional<std::vector<std::uint8_t>> codec_private;
    std::uint32_t width = 0, height = 0;
    std::uint64_t scale = 1000000;
};

VideoSource::VideoSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoSource::VideoSource(VideoSource&&) noexcept = default;
VideoSource& VideoSource::operator=(VideoSource&&) noexcept = default;
VideoSource::~VideoSource() = default;

std::uint32_t VideoSource::width() const { return impl_->width; }
std::uint32_t VideoSource::height() const { return impl_->height; }
const std::optional<std::vector<std::uint8_t>>& VideoSource::codec_private() const { return impl_->codec_private; }
bool VideoSource::is_matroska() const { return std::holds_alternative<MkvForm>(impl_->form); }
// Known for MP4 only, and even there empty when the sample table gives no length.
std::optional<Duration> VideoSource::duration() const {
    if (auto* mp4 = std::get_if<Mp4Form>(&impl_->form)) return mp4->duration;
    return std::nullopt;
}

std::expected<VideoSource, MediaError> VideoSource::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(MediaError::io(path, errno_text(errno)));
    FileReader file(fd);
    std::uint8_t magic[12];
    auto n = file.read(magic);
    if (!n) return std::unexpected(demux("magic read failed: " + n.error()));
    file.seek(0);

    auto impl = std::make_unique<Impl>();
    // These four bytes are the EBML signature every Matroska file starts with. The length is
    // tested first, so bytes that were not read are never compared.
    if (*n >= 4 && std::memcmp(magic, "\x1A\x45\xDF\xA3", 4) == 0) {
        auto reader = MatroskaReader::open(std::move(file), kMaxSampleBytes);
        if (!reader) return std::unexpected(demux(reader.error()));
        const MkvTrack* chosen = nullptr;
        for (const auto& t : reader->tracks()) {
            // Type 1 is video in Matroska. The first AV1 track is final: if it lacks video
            // settings, no later one is tried.
            if (t.type == 1 && t.codec_id == "V_AV1") {
                chosen = &t;
                break;
            }
        }
        if (!chosen || !chosen->has_video) return std::unexpected(MediaError::no_av1_track());
        impl->codec_private = chosen->codec_private;
        // Clamped, not cut: a stated width of 2^32 would otherwise become 0.
        impl->width = std::uint32_t(std::min<std::uint64_t>(chosen->width, UINT32_MAX));
        impl->height = std::uint32_t(std::min<std::uint64_t>(chosen->height, UINT32_MAX));
        impl->scale = reader->timestamp_scale();
        // chosen points into the reader's own track list, so the number is copied out before the
        // reader is moved.
        const std::uint64_t track = chosen->number;
        impl->form.emplace<MkvForm>(std::move(*reader), track);
        return VideoSource(std::move(impl));
    }
    if (*n < 12 || std::memcmp(magic + 4, "ftyp", 4) != 0) return std::unexpected(MediaError::unsupported_format());

    auto size = file.size();
    if (!size) return std::unexpected(demux("size probe failed: " + size.error()));
    const std::uint64_t file_size = *size;
    // Borrows file, which therefore may be moved into the form only after the last read_mp4 call.
    auto from_file = [&file](std::uint64_t off, std::span<std::uint8_t> out) {
        file.seek(off);
        return file.read(out);
    };
    auto movie = read_mp4(from_file, file_size, file_size);
    if (!movie || !movie->has_ftyp || !movie->has_moov) {
        auto copy = recovery_copy(file, file_size);
        if (copy) {
            const auto& bytes = *copy;
            auto from_memory = [&bytes](std::uint64_t off, std::span<std::uint8_t> out)
                -> std::expected<std::size_t, std::string> {
                if (off >= bytes.size()) return 0;
                const std::size_t k = std::min<std::size_t>(out.size(), bytes.size() - off);
                if (k > 0) std::memcpy(out.data(), bytes.data() + off, k);  // an empty box has no buffer
                return k;
            };
            // The walk is bounded by the copy's length, but samples are checked against the real
            // file's size, since their offsets point into that file and not into the copy.
            auto again = read_mp4(from_memory, bytes.size(), file_size);
            // The second result counts only if it found a movie box; otherwise the first one, with
            // its error, stands.
            if (again && again->has_moov) movie = std::move(again);
        }
        if (!movie) return std::unexpected(demux(movie.error()));
        if (!movie->has_moov) return std::unexpected(demux("no movie box"));
    }
    if (!movie->av1) return std::unexpected(MediaError::no_av1_track());
    Mp4Track& t = *movie->av1;
    impl->codec_private = std::move(t.codec_private);
    impl->width = t.width;
    impl->height = t.height;
    impl->form.emplace<Mp4Form>(std::move(t.samples), t.duration, std::move(file), 0);
    return VideoSource(std::move(impl));
}

std::expected<std::optional<VideoSample>, MediaError> VideoSource::next_sample() {
    if (auto* mp4 = std::get_if<Mp4Form>(&impl_->form)) {
        if (mp4->next >= mp4->table.size()) return std::optional<VideoSample>{};
        // The cursor moves before any check, so after a sample that fails, the next call goes on
        // with the one behind it.
        const Mp4Sample e = mp4->table[mp4->next++];
        if (e.size > kMaxSampleBytes) return std::unexpected(MediaError::decoded_size(e.size, kMaxSampleBytes));
        VideoSample s{std::vector<std::uint8_t>(e.size), e.pts, e.keyframe};
        mp4->file.seek(e.offset);
        auto n = mp4->file.read(s.data);
        if (!n) return std::unexpected(demux("sample read failed: " + n.error()));
        if (*n < e.size) return std::unexpected(demux("sample read failed: unexpected end of file"));
        return s;
    }
    // open sets a form before it returns a source, so what is not MP4 here is Matroska.
    auto& mkv = std::get<MkvForm>(impl_->form);
    auto f = mkv.reader.next_frame(mkv.track);
    if (!f) return std::unexpected(demux(f.error()));
    if (!*f) return std::optional<VideoSample>{};
    if ((*f)->size > kMaxSampleBytes) return std::unexpected(MediaError::decoded_size((*f)->size, kMaxSampleBytes));
    return VideoSample{std::move((*f)->data), from_nanos_sat((*f)->timestamp, impl_->scale), (*f)->keyframe};
}

// Places the cursor at the key frame from which the target can be decoded, so the first samples
// returned may lie well before the target and the caller has to pass over them.
std::expected<void, MediaError> VideoSource::seek(Duration target) {
    if (auto* mp4 = std::get_if<Mp4Form>(&impl_->form)) {
        const auto& t = mp4->table;
        if (t.empty()) {
            mp4->next = 0;
            return {};
        }
        std::size_t i = 0;
        // Samples stand in decoding order and their times may go back and forth, so the whole
        // table is scanned and the last match wins: with times 0, 80, 40, 120 and target 50, i
        // ends at 2. A target before every sample leaves i at 0.
        for (std::size_t k = 0; k < t.size(); ++k) {
            if (t[k].pts <= target) i = k;
        }
        std::size_t start = 0;
        // Runs from i down to 0 without the unsigned index wrapping; with no key frame found,
        // start stays 0.
        for (std::size_t k = i + 1; k-- > 0;) {
            if (t[k].keyframe) {
                start = k;
                break;
            }
        }
        mp4->next = start;
        return {};
    }
    // The target plays no part for Matroska: reading starts over, and the caller skips forward.
    std::get<MkvForm>(impl_->form).reader.rewind();
    return {};
}

}  // namespace media::video
