/*
 * Writes AV1 video and optional Opus audio into a Matroska file, building each element in memory
 * before appending it. write_matroska_header creates the file and returns the writer; write_video
 * and write_audio refuse times that go backwards within their own track, then pass the packet to
 * write_block, which gathers blocks in one in-memory cluster. flush_cluster writes that cluster
 * out when the next one starts or at the end. Segment size and duration are not known at first, so
 * the header reserves eight bytes for each, and finish, which must come last, overwrites them in
 * place.
 */
#include "media/transcode/matroska.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace media::transcode {

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string errno_text(int err) { return std::system_category().message(err); }

// The ID already carries its marker bits, so its magnitude alone gives its length: 0xA3 takes one
// byte, 0x1A45DFA3 four. The bytes go out highest first.
void put_id(Bytes& out, std::uint32_t id) {
    int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
    for (int i = n - 1; i >= 0; --i) out.push_back(std::uint8_t(id >> (8 * i)));
}

void append(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

void uint_el(Bytes& out, std::uint32_t id, std::uint64_t v) {
    const Bytes c = ebml_uint(v);
    append(out, ebml_element(id, c));
}
void str_el(Bytes& out, std::uint32_t id, std::string_view s) {
    append(out, ebml_element(id, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
}
// Shifting the bits out from the top gives big-endian order, which EBML floats need, whatever the
// host's byte order.
std::array<std::uint8_t, 8> be_double(double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    std::array<std::uint8_t, 8> b{};
    for (int i = 0; i < 8; ++i) b[std::size_t(i)] = std::uint8_t(bits >> (56 - 8 * i));
    return b;
}

// All of b, at the file position or, given an offset, at that offset with the position left as it is.
bool write_fully(int fd, std::span<const std::uint8_t> b, std::optional<std::uint64_t> off, int& err) {
    // A write may take only part of the data, so the loop resumes after the bytes already done,
    // and an interrupted call is repeated. err is set only when the result is false.
    std::size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = off ? ::pwrite(fd, b.data() + done, b.size() - done, off_t(*off + done))
                              : ::write(fd, b.data() + done, b.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}
bool write_all(int fd, std::span<const std::uint8_t> b, int& err) { return write_fully(fd, b, std::nullopt, err); }
bool pwrite_all(int fd, std::span<const std::uint8_t> b, std::uint64_t off, int& err) {
    return write_fully(fd, b, off, err);
}

// a - b, or zero when b is not earlier than a. When the nanoseconds would go negative, one second
// is borrowed: 3 s 200 ms minus 1 s 700 ms gives 1 s and 200 + 1000 - 700 = 500 ms.
Duration sub_sat(Duration a, Duration b) {
    if (a <= b) return {};
    if (a.nanos >= b.nanos) return {a.secs - b.secs, a.nanos - b.nanos};
    return {a.secs - b.secs - 1, a.nanos + 1'000'000'000u - b.nanos};
}

}  // namespace

std::string compact_duration(Duration d) {
    // Expects a decimal point in s: the point stops the zero stripping, so "10.000" becomes "10."
    // and then "10", not "1".
    auto trim = [](std::string s) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    };
    if (d.secs > 0) return trim(fmt::format("{}.{:09}", d.secs, d.nanos)) + "s";
    const std::uint32_t ns = d.nanos;
    if (ns >= 1'000'000) return trim(fmt::format("{}.{:06}", ns / 1'000'000, ns % 1'000'000)) + "ms";
    if (ns >= 1'000) return trim(fmt::format("{}.{:03}", ns / 1'000, ns % 1'000)) + "µs";
    return fmt::format("{}ns", ns);
}

// Rounds down: 1 s and 33,900,000 ns gives 1033.
std::uint64_t millis(Duration d) { return d.secs * 1000 + d.nanos / 1'000'000; }

// Big-endian in as few bytes as hold v: 256 becomes 01 00. Zero still takes one byte, and the
// limit of eight keeps the shift below 64 bits.
std::vector<std::uint8_t> ebml_uint(std::uint64_t v) {
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    Bytes b;
    for (int i = n - 1; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
    return b;
}

void ebml_id_size(std::vector<std::uint8_t>& out, std::uint32_t id, std::uint64_t size) {
    put_id(out, id);
    int n = 1;
    // A value fits n bytes when it stays below the all-ones pattern, which means "unknown".
    while (n < 8 && size > (std::uint64_t(1) << (7 * n)) - 2) ++n;
    // The marker bit sits n - 1 places below the top bit of the first byte and tells a reader the
    // length. Size 126 is the largest for one byte and gives FE; 127 needs two and gives 40 7F.
    const std::uint64_t v = size | (std::uint64_t(0x80) << (8 * (n - 1)) >> (n - 1));
    for (int i = n - 1; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
}

std::vector<std::uint8_t> ebml_element(std::uint32_t id, std::span<const std::uint8_t> content) {
    Bytes out;
    // Twelve is the longest head: four bytes of ID and eight of size.
    out.reserve(content.size() + 12);
    ebml_id_size(out, id, content.size());
    append(out, content);
    return out;
}

// The size is given its full eight bytes even when small, so that it exactly covers the
// placeholder in the header. v must be below 2^56, since the first byte holds only the marker.
std::array<std::uint8_t, 8> ebml_size8(std::uint64_t v) {
    std::array<std::uint8_t, 8> b{0x01};
    for (int i = 1; i < 8; ++i) b[std::size_t(i)] = std::uint8_t(v >> (8 * (7 - i)));
    return b;
}

std::vector<std::uint8_t> ebml_header() {
    Bytes c;
    uint_el(c, 0x4286, 1);
    uint_el(c, 0x42F7, 1);
    // The limits stated here, IDs of up to four bytes and sizes of up to eight, match what put_id
    // and ebml_id_size can produce.
    uint_el(c, 0x42F2, 4);
    uint_el(c, 0x42F3, 8);
    str_el(c, 0x4282, "matroska");
    uint_el(c, 0x4287, 4);
    uint_el(c, 0x4285, 2);
    return ebml_element(0x1A45DFA3, c);
}

namespace {

// A TrackEntry's number, UID (the number again), type and codec, lacing off; the codec's own
// elements follow.
Bytes track_entry_head(std::uint64_t number, std::uint64_t type, std::string_view codec) {
    Bytes e;
    uint_el(e, 0xD7, number);
    uint_el(e, 0x73C5, number);
    uint_el(e, 0x83, type);
    // No lacing, because write_block puts exactly one packet in each block.
    uint_el(e, 0x9C, 0);
    str_el(e, 0x86, codec);
    return e;
}

}  // namespace

MediaError io_error(const std::filesystem::path& path, int err) { return MediaError::io(path, errno_text(err)); }

std::expected<MatroskaWriter, MediaError> write_matroska_header(
    const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
    std::optional<std::span<const std::uint8_t>> av1_config, const std::optional<AudioTrackConfig>& audio) {
    // The writer owns the descriptor from the moment it is opened, so each early return below
    // closes it through the destructor.
    MatroskaWriter w;
    w.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (w.fd_ < 0) return std::unexpected(io_error(path, errno));
    w.has_audio_ = audio.has_value();

    Bytes head = ebml_header();
    put_id(head, 0x18538067);
    // Taken right after the Segment ID, so it points at the size bytes that finish overwrites.
    w.segment_size_offset_ = head.size();
    // Unknown size until finish: clusters already written stay readable if the writer never finishes.
    append(head, std::array<std::uint8_t, 8>{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});

    Bytes info;
    // One tick is 1,000,000 ns, so cluster times, block times and the duration are all in
    // milliseconds.
    uint_el(info, 0x2AD7B1, 1000000);
    str_el(info, 0x4D80, "zorvel media");
    str_el(info, 0x5741, "kinetra");
    append(info, ebml_element(0x4489, be_double(0.0)));
    const Bytes info_el = ebml_element(0x1549A966, info);
    // The duration is the last child of info and its value fills the final eight bytes. This holds
    // only while 0x4489 is added last and info_el is the next thing appended to head.
    w.duration_offset_ = head.size() + info_el.size() - 8;

    // Track numbers 1 for video and 2 for audio must agree with those that write_video and
    // write_audio pass to write_block.
    Bytes video_entry = track_entry_head(1, 1, "V_AV1");
    if (av1_config && !av1_config->empty()) append(video_entry, ebml_element(0x63A2, *av1_config));
    Bytes video;
    uint_el(video, 0xB0, width);
    uint_el(video, 0xBA, height);
    append(video_entry, ebml_element(0xE0, video));
    Bytes tracks = ebml_element(0xAE, video_entry);
    if (audio) {
        Bytes a = track_entry_head(2, 2, "A_OPUS");
        append(a, ebml_element(0x63A2, audio->codec_private));
        Bytes settings = ebml_element(0xB5, be_double(double(audio->sample_rate)));
        uint_el(settings, 0x9F, audio->channels);
        append(a, ebml_element(0xE1, settings));
        append(tracks, ebml_element(0xAE, a));
    }
    append(head, info_el);
    append(head, ebml_element(0x1654AE6B, tracks));
    int err = 0;
    if (!write_all(w.fd_, head, err)) return std::unexpected(io_error(path, err));
    return w;
}

MatroskaWriter::MatroskaWriter(MatroskaWriter&& o) noexcept
    : cluster_start_(o.cluster_start_),
      cluster_(std::move(o.cluster_)),
      last_video_(o.last_video_),
      last_audio_(o.last_audio_),
      fd_(std::exchange(o.fd_, -1)),
      segment_size_offset_(o.segment_size_offset_),
      duration_offset_(o.duration_offset_),
      has_audio_(o.has_audio_) {}

MatroskaWriter::~MatroskaWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// The whole cluster is in memory, so its size is known when its head is written. The buffer is
// dropped before the write: after a failure its blocks are gone and another flush does nothing.
std::expected<void, MediaError> MatroskaWriter::flush_cluster() {
    if (!cluster_) return {};
    Bytes content;
    uint_el(content, 0xE7, millis(cluster_start_));
    append(content, *cluster_);
    cluster_.reset();
    const Bytes el = ebml_element(0x1F43B675, content);
    int err = 0;
    if (!write_all(fd_, el, err)) return std::unexpected(MediaError::demux("cluster write failed: " + errno_text(err)));
    return {};
}

std::expected<void, MediaError> MatroskaWriter::write_block(std::uint8_t track, const EncodedPacket& packet, bool key) {
    if (packet.data.size() > kMaxBlockBytes) {
        return std::unexpected(MediaError::decoded_size(packet.data.size(), kMaxBlockBytes));
    }
    // A key packet starts a cluster, and so does one five seconds or more past the cluster start.
    // That limit keeps the block time at 5000 ms or less, well within its two bytes. An earlier
    // packet saturates to zero and stays in the open cluster.
    const bool new_cluster = !cluster_ || (key && !cluster_->empty()) || sub_sat(packet.pts, cluster_start_).secs > 4;
    if (new_cluster) {
        if (auto r = flush_cluster(); !r) return r;
        cluster_.emplace();
        cluster_start_ = packet.pts;
    }
    // Differences of the millisecond times, so that cluster time + block time is the packet's own
    // millisecond time; a packet before the cluster start is placed at its start.
    const std::uint64_t start_ms = millis(cluster_start_);
    const std::uint64_t at_ms = millis(packet.pts);
    // With the cluster at 1.0006 s and the packet at 1.0334 s this is 1033 - 1000 = 33; rounding
    // the exact difference of 32.8 ms down would give 32 and place the packet at 1032.
    const std::uint64_t rel = at_ms > start_ms ? at_ms - start_ms : 0;
    // Block head: the track number as a one-byte variable-length number, the time in two bytes
    // with the high one first, then the flags, where 0x80 marks a key frame.
    Bytes content{std::uint8_t(0x80 | track), std::uint8_t(rel >> 8), std::uint8_t(rel & 0xFF),
                  std::uint8_t(key ? 0x80 : 0)};
    content.insert(content.end(), packet.data.begin(), packet.data.end());
    ebml_id_size(*cluster_, 0xA3, content.size());
    append(*cluster_, content);
    return {};
}

std::expected<void, MediaError> MatroskaWriter::write_video(const EncodedPacket& packet) {
    // Equal times pass. A refused packet leaves last_video_ as it was, so the caller can go on
    // with a later one.
    if (packet.pts < last_video_) {
        return std::unexpected(MediaError::demux(fmt::format("non-monotonic video pts: {} after {}",
                                                             compact_duration(packet.pts), compact_duration(last_video_))));
    }
    last_video_ = packet.pts;
    return write_block(1, packet, packet.keyframe);
}

std::expected<void, MediaError> MatroskaWriter::write_audio(const EncodedPacket& packet) {
    if (!has_audio_) return std::unexpected(MediaError::demux("no audio track configured"));
    if (packet.pts < last_audio_) {
        return std::unexpected(MediaError::demux(fmt::format("non-monotonic audio pts: {} after {}",
                                                             compact_duration(packet.pts), compact_duration(last_audio_))));
    }
    last_audio_ = packet.pts;
    // With key false, audio opens a cluster only when none is open or the time limit is reached.
    return write_block(2, packet, false);
}

std::expected<void, MediaError> MatroskaWriter::finish() && {
    // Taking over the descriptor leaves the caller's writer without one and closes the file on
    // every return path.
    MatroskaWriter self(std::move(*this));
    if (auto r = self.flush_cluster(); !r) return r;
    auto fail = [](int err) { return std::unexpected(MediaError::demux("finalize failed: " + errno_text(err))); };
    const off_t end = ::lseek(self.fd_, 0, SEEK_CUR);
    if (end < 0) return fail(errno);
    int err = 0;
    // The position is the end of the file, as only appends move it. The segment's content starts
    // after its eight size bytes, hence the subtraction.
    const auto size = ebml_size8(std::uint64_t(end) - self.segment_size_offset_ - 8);
    if (!pwrite_all(self.fd_, size, self.segment_size_offset_, err)) return fail(err);
    const Duration last = std::max(self.last_video_, self.last_audio_);
    const double ms = (double(last.nanos) / 1e9 + double(last.secs)) * 1000.0;
    if (!pwrite_all(self.fd_, be_double(ms), self.duration_offset_, err)) return fail(err);
    // Given up before closing, so the destructor does not close it again; close is checked because
    // it can report a late write error.
    const int fd = std::exchange(self.fd_, -1);
    if (::close(fd) != 0) return fail(errno);
    return {};
}

}  // namespace media::transcode
