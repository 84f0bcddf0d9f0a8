// The MP4 form of the video source: the sample table of the first AV1 track, read from the movie box.
#include "video/container/mp4.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "video/avif/boxes.hpp"

namespace media::video::container {

namespace {

using boxes::be16;
using boxes::be32;
using boxes::be64;
using boxes::Box;
using boxes::BoxWalker;
using boxes::Bytes;
using boxes::type_is;

// More samples than any real track (a week at 30 frames a second): a table that claims more is hostile.
constexpr std::uint64_t kMaxSamples = 1u << 24;

std::optional<Bytes> child(Bytes list, const char (&type)[5]) {
    BoxWalker w(list);
    while (auto b = w.next()) {
        if (type_is(b->type, type)) return b->content;
    }
    return std::nullopt;
}

struct TrackBoxes {
    std::string codec;
    std::uint32_t width = 0, height = 0;
    std::optional<Bytes> av1c;
    std::uint32_t timescale = 0;
    std::optional<Bytes> stts, ctts, stsc, stsz, stz2, stco, co64, stss;
};

std::expected<TrackBoxes, std::string> read_track(Bytes trak) {
    TrackBoxes t;
    auto mdia = child(trak, "mdia");
    if (!mdia) return std::unexpected("track without media box");
    if (auto mdhd = child(*mdia, "mdhd")) {
        const Bytes m = *mdhd;
        const std::size_t at = !m.empty() && m[0] == 1 ? 20 : 12;
        if (m.size() < at + 4) return std::unexpected("short mdhd box");
        t.timescale = be32(m.data() + at);
    }
    auto minf = child(*mdia, "minf");
    auto stbl = minf ? child(*minf, "stbl") : std::nullopt;
    if (!stbl) return t;
    if (auto stsd = child(*stbl, "stsd"); stsd && stsd->size() >= 8 + 8) {
        BoxWalker entries(stsd->subspan(8));
        if (auto e = entries.next()) {
            t.codec.assign(reinterpret_cast<const char*>(e->type), 4);
            // A visual sample entry: 8 bytes of the sample entry, 16 of pre-defined and reserved
            // fields, then width and height, then 50 bytes up to the child boxes.
            if (e->content.size() >= 78) {
                t.width = be16(e->content.data() + 24);
                t.height = be16(e->content.data() + 26);
                t.av1c = child(e->content.subspan(78), "av1C");
            }
        }
    }
    t.stts = child(*stbl, "stts");
    t.ctts = child(*stbl, "ctts");
    t.stsc = child(*stbl, "stsc");
    t.stsz = child(*stbl, "stsz");
    t.stz2 = child(*stbl, "stz2");
    t.stco = child(*stbl, "stco");
    t.co64 = child(*stbl, "co64");
    t.stss = child(*stbl, "stss");
    return t;
}

// The entry count of a full box's table and its entries, checked against the box size.
std::expected<std::pair<std::uint32_t, Bytes>, std::string> table(Bytes box, std::size_t header, std::size_t entry,
                                                                   const char* name) {
    if (box.size() < header) return std::unexpected(std::string("short ") + name + " box");
    const std::uint32_t count = be32(box.data() + header - 4);
    if (std::uint64_t(count) * entry > box.size() - header) return std::unexpected(std::string("short ") + name + " box");
    return std::pair{count, box.subspan(header)};
}

// Sample sizes, from a table or one size for all; nothing is expanded per sample.
struct SampleSizes {
    std::uint64_t count = 0;
    std::uint32_t fixed = 0;
    std::uint8_t bits = 32;  // of a table entry: 32 (stsz), or 4, 8 or 16 (stz2)
    Bytes entries;
    std::uint64_t at(std::uint64_t i) const {
        if (fixed != 0) return fixed;
        const std::uint8_t* d = entries.data();
        switch (bits) {
            case 32: return be32(d + 4 * i);
            case 16: return be16(d + 2 * i);
            case 8: return d[i];
            default: return i % 2 == 0 ? d[i / 2] >> 4 : d[i / 2] & 0xF;
        }
    }
};

std::expected<SampleSizes, std::string> sample_sizes(const TrackBoxes& t) {
    SampleSizes z;
    if (t.stsz) {
        if (t.stsz->size() < 12) return std::unexpected("short stsz box");
        z.fixed = be32(t.stsz->data() + 4);
        z.count = be32(t.stsz->data() + 8);
        if (z.count > kMaxSamples) return std::unexpected("too many samples");
        if (z.fixed == 0) {
            auto tab = table(*t.stsz, 12, 4, "stsz");
            if (!tab) return std::unexpected(tab.error());
            z.entries = tab->second;
        }
    } else if (t.stz2) {
        if (t.stz2->size() < 12) return std::unexpected("short stz2 box");
        z.bits = (*t.stz2)[7];
        if (z.bits != 4 && z.bits != 8 && z.bits != 16) return std::unexpected("bad stz2 field size");
        z.count = be32(t.stz2->data() + 8);
        if (z.count > kMaxSamples || (z.count * z.bits + 7) / 8 > t.stz2->size() - 12) {
            return std::unexpected("short stz2 box");
        }
        z.entries = t.stz2->subspan(12);
    }
    return z;
}

// A cursor over a table of (count, value) runs: the run of the sample it stands at.
class Runs {
public:
    Runs() = default;
    Runs(Bytes entries, std::uint32_t runs) : entries_(entries), runs_(runs) { settle(); }
    bool valid() const { return run_ < runs_; }
    std::uint64_t left() const { return left_; }  // samples left in the run, this one included
    std::uint32_t value() const { return be32(entries_.data() + 8 * std::size_t(run_) + 4); }
    // Moves k samples on; the sum of the values passed over.
    std::uint64_t advance(std::uint64_t k) {
        std::uint64_t sum = 0;
        while (k > 0 && valid()) {
            const std::uint64_t step = std::min(k, left_);
            sum += step * value();
            left_ -= step;
            k -= step;
            if (left_ == 0) {
                ++run_;
                settle();
            }
        }
        return sum;
    }

private:
    void settle() {
        while (run_ < runs_ && (left_ = be32(entries_.data() + 8 * std::size_t(run_))) == 0) ++run_;
    }
    Bytes entries_;
    std::uint32_t runs_ = 0;
    std::uint32_t run_ = 0;
    std::uint64_t left_ = 0;
};

// The table is built without expanding what a box states into per-sample lists: the duration
// goes run by run, and the walk over the chunks leaves a chunk at the first sample past the end of
// the file. Memory and time follow the boxes' own sizes and the samples the file holds: no more
// than its bytes, however its chunks overlap.
std::expected<Mp4Track, std::string> build(const TrackBoxes& t, std::uint64_t file_size) {
    Mp4Track track;
    track.width = t.width;
    track.height = t.height;
    if (t.av1c && t.av1c->size() >= 5) track.codec_private.emplace(t.av1c->begin() + 4, t.av1c->end());

    auto sizes = sample_sizes(t);
    if (!sizes) return std::unexpected(sizes.error());
    const std::uint64_t n = sizes->count;

    // Chunk offsets: as many as the box holds.
    Bytes chunk_table;
    std::uint32_t chunk_count = 0;
    std::size_t chunk_entry = 4;
    if (t.stco) {
        auto tab = table(*t.stco, 8, 4, "stco");
        if (!tab) return std::unexpected(tab.error());
        std::tie(chunk_count, chunk_table) = *tab;
    } else if (t.co64) {
        auto tab = table(*t.co64, 8, 8, "co64");
        if (!tab) return std::unexpected(tab.error());
        std::tie(chunk_count, chunk_table) = *tab;
        chunk_entry = 8;
    }
    auto chunk_offset = [&](std::uint64_t c) {  // c from 1
        const std::uint8_t* p = chunk_table.data() + chunk_entry * (c - 1);
        return chunk_entry == 8 ? be64(p) : std::uint64_t(be32(p));
    };
    std::pair<std::uint32_t, Bytes> stsc{0, {}};
    if (n > 0) {
        if (!t.stsc) return std::unexpected("missing stsc box");
        auto tab = table(*t.stsc, 8, 12, "stsc");
        if (!tab) return std::unexpected(tab.error());
        stsc = *tab;
    }
    Runs stts_start, ctts_start;
    if (t.stts) {
        auto tab = table(*t.stts, 8, 8, "stts");
        if (!tab) return std::unexpected(tab.error());
        stts_start = Runs(tab->second, tab->first);
    }
    if (t.ctts) {
        auto tab = table(*t.ctts, 8, 8, "ctts");
        if (!tab) return std::unexpected(tab.error());
        ctts_start = Runs(tab->second, tab->first);
    }
    // Key-frame numbers, sorted for lookup; without the box every sample is a key frame.
    std::vector<std::uint32_t> keys;
    if (t.stss) {
        auto tab = table(*t.stss, 8, 4, "stss");
        if (!tab) return std::unexpected(tab.error());
        keys.reserve(tab->first);
        for (std::uint32_t e = 0; e < tab->first; ++e) keys.push_back(be32(tab->second.data() + 4 * e));
        std::sort(keys.begin(), keys.end());
    }

    const std::uint64_t scale = t.timescale == 0 ? 1 : t.timescale;
    auto to_duration = [scale](std::uint64_t ticks) {
        return Duration{ticks / scale, std::uint32_t((ticks % scale) * 1'000'000'000u / scale)};
    };
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    auto sat_add = [](std::uint64_t a, std::uint64_t b) { return a > kNone - b ? kNone : a + b; };
    // A sample's time: its decoding time while the stts box covers it (else 0) plus its
    // composition offset while the ctts box covers it. Decoding times stay below 2^56.
    auto time_of = [](const Runs& stts, std::int64_t dts, const Runs& ctts) {
        std::int64_t t = stts.valid() ? dts : 0;
        if (ctts.valid()) t += std::int32_t(ctts.value());
        return t < 0 ? std::uint64_t(0) : std::uint64_t(t);
    };

    // The duration: within a stretch where neither the step nor the composition offset changes,
    // the times only grow, so the stretch's last sample ends latest.
    {
        Runs stts = stts_start, ctts = ctts_start;
        std::int64_t dts = 0;
        std::uint64_t longest = 0;
        for (std::uint64_t i = 0; i < n;) {
            std::uint64_t len = n - i;
            if (stts.valid()) len = std::min(len, stts.left());
            if (ctts.valid()) len = std::min(len, ctts.left());
            const std::uint64_t delta = stts.valid() ? stts.value() : 0;
            const std::int64_t last_dts = dts + std::int64_t((len - 1) * delta);
            longest = std::max(longest, time_of(stts, last_dts, ctts) + delta);
            dts += std::int64_t(stts.advance(len));
            ctts.advance(len);
            i += len;
        }
        if (longest > 0) track.duration = to_duration(longest);
    }

    // The table: chunk by chunk in the map's order, samples numbered on from chunk to chunk.
    Runs stts = stts_start, ctts = ctts_start;
    std::int64_t dts = 0;
    std::uint64_t i = 0;
    // The bytes the table's samples take, an empty one counted as one: samples of a real file do
    // not share bytes, so chunks pointing at the same data cannot make more of them than it holds.
    std::uint64_t held = 0;
    auto skip = [&](std::uint64_t k) {
        dts += std::int64_t(stts.advance(k));
        ctts.advance(k);
        i += k;
    };
    for (std::uint32_t e = 0; e < stsc.first && i < n; ++e) {
        const std::uint8_t* p = stsc.second.data() + 12 * std::size_t(e);
        const std::uint32_t first = be32(p);
        const std::uint32_t per_chunk = be32(p + 4);
        const std::uint64_t last = e + 1 < stsc.first ? std::uint64_t(be32(p + 12)) : std::uint64_t(chunk_count) + 1;
        if (first == 0) return std::unexpected("bad stsc box");
        if (per_chunk == 0) continue;
        for (std::uint64_t c = first; c < last && c <= chunk_count && i < n; ++c) {
            std::uint64_t at = chunk_offset(c);
            std::uint64_t in_chunk = std::min<std::uint64_t>(per_chunk, n - i);
            while (in_chunk > 0 && at <= file_size) {
                const std::uint64_t size = sizes->at(i);
                const std::uint64_t end = sat_add(at, size);
                const std::uint64_t takes = std::max<std::uint64_t>(size, 1);
                if (end <= file_size && held + takes <= file_size) {
                    held += takes;
                    const bool key = !t.stss || std::binary_search(keys.begin(), keys.end(), std::uint64_t(i + 1));
                    track.samples.push_back({to_duration(time_of(stts, dts, ctts)), at, size, key});
                }
                at = end;
                skip(1);
                --in_chunk;
            }
            skip(in_chunk);  // the rest of the chunk lies past the end of the file
        }
    }
    return track;
}

}  // namespace

std::expected<Mp4Movie, std::string> read_mp4(const ReadAt& read_at, std::uint64_t total, std::uint64_t file_size) {
    Mp4Movie movie;
    movie.file_size = file_size;
    std::uint64_t off = 0;
    while (total - off >= 8) {
        std::uint8_t h[16];
        auto got = read_at(off, std::span(h, 8));
        if (!got) return std::unexpected(got.error());
        if (*got < 8) break;
        std::uint64_t size = be32(h);
        std::uint64_t header = 8;
        if (size == 1) {
            if (total - off < 16) return std::unexpected("truncated box header");
            auto more = read_at(off + 8, std::span(h + 8, 8));
            if (!more) return std::unexpected(more.error());
            if (*more < 8) return std::unexpected("truncated box header");
            size = be64(h + 8);
            header = 16;
        } else if (size == 0) {
            size = total - off;
        }
        if (size < header) return std::unexpected("box size smaller than its header");
        if (size > total - off) return std::unexpected("file contains a box with a larger size than it");
        if (type_is(h + 4, "ftyp")) movie.has_ftyp = true;
        if (type_is(h + 4, "moov")) {
            if (size - header > kMaxBoxBytes) return std::unexpected("movie box too large");
            std::vector<std::uint8_t> moov(size - header);
            auto r = read_at(off + header, moov);
            if (!r) return std::unexpected(r.error());
            if (*r < moov.size()) return std::unexpected("truncated movie box");
            movie.has_moov = true;
            BoxWalker w(moov);
            while (auto b = w.next()) {
                if (!type_is(b->type, "trak")) continue;
                auto t = read_track(b->content);
                if (!t) return std::unexpected(t.error());
                if (t->codec.starts_with("av01") && !movie.av1) {
                    auto built = build(*t, movie.file_size);
                    if (!built) return std::unexpected(built.error());
                    movie.av1 = std::move(*built);
                }
            }
            if (w.failed()) return std::unexpected("malformed movie box");
        }
        off += size;
    }
    return movie;
}

}  // namespace media::video::container
