// The MP4 form of the video source: the sample table of the first AV1 track, read from the movie box.
#include "video/container/mp4.hpp"

#include <algorithm>
#include <limits>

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

std::expected<Mp4Track, std::string> build(const TrackBoxes& t, std::uint64_t file_size) {
    Mp4Track track;
    track.width = t.width;
    track.height = t.height;
    if (t.av1c && t.av1c->size() >= 5) track.codec_private.emplace(t.av1c->begin() + 4, t.av1c->end());

    // Sizes.
    std::vector<std::uint64_t> sizes;
    if (t.stsz) {
        if (t.stsz->size() < 12) return std::unexpected("short stsz box");
        const std::uint32_t fixed = be32(t.stsz->data() + 4);
        const std::uint32_t count = be32(t.stsz->data() + 8);
        if (count > kMaxSamples) return std::unexpected("too many samples");
        if (fixed != 0) {
            sizes.assign(count, fixed);
        } else {
            auto tab = table(*t.stsz, 12, 4, "stsz");
            if (!tab) return std::unexpected(tab.error());
            for (std::uint32_t i = 0; i < count; ++i) sizes.push_back(be32(tab->second.data() + 4 * i));
        }
    } else if (t.stz2) {
        if (t.stz2->size() < 12) return std::unexpected("short stz2 box");
        const std::uint8_t bits = (*t.stz2)[7];
        if (bits != 4 && bits != 8 && bits != 16) return std::unexpected("bad stz2 field size");
        const std::uint32_t count = be32(t.stz2->data() + 8);
        if (count > kMaxSamples || (std::uint64_t(count) * bits + 7) / 8 > t.stz2->size() - 12) {
            return std::unexpected("short stz2 box");
        }
        const std::uint8_t* d = t.stz2->data() + 12;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (bits == 16) sizes.push_back(be16(d + 2 * i));
            else if (bits == 8) sizes.push_back(d[i]);
            else sizes.push_back(i % 2 == 0 ? d[i / 2] >> 4 : d[i / 2] & 0xF);
        }
    }
    const std::size_t n = sizes.size();

    // Chunk offsets and the chunk of each sample.
    std::vector<std::uint64_t> chunks;
    if (t.stco) {
        auto tab = table(*t.stco, 8, 4, "stco");
        if (!tab) return std::unexpected(tab.error());
        for (std::uint32_t i = 0; i < tab->first; ++i) chunks.push_back(be32(tab->second.data() + 4 * i));
    } else if (t.co64) {
        auto tab = table(*t.co64, 8, 8, "co64");
        if (!tab) return std::unexpected(tab.error());
        for (std::uint32_t i = 0; i < tab->first; ++i) chunks.push_back(be64(tab->second.data() + 8 * i));
    }
    std::vector<std::uint64_t> offsets(n, std::numeric_limits<std::uint64_t>::max());
    if (n > 0) {
        if (!t.stsc) return std::unexpected("missing stsc box");
        auto tab = table(*t.stsc, 8, 12, "stsc");
        if (!tab) return std::unexpected(tab.error());
        std::size_t sample = 0;
        for (std::uint32_t e = 0; e < tab->first && sample < n; ++e) {
            const std::uint8_t* p = tab->second.data() + 12 * e;
            const std::uint32_t first = be32(p);
            const std::uint32_t per_chunk = be32(p + 4);
            const std::uint64_t last =
                e + 1 < tab->first ? std::uint64_t(be32(p + 12)) : std::uint64_t(chunks.size()) + 1;
            if (first == 0) return std::unexpected("bad stsc box");
            for (std::uint64_t c = first; c < last && c <= chunks.size() && sample < n; ++c) {
                std::uint64_t at = chunks[c - 1];
                for (std::uint32_t k = 0; k < per_chunk && sample < n; ++k, ++sample) {
                    offsets[sample] = at;
                    at = at > std::numeric_limits<std::uint64_t>::max() - sizes[sample]
                             ? std::numeric_limits<std::uint64_t>::max()
                             : at + sizes[sample];
                }
            }
        }
    }

    // Decoding times, composition offsets, key frames.
    std::vector<std::int64_t> times(n, 0);
    std::vector<std::uint64_t> durations(n, 0);
    if (t.stts) {
        auto tab = table(*t.stts, 8, 8, "stts");
        if (!tab) return std::unexpected(tab.error());
        std::size_t s = 0;
        std::int64_t dts = 0;
        for (std::uint32_t e = 0; e < tab->first && s < n; ++e) {
            const std::uint32_t count = be32(tab->second.data() + 8 * e);
            const std::uint32_t delta = be32(tab->second.data() + 8 * e + 4);
            for (std::uint32_t k = 0; k < count && s < n; ++k, ++s) {
                times[s] = dts;
                durations[s] = delta;
                dts += delta;
            }
        }
    }
    if (t.ctts) {
        auto tab = table(*t.ctts, 8, 8, "ctts");
        if (!tab) return std::unexpected(tab.error());
        std::size_t s = 0;
        for (std::uint32_t e = 0; e < tab->first && s < n; ++e) {
            const std::uint32_t count = be32(tab->second.data() + 8 * e);
            const auto offset = std::int32_t(be32(tab->second.data() + 8 * e + 4));
            for (std::uint32_t k = 0; k < count && s < n; ++k, ++s) times[s] += offset;
        }
    }
    std::vector<bool> key(n, t.stss ? false : true);
    if (t.stss) {
        auto tab = table(*t.stss, 8, 4, "stss");
        if (!tab) return std::unexpected(tab.error());
        for (std::uint32_t e = 0; e < tab->first; ++e) {
            const std::uint32_t number = be32(tab->second.data() + 4 * e);
            if (number >= 1 && number <= n) key[number - 1] = true;
        }
    }

    const std::uint64_t scale = t.timescale == 0 ? 1 : t.timescale;
    auto to_duration = [scale](std::uint64_t ticks) {
        return Duration{ticks / scale, std::uint32_t((ticks % scale) * 1'000'000'000u / scale)};
    };
    std::uint64_t longest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t ts = times[i] < 0 ? 0 : std::uint64_t(times[i]);
        longest = std::max(longest, ts + durations[i]);
        const std::uint64_t end = offsets[i] > std::numeric_limits<std::uint64_t>::max() - sizes[i]
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : offsets[i] + sizes[i];
        if (end > file_size) continue;
        track.samples.push_back({to_duration(ts), offsets[i], sizes[i], bool(key[i])});
    }
    if (longest > 0) track.duration = to_duration(longest);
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
