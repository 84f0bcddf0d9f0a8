/*
 * Turns a Matroska file into a stream of frames for one track at a time. open checks the EBML
 * header, finds the segment and scans its children until it has both the tracks and the position
 * of the first cluster. next_frame then walks the elements from pos_ on, entering clusters,
 * remembering the cluster time and handing blocks to take_block, which queues their frames in
 * pending_. That queue is emptied before the walk goes on. Malformed data and read errors come
 * back as text, while a file that breaks off inside an element just ends the frames.
 */
#include "video/container/matroska_reader.hpp"

#include <limits>

#include "transcode/matroska/ebml.hpp"

namespace media::video::container {

namespace ebml = media::transcode::ebml;

namespace {

constexpr std::uint32_t kEbml = 0x1A45DFA3, kDocType = 0x4282, kSegment = 0x18538067, kInfo = 0x1549A966,
                        kScale = 0x2AD7B1, kTracks = 0x1654AE6B, kEntry = 0xAE, kNumber = 0xD7, kType = 0x83,
                        kCodec = 0x86, kPrivate = 0x63A2, kVideo = 0xE0, kWidth = 0xB0, kHeight = 0xBA,
                        kCluster = 0x1F43B675, kTimecode = 0xE7, kSimpleBlock = 0xA3, kBlockGroup = 0xA0,
                        kBlock = 0xA1, kReference = 0xFB;
// Head elements (EBML header, Info, Tracks, a BlockGroup's children) larger than this are refused.
constexpr std::uint64_t kMaxHeadBytes = 16u << 20;

struct Child {
    std::uint32_t id;
    std::span<const std::uint8_t> content;
};
// Splits an element's content into its direct children. Their contents are views into b, so the
// buffer must outlive the result. An unknown size is refused, because nothing here could tell
// where such a child ends. One bad child fails the whole list.
std::expected<std::vector<Child>, std::string> children(std::span<const std::uint8_t> b) {
    std::vector<Child> out;
    while (!b.empty()) {
        auto h = ebml::read_head(b);
        if (!h || h->unknown || h->size > b.size() - h->length) return std::unexpected("malformed element");
        out.push_back({h->id, b.subspan(h->length, std::size_t(h->size))});
        b = b.subspan(h->length + std::size_t(h->size));
    }
    return out;
}

// A block's time: the cluster's plus the block's signed offset, held at the ends of the range.
std::int64_t block_time(std::int64_t cluster, std::int16_t rel) {
    std::int64_t t = 0;
    // A cluster time of 1000 with an offset of -10 gives 990. The branch is taken only near the
    // ends of the 64-bit range, and the sign of rel tells which end was crossed.
    if (__builtin_add_overflow(cluster, std::int64_t(rel), &t)) {
        return rel < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return t;
}

}  // namespace

struct MatroskaReader::RawHead {
    ebml::Head head;
    std::uint64_t content = 0;  // file offset of the content
};

// Reads an element's ID and size without loading its content. The outer result carries read
// errors; an empty optional means that no head could be parsed at pos, as happens at the end of
// the file.
std::expected<std::optional<MatroskaReader::RawHead>, std::string> MatroskaReader::head_at(std::uint64_t pos) {
    // Room for the longest head: an ID of 4 bytes and a size of 8.
    std::uint8_t buf[12];
    file_.seek(pos);
    auto n = file_.read(buf);
    if (!n) return std::unexpected(n.error());
    auto h = ebml::read_head(std::span(buf, *n));
    if (!h) return std::optional<RawHead>{};
    return RawHead{*h, pos + h->length};
}

std::expected<std::vector<std::uint8_t>, std::string> MatroskaReader::load(std::uint64_t pos, std::uint64_t size) {
    // Testing size first keeps the subtraction from wrapping. Testing before the allocation means
    // that a false size cannot ask for more memory than the file is long.
    if (size > file_size_ || pos > file_size_ - size) return std::unexpected("element runs past the end of the file");
    std::vector<std::uint8_t> b(size);
    file_.seek(pos);
    auto n = file_.read(b);
    if (!n) return std::unexpected(n.error());
    if (*n < size) return std::unexpected("unexpected end of file");
    return b;
}

std::expected<MatroskaReader, std::string> MatroskaReader::open(FileReader file, std::uint64_t frame_limit) {
    MatroskaReader r(std::move(file));
    r.limit_ = frame_limit;
    auto size = r.file_.size();
    if (!size) return std::unexpected(size.error());
    r.file_size_ = *size;

    auto h = r.head_at(0);
    if (!h) return std::unexpected(h.error());
    if (!*h || (*h)->head.id != kEbml || (*h)->head.unknown || (*h)->head.size > kMaxHeadBytes) {
        return std::unexpected("invalid EBML header");
    }
    auto header = r.load((*h)->content, (*h)->head.size);
    if (!header) return std::unexpected(header.error());
    auto fields = children(*header);
    if (!fields) return std::unexpected("invalid EBML header");
    std::string doctype;
    for (const auto& f : *fields)
        if (f.id == kDocType) doctype = ebml::read_string(f.content);
    if (doctype != "matroska" && doctype != "webm") return std::unexpected("unsupported DocType \"" + doctype + "\"");

    auto seg = r.head_at((*h)->content + (*h)->head.size);
    if (!seg) return std::unexpected(seg.error());
    if (!*seg || (*seg)->head.id != kSegment) return std::unexpected("no Segment element");
    const std::uint64_t seg_start = (*seg)->content;
    // An unknown size, or one larger than what remains, makes the segment run to the end of the
    // file. In a file of 1000 bytes with the content at 50, a declared 2000 gives an end of 1000
    // and a declared 900 gives 950. The min keeps the subtraction from wrapping.
    r.segment_end_ = (*seg)->head.unknown || (*seg)->head.size > r.file_size_ - std::min(r.file_size_, seg_start)
                         ? r.file_size_
                         : seg_start + (*seg)->head.size;
    // The segment's end stands for "no cluster found"; if it stays so, next_frame reports the end
    // at once.
    r.first_cluster_ = r.segment_end_;
    bool have_tracks = false;
    for (std::uint64_t pos = seg_start; pos < r.segment_end_;) {
        auto el = r.head_at(pos);
        if (!el) return std::unexpected(el.error());
        if (!*el) break;
        const auto& eh = (*el)->head;
        if (eh.id == kCluster && r.first_cluster_ == r.segment_end_) r.first_cluster_ = pos;
        if (eh.id == kInfo || eh.id == kTracks) {
            if (eh.unknown || eh.size > kMaxHeadBytes) return std::unexpected("oversized head element");
            auto content = r.load((*el)->content, eh.size);
            if (!content) return std::unexpected(content.error());
            if (eh.id == kInfo) {
                auto kids = children(*content);
                if (!kids) return std::unexpected("malformed Info element");
                for (const auto& k : *kids)
                    if (k.id == kScale) r.scale_ = ebml::read_uint(k.content);
                if (r.scale_ == 0) r.scale_ = 1000000;
            } else {
                if (auto t = r.read_tracks(*content); !t) return std::unexpected(t.error());
                have_tracks = true;
            }
        }
        // Stops without walking the remaining clusters. An Info element further on is not read,
        // and scale_ keeps the value it has.
        if (have_tracks && r.first_cluster_ != r.segment_end_) break;
        // Without a size there is no way to reach the next sibling.
        if (eh.unknown) break;
        pos = (*el)->content + eh.size;
    }
    if (!have_tracks) return std::unexpected("no Tracks element");
    r.rewind();
    return r;
}

// Appends to tracks_, so a second Tracks element met by the scan adds to the first. When a field
// appears twice in an entry the last value wins, and absent fields keep the defaults of MkvTrack.
std::expected<void, std::string> MatroskaReader::read_tracks(const std::vector<std::uint8_t>& content) {
    auto entries = children(content);
    if (!entries) return std::unexpected("malformed Tracks element");
    for (const auto& e : *entries) {
        if (e.id != kEntry) continue;
        auto kids = children(e.content);
        if (!kids) return std::unexpected("malformed TrackEntry element");
        MkvTrack t;
        for (const auto& k : *kids) {
            if (k.id == kNumber) t.number = ebml::read_uint(k.content);
            else if (k.id == kType) t.type = ebml::read_uint(k.content);
            else if (k.id == kCodec) t.codec_id = ebml::read_string(k.content);
            else if (k.id == kPrivate) t.codec_private.emplace(k.content.begin(), k.content.end());
            else if (k.id == kVideo) {
                t.has_video = true;
                auto v = children(k.content);
                if (!v) return std::unexpected("malformed Video element");
                for (const auto& x : *v) {
                    if (x.id == kWidth) t.width = ebml::read_uint(x.content);
                    if (x.id == kHeight) t.height = ebml::read_uint(x.content);
                }
            }
        }
        tracks_.push_back(std::move(t));
    }
    return {};
}

// Also sets the starting position at the end of open. Frames still queued belong to the old
// position, so they are dropped with it.
void MatroskaReader::rewind() {
    pos_ = first_cluster_;
    cluster_time_ = 0;
    pending_.clear();
}

// Parses one block and queues its frames if it belongs to track. The layout is the track number,
// two bytes of time offset, one byte of flags, then any lace sizes and the frame data. The checks
// all come before the first frame is queued, so a failure leaves pending_ unchanged.
std::expected<void, std::string> MatroskaReader::take_block(const std::vector<std::uint8_t>& b, bool simple,
                                                            bool has_reference, std::uint64_t track) {
    if (b.empty()) return std::unexpected("empty block");
    const int tn = ebml::vint_length(b[0]);
    if (tn == 0 || b.size() < std::size_t(tn) + 3) return std::unexpected("malformed block");
    // The mask strips the length marker from the first byte: 0x81 has length 1 and gives track 1,
    // while 0x40 0x02 has length 2 and gives track 2.
    std::uint64_t number = b[0] & (0xFFu >> tn);
    for (int i = 1; i < tn; ++i) number = (number << 8) | b[std::size_t(i)];
    // A block of another track is dropped without an error, before its lacing is looked at.
    if (number != track) return {};
    // The cast makes the offset signed: bytes 0xFF 0xF6 become -10.
    const auto rel = std::int16_t((b[std::size_t(tn)] << 8) | b[std::size_t(tn) + 1]);
    const std::uint8_t flags = b[std::size_t(tn) + 2];
    // A simple block carries a keyframe bit in its flags. A block from a group has none, and
    // counts as a keyframe when the group names no reference.
    const bool key = simple ? (flags & 0x80) != 0 : !has_reference;
    std::size_t at = std::size_t(tn) + 3;
    std::vector<std::uint64_t> sizes;
    const int lacing = (flags >> 1) & 3;
    if (lacing == 0) {
        sizes.push_back(b.size() - at);
    } else {
        if (at >= b.size()) return std::unexpected("malformed lacing");
        // The byte holds the count minus one, so 2 means three laces.
        const std::size_t count = std::size_t(b[at++]) + 1;
        // The laces sized so far; a lace that needs more than the bytes left after them is refused
        // before it is counted, so the sum never wraps past the block's size.
        std::uint64_t used = 0;
        // at moves on with each size read, so left shrinks while used grows. Comparing those two
        // first keeps left - used from wrapping.
        const auto fits = [&](std::uint64_t lace) {
            const std::uint64_t left = b.size() - at;
            return used <= left && lace <= left - used;
        };
        if (lacing == 1) {  // Xiph
            // Only count - 1 sizes are stored; the last lace takes what remains. A size is the sum
            // of its bytes up to the first that is not 255: 255 245 is 500, and exactly 255 is
            // written as 255 0.
            for (std::size_t i = 0; i + 1 < count; ++i) {
                std::uint64_t s = 0;
                for (;;) {
                    if (at >= b.size()) return std::unexpected("malformed lacing");
                    const std::uint8_t v = b[at++];
                    s += v;
                    if (v != 255) break;
                }
                if (!fits(s)) return std::unexpected("malformed lacing");
                sizes.push_back(s);
                used += s;
            }
        } else if (lacing == 3) {  // EBML: a first size, then signed differences
            // A difference of n bytes is stored with 2^(7n-1) - 1 added. For one byte that is 63,
            // so 0xBD holds 61 and means -2, which turns a previous size of 100 into 98.
            std::int64_t prev = 0;
            for (std::size_t i = 0; i + 1 < count; ++i) {
                if (at >= b.size()) return std::unexpected("malformed lacing");
                const int n = ebml::vint_length(b[at]);
                if (n == 0 || at + std::size_t(n) > b.size()) return std::unexpected("malformed lacing");
                std::uint64_t v = b[at] & (0xFFu >> n);
                for (int k = 1; k < n; ++k) v = (v << 8) | b[at + std::size_t(k)];
                at += std::size_t(n);
                // v < 2^56 and prev never exceeds the block's size, so none of this overflows.
                const std::int64_t s =
                    i == 0 ? std::int64_t(v) : prev + (std::int64_t(v) - ((std::int64_t(1) << (7 * n - 1)) - 1));
                if (s < 0 || !fits(std::uint64_t(s))) return std::unexpected("malformed lacing");
                sizes.push_back(std::uint64_t(s));
                used += std::uint64_t(s);
                prev = s;
            }
        }
        if (at > b.size()) return std::unexpected("malformed lacing");
        const std::uint64_t rest = b.size() - at;
        if (lacing == 2) {  // fixed
            // No sizes are stored, so the data must divide evenly: 300 bytes in three laces give
            // 100 each, and 301 bytes are refused.
            if (rest % count != 0) return std::unexpected("malformed lacing");
            sizes.assign(count, rest / count);
        } else {
            if (used > rest) return std::unexpected("malformed lacing");
            // With 300 bytes of data and stored sizes of 100 and 120, the last lace gets 80.
            sizes.push_back(rest - used);
        }
    }
    // The sizes add up to exactly the bytes from at to the end of b, so the copies stay inside it.
    // Laces of one block share its timestamp and keyframe flag.
    for (std::uint64_t s : sizes) {
        MkvFrame f;
        f.track = number;
        f.timestamp = block_time(cluster_time_, rel);
        f.keyframe = key;
        f.size = s;
        f.data.assign(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + s));
        at += s;
        pending_.push_back(std::move(f));
    }
    return {};
}

// Blocks of other tracks are passed over on the way, and queued frames are handed out without
// looking at track. Call rewind before switching to another track.
std::expected<std::optional<MkvFrame>, std::string> MatroskaReader::next_frame(std::uint64_t track) {
    for (;;) {
        if (!pending_.empty()) {
            MkvFrame f = std::move(pending_.front());
            pending_.pop_front();
            return f;
        }
        if (pos_ >= segment_end_) return std::optional<MkvFrame>{};
        auto el = head_at(pos_);
        if (!el) return std::unexpected(el.error());
        // A cut-off file ends where its last whole element ends.
        if (!*el) return std::optional<MkvFrame>{};
        const auto& h = (*el)->head;
        const std::uint64_t content = (*el)->content;
        // Walking a cluster's children as if they were siblings needs no cluster end: the head of
        // the next cluster simply turns up after the last child.
        if (h.id == kCluster || h.id == kSegment) {
            pos_ = content;  // step into it: its children follow, whatever its size
            continue;
        }
        // An element that cannot be skipped, or whose content is cut off, ends the frames without
        // an error.
        if (h.unknown) return std::optional<MkvFrame>{};
        if (h.size > file_size_ - std::min(file_size_, content)) return std::optional<MkvFrame>{};
        const std::uint64_t next = content + h.size;
        // The value dates the blocks read after it, until the next one replaces it.
        if (h.id == kTimecode) {
            auto v = load(content, std::min<std::uint64_t>(h.size, 8));
            if (!v) return std::unexpected(v.error());
            cluster_time_ = std::int64_t(ebml::read_uint(*v));
        } else if (h.id == kSimpleBlock || h.id == kBlockGroup) {
            // The size compared is that of the whole element; the extra 64 bytes keep a frame just
            // at the limit from being refused for its block header.
            if (h.size > limit_ + 64) {
                // Too large to load: only its track matters, to report an oversized frame of ours.
                auto peek = load(content, std::min<std::uint64_t>(h.size, 32));
                if (!peek) return std::unexpected(peek.error());
                std::span<const std::uint8_t> p = *peek;
                if (h.id == kBlockGroup) {
                    auto inner = ebml::read_head(p);
                    if (!inner) return std::unexpected("malformed block group");
                    p = p.subspan(inner->length);
                }
                const int tn = p.empty() ? 0 : ebml::vint_length(p[0]);
                std::uint64_t number = tn ? p[0] & (0xFFu >> tn) : 0;
                for (int i = 1; i < tn && std::size_t(i) < p.size(); ++i) number = (number << 8) | p[std::size_t(i)];
                // Set before the return below, so that the next call starts after this element.
                pos_ = next;
                if (number == track) {
                    // The element is reported as one frame whatever its lacing, and its timestamp
                    // and keyframe flag keep their defaults.
                    MkvFrame f;
                    f.track = number;
                    f.size = h.size - std::uint64_t(tn) - 3;
                    return f;
                }
                continue;
            }
            auto body = load(content, h.size);
            if (!body) return std::unexpected(body.error());
            if (h.id == kSimpleBlock) {
                if (auto t = take_block(*body, true, false, track); !t) return std::unexpected(t.error());
            } else {
                auto kids = children(*body);
                if (!kids) return std::unexpected("malformed block group");
                const std::vector<std::uint8_t>* block = nullptr;
                std::vector<std::uint8_t> copy;
                bool reference = false;
                // A reference may follow the block it applies to, so the whole group is read
                // before take_block is called. If there are several blocks, the last one is used.
                for (const auto& k : *kids) {
                    if (k.id == kReference) reference = true;
                    if (k.id == kBlock) {
                        copy.assign(k.content.begin(), k.content.end());
                        block = &copy;
                    }
                }
                if (block) {
                    if (auto t = take_block(*block, false, reference, track); !t) return std::unexpected(t.error());
                }
            }
        }
        // A failed load or parse returns before this step, so the next call meets the same element
        // again.
        pos_ = next;
    }
}

}  // namespace media::video::container
