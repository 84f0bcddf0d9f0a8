// Reading ChangesResponse bodies (500 rows and 10 MiB) and writing 10,000
// ItemRows with our JSON core, against RapidJSON's SAX reader and writer,
// simdjson On-Demand (reading) and nlohmann::json, all in the same run. Every
// reader ends with the same records in memory; every writer produces the same
// text. simdjson reads on its own terms: the whole document in one padded
// buffer, made before timing, and a parser kept across runs; ours stays
// streaming-capable with exact error positions.
//
// Prints MB/s for each and the ratios ours / reference (above 1: ours faster).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include "bench/timing.hpp"
#include <json/json.hpp>
#include <pixoraserver_types/types.hpp>

namespace pt = pixoraserver_types;

namespace {

// Builds one row from i alone, so the same i gives the same row in each benchmark. The modulo
// tests vary which optional fields are set: i = 0 is a video with a time zone, preview hash and
// caption but no coordinates, while i = 1 is a photo with coordinates and none of those three.
pt::ItemRow make_item(int i) {
    pt::ItemRow r;
    r.id = fmt::format("0b1c6f0e-4a7d-4c1e-9d55-{:012d}", i);
    r.owner = "ann";
    r.scope = "user/ann";
    r.rev = 1000 + i;
    r.kind = i % 7 == 0 ? pt::ItemKind::Video : pt::ItemKind::Photo;
    // The sum is worked out in int before it is stored, so i must stay at or below 12,094,152 to
    // keep it under the 32-bit limit.
    r.taken_at = 1700000000 + i * 37;
    r.tz_offset_min = (i % 3 == 0) ? std::optional<std::int32_t>(-300) : std::nullopt;
    // Names repeat after 10,000 rows, so i = 10001 gives IMG_0001.JPG again. The id stays distinct
    // because it uses the full i.
    r.filename = fmt::format("DCIM/100CANON/IMG_{:04d}.JPG", i % 10000);
    // i is widened before the multiplication, which would overflow int even at i = 1. The result
    // is padded with zeros to 64 hex digits: for i = 1 the text ends in 9e3779b1.
    r.orig_hash = fmt::format("{:064x}", static_cast<unsigned long long>(i) * 2654435761ull);
    r.avif_hash = fmt::format("{:064x}", static_cast<unsigned long long>(i) * 40503ull + 7);
    r.thumb_hash = fmt::format("{:064x}", static_cast<unsigned long long>(i) * 97ull + 3);
    if (i % 2 == 0) r.preview_hash = fmt::format("{:064x}", static_cast<unsigned long long>(i) * 131ull + 5);
    r.placehash = "1d0806058f77788778878877887778878807";
    r.width = 4032;
    r.height = 3024;
    if (r.kind == pt::ItemKind::Video) r.duration_ms = 12000 + i;
    // Both coordinates are set or neither is. Three rows in four have them, so readers and writers
    // also meet rows where the keys are absent.
    if (i % 4 != 0) {
        // Dyadic fractions: every writer's float text is then the same.
        r.lat = 48.5 + (i % 97) * 0.03125;
        r.lon = -2.25 - (i % 89) * 0.0625;
    }
    r.camera = "Canon EOS R6";
    // The inner quotes must be escaped in JSON, so every fifth row sends writers and readers
    // through their escape handling.
    if (i % 5 == 0) r.caption = "Evening walk \"by the river\"";
    r.favorite = i % 11 == 0;
    r.rotation = static_cast<std::uint8_t>(i % 4);
    return r;
}

// Row revisions run from 1000 to 999 + rows, and high_rev is one above the last: 500 rows end at
// revision 1499 with high_rev 1500.
std::string changes_text(int rows) {
    pt::ChangesResponse c;
    for (int i = 0; i < rows; ++i) c.rows.emplace_back(make_item(i));
    c.high_rev = 1000 + rows;
    return json::to_json(c);
}

using bench::best_of_each;

// The unit is 1024 * 1024 bytes, so 10,485,760 bytes in 0.01 s gives 1000. secs must not be zero.
double mbps(std::size_t bytes, double secs) { return static_cast<double>(bytes) / (1024.0 * 1024.0) / secs; }

// ---- RapidJSON SAX: maps a ChangesResponse of items rows into records ----
struct RapidHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidHandler> {
    // Filled while the parser runs; rapid_read moves it out at the end.
    pt::ChangesResponse out;
    // Counts open objects only, not arrays: 1 is the response, 2 the wrapper around a row, 3 the
    // item itself. The callbacks use it to tell where a key or value belongs.
    int depth = 0;
    // The switches below use indexes 0 to 23, so 24 matches no case until the first item key
    // arrives.
    std::size_t field = 24;  // ItemRow field of the current key
    // Last key seen outside an item. number() compares it with "high_rev" at depth 1.
    std::string key;
    // Points into the last element of out.rows. It is set again for each item, since growing the
    // vector can move the elements and leave an older pointer dangling.
    pt::ItemRow* cur = nullptr;

    bool StartObject() {
        ++depth;
        // Any object at this depth becomes an ItemRow; the wrapper's key is not checked. The row
        // is added empty first, and the value callbacks then fill it in place through cur.
        if (depth == 3) {
            out.rows.emplace_back(pt::ItemRow{});
            cur = out.rows.back().get_if<pt::ItemRow>();
        }
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        --depth;
        return true;
    }
    bool StartArray() { return true; }
    bool EndArray(rapidjson::SizeType) { return true; }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        // Inside an item the name is turned into an index once, so value callbacks can switch on a
        // number. Elsewhere the text has to be copied, because RapidJSON's pointer is good only
        // during the callback.
        if (depth == 3) field = pt::item_row_field(std::string_view(s, n));
        else key.assign(s, n);
        return true;
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        if (depth != 3) return true;
        std::string v(s, n);
        switch (field) {
            case 0: cur->id = std::move(v); break;
            case 1: cur->owner = std::move(v); break;
            case 2: cur->scope = std::move(v); break;
            // A kind name that is not recognised becomes Photo, the same fallback as in the other
            // two reference readers, so they agree on such input.
            case 4: cur->kind = pt::ItemKind::from_name(v).value_or(pt::ItemKind::Photo); break;
            case 7: cur->filename = std::move(v); break;
            case 8: cur->orig_hash = std::move(v); break;
            case 9: cur->avif_hash = std::move(v); break;
            case 10: cur->mkv_hash = std::move(v); break;
            case 11: cur->thumb_hash = std::move(v); break;
            case 12: cur->preview_hash = std::move(v); break;
            case 13: cur->placehash = std::move(v); break;
            case 19: cur->camera = std::move(v); break;
            case 20: cur->caption = std::move(v); break;
        }
        return true;
    }
    // RapidJSON picks the callback by sign and size: 1500 arrives as Uint, -300 as Int. Each one
    // passes the value on as both double and integer, so a latitude written without a fraction
    // still reaches number() as a usable double.
    bool Int64(std::int64_t v) { return number(static_cast<double>(v), v); }
    bool Int(int v) { return number(v, v); }
    bool Uint(unsigned v) { return number(v, v); }
    bool Uint64(std::uint64_t v) { return number(static_cast<double>(v), static_cast<std::int64_t>(v)); }
    // The integer part is passed as 0 because only lat and lon are expected to arrive here, and
    // they use d.
    bool Double(double d) { return number(d, 0); }
    bool number(double d, std::int64_t v) {
        // At the top level only high_rev is kept. Returning here also keeps a number that follows
        // the rows away from the switch, where field still holds the last item key.
        if (depth == 1) {
            if (key == "high_rev") out.high_rev = v;
            return true;
        }
        switch (field) {
            case 3: cur->rev = v; break;
            case 5: cur->taken_at = v; break;
            case 6: cur->tz_offset_min = static_cast<std::int32_t>(v); break;
            case 14: cur->width = static_cast<std::uint32_t>(v); break;
            case 15: cur->height = static_cast<std::uint32_t>(v); break;
            case 16: cur->duration_ms = static_cast<std::uint64_t>(v); break;
            case 17: cur->lat = d; break;
            case 18: cur->lon = d; break;
            case 22: cur->rotation = static_cast<std::uint8_t>(v); break;
            case 23: cur->deleted_at = v; break;
        }
        return true;
    }
    bool Bool(bool b) {
        if (field == 21) cur->favorite = b;
        return true;
    }
    // A null changes nothing, so an optional field stays unset, just as if its key were absent.
    bool Null() { return true; }
};

// Flags are fixed at compile time, so each combination gets its own parser code. The stream reads
// up to the terminating zero, which c_str() supplies.
template <unsigned Flags>
pt::ChangesResponse rapid_read(const std::string& text) {
    RapidHandler h;
    rapidjson::Reader reader;
    rapidjson::StringStream ss(text.c_str());
    // Stops the whole program on a parse error, since timing a partly read document would give a
    // meaningless figure.
    if (!reader.Parse<Flags>(ss, h)) std::abort();
    // A member of a local object is not moved implicitly on return. Without std::move all the rows
    // would be copied and the copy would count in RapidJSON's time.
    return std::move(h.out);
}

// ---- simdjson On-Demand: fields visited in document order, mapped into records ----
void simd_row(simdjson::ondemand::object obj, pt::ItemRow& r) {
    // On-Demand parses while the loop advances, so each value has to be read before the next field
    // is requested. Errors surface as exceptions from value() or from the conversions.
    for (auto f : obj) {
        const std::size_t field = pt::item_row_field(f.unescaped_key().value());
        simdjson::ondemand::value v = f.value();
        if (v.type() == simdjson::ondemand::json_type::null) continue;
        // Makes an owned copy, because the string view points into the parser's buffer, which the
        // next document reuses. Each case calls it at most once, as an On-Demand string should be
        // consumed only once.
        auto str = [&] { return std::string(v.get_string().value()); };
        switch (field) {
            case 0: r.id = str(); break;
            case 1: r.owner = str(); break;
            case 2: r.scope = str(); break;
            case 3: r.rev = v.get_int64(); break;
            case 4: r.kind = pt::ItemKind::from_name(v.get_string().value()).value_or(pt::ItemKind::Photo); break;
            case 5: r.taken_at = v.get_int64(); break;
            case 6: r.tz_offset_min = static_cast<std::int32_t>(v.get_int64()); break;
            case 7: r.filename = str(); break;
            case 8: r.orig_hash = str(); break;
            case 9: r.avif_hash = str(); break;
            case 10: r.mkv_hash = str(); break;
            case 11: r.thumb_hash = str(); break;
            case 12: r.preview_hash = str(); break;
            case 13: r.placehash = str(); break;
            case 14: r.width = static_cast<std::uint32_t>(v.get_uint64()); break;
            case 15: r.height = static_cast<std::uint32_t>(v.get_uint64()); break;
            case 16: r.duration_ms = v.get_uint64(); break;
            case 17: r.lat = v.get_double(); break;
            case 18: r.lon = v.get_double(); break;
            case 19: r.camera = str(); break;
            case 20: r.caption = str(); break;
            case 21: r.favorite = v.get_bool(); break;
            case 22: r.rotation = static_cast<std::uint8_t>(v.get_uint64()); break;
            case 23: r.deleted_at = v.get_int64(); break;
        }
    }
}

// The caller owns both parser and text, and both must outlive doc, which refers to them. The
// returned records hold their own strings, so they stay valid when the parser is used again.
pt::ChangesResponse simd_read(simdjson::ondemand::parser& parser, const simdjson::padded_string& text) {
    pt::ChangesResponse out;
    simdjson::ondemand::document doc = parser.iterate(text);
    for (auto top : doc.get_object()) {
        const std::string_view key = top.unescaped_key().value();
        // Top-level keys may come in either order; any others are skipped.
        if (key == "high_rev") {
            out.high_rev = top.value().get_int64();
        } else if (key == "rows") {
            for (simdjson::ondemand::object wrapper : top.value().get_array()) {
                for (auto w : wrapper) {
                    // Only the "row" entry of a wrapper yields a record. A wrapper without one
                    // adds nothing, whereas nlohmann_read throws in that case.
                    if (w.unescaped_key().value() != "row") continue;
                    pt::ItemRow r;
                    simd_row(w.value().get_object(), r);
                    out.rows.emplace_back(std::move(r));
                }
            }
        }
    }
    return out;
}

// ---- nlohmann: DOM, then mapped into records ----
pt::ChangesResponse nlohmann_read(const std::string& text) {
    // Builds the whole tree before any mapping starts, and throws on malformed text.
    auto doc = nlohmann::json::parse(text);
    pt::ChangesResponse out;
    for (const auto& w : doc.at("rows")) {
        // at() throws when a key is missing, so it is used for required fields; optional ones go
        // through find() or opt_s.
        const auto& j = w.at("row");
        pt::ItemRow r;
        r.id = j.at("id").get<std::string>();
        r.owner = j.at("owner").get<std::string>();
        r.scope = j.at("scope").get<std::string>();
        r.rev = j.at("rev").get<std::int64_t>();
        r.kind = pt::ItemKind::from_name(j.at("kind").get<std::string>()).value_or(pt::ItemKind::Photo);
        r.taken_at = j.at("taken_at").get<std::int64_t>();
        // Leaves the field unset for both a missing key and an explicit null, matching the other
        // readers.
        auto opt_s = [&](const char* k, std::optional<std::string>& f) {
            if (auto it = j.find(k); it != j.end() && !it->is_null()) f = it->get<std::string>();
        };
        // Number and flag fields are tested for absence only. An unset one must be left out of the
        // text, because get() on a null throws.
        if (auto it = j.find("tz_offset_min"); it != j.end()) r.tz_offset_min = it->get<std::int32_t>();
        opt_s("filename", r.filename);
        r.orig_hash = j.at("orig_hash").get<std::string>();
        opt_s("avif_hash", r.avif_hash);
        opt_s("mkv_hash", r.mkv_hash);
        opt_s("thumb_hash", r.thumb_hash);
        opt_s("preview_hash", r.preview_hash);
        r.placehash = j.at("placehash").get<std::string>();
        if (auto it = j.find("width"); it != j.end()) r.width = it->get<std::uint32_t>();
        if (auto it = j.find("height"); it != j.end()) r.height = it->get<std::uint32_t>();
        if (auto it = j.find("duration_ms"); it != j.end()) r.duration_ms = it->get<std::uint64_t>();
        if (auto it = j.find("lat"); it != j.end()) r.lat = it->get<double>();
        if (auto it = j.find("lon"); it != j.end()) r.lon = it->get<double>();
        opt_s("camera", r.camera);
        opt_s("caption", r.caption);
        if (auto it = j.find("favorite"); it != j.end()) r.favorite = it->get<bool>();
        if (auto it = j.find("rotation"); it != j.end()) r.rotation = it->get<std::uint8_t>();
        if (auto it = j.find("deleted_at"); it != j.end()) r.deleted_at = it->get<std::int64_t>();
        out.rows.emplace_back(std::move(r));
    }
    out.high_rev = doc.at("high_rev").get<std::int64_t>();
    return out;
}

// ---- writers: a JSON array of ItemRow objects, same text from all three ----
std::string ours_write(const std::vector<pt::ItemRow>& rows) {
    std::string out;
    json::Writer w(out);
    json::write(w, rows);
    return out;
}

// The key order is written out by hand and must match that of json::write and nlohmann_write,
// because main compares the texts byte for byte. A new ItemRow field needs a line at the same
// place here and in nlohmann_write.
std::string rapid_write(const std::vector<pt::ItemRow>& rows) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    auto str = [&](const char* k, const std::string& v) {
        w.Key(k);
        // Passing the length spares a scan for the terminating zero; the key above is a plain
        // literal and is measured by the writer.
        w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
    };
    auto ostr = [&](const char* k, const std::optional<std::string>& v) {
        // An unset value drops the key as well, instead of writing null.
        if (v) str(k, *v);
    };
    w.StartArray();
    for (const auto& r : rows) {
        w.StartObject();
        str("id", r.id);
        str("owner", r.owner);
        str("scope", r.scope);
        w.Key("rev");
        w.Int64(r.rev);
        w.Key("kind");
        w.String(r.kind == pt::ItemKind::Photo ? "photo" : "video");
        w.Key("taken_at");
        w.Int64(r.taken_at);
        if (r.tz_offset_min) {
            w.Key("tz_offset_min");
            w.Int(*r.tz_offset_min);
        }
        ostr("filename", r.filename);
        str("orig_hash", r.orig_hash);
        ostr("avif_hash", r.avif_hash);
        ostr("mkv_hash", r.mkv_hash);
        ostr("thumb_hash", r.thumb_hash);
        ostr("preview_hash", r.preview_hash);
        str("placehash", r.placehash);
        if (r.width) {
            w.Key("width");
            w.Uint(*r.width);
        }
        if (r.height) {
            w.Key("height");
            w.Uint(*r.height);
        }
        if (r.duration_ms) {
            w.Key("duration_ms");
            w.Uint64(*r.duration_ms);
        }
        if (r.lat) {
            w.Key("lat");
            w.Double(*r.lat);
        }
        if (r.lon) {
            w.Key("lon");
            w.Double(*r.lon);
        }
        ostr("camera", r.camera);
        ostr("caption", r.caption);
        w.Key("favorite");
        w.Bool(r.favorite);
        w.Key("rotation");
        w.Uint(r.rotation);
        if (r.deleted_at) {
            w.Key("deleted_at");
            w.Int64(*r.deleted_at);
        }
        w.EndObject();
    }
    w.EndArray();
    // Copies the buffer into a string so that all three writers return the same type; the copy is
    // part of the measured time.
    return std::string(sb.GetString(), sb.GetSize());
}

std::string nlohmann_write(const std::vector<pt::ItemRow>& rows) {
    // ordered_json keeps keys in insertion order, where plain nlohmann::json would sort them and
    // the texts would differ. Starting from array() makes zero rows print as [] and not as null.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
        nlohmann::ordered_json j;
        j["id"] = r.id;
        j["owner"] = r.owner;
        j["scope"] = r.scope;
        j["rev"] = r.rev;
        j["kind"] = std::string(r.kind.name());
        j["taken_at"] = r.taken_at;
        if (r.tz_offset_min) j["tz_offset_min"] = *r.tz_offset_min;
        if (r.filename) j["filename"] = *r.filename;
        j["orig_hash"] = r.orig_hash;
        if (r.avif_hash) j["avif_hash"] = *r.avif_hash;
        if (r.mkv_hash) j["mkv_hash"] = *r.mkv_hash;
        if (r.thumb_hash) j["thumb_hash"] = *r.thumb_hash;
        if (r.preview_hash) j["preview_hash"] = *r.preview_hash;
        j["placehash"] = r.placehash;
        if (r.width) j["width"] = *r.width;
        if (r.height) j["height"] = *r.height;
        if (r.duration_ms) j["duration_ms"] = *r.duration_ms;
        if (r.lat) j["lat"] = *r.lat;
        if (r.lon) j["lon"] = *r.lon;
        if (r.camera) j["camera"] = *r.camera;
        if (r.caption) j["caption"] = *r.caption;
        j["favorite"] = r.favorite;
        j["rotation"] = r.rotation;
        if (r.deleted_at) j["deleted_at"] = *r.deleted_at;
        arr.push_back(std::move(j));
    }
    // Called without an indent, dump() gives compact text with no spaces, like the other writers.
    return arr.dump();
}

// Takes throughputs, not times, so a larger figure is better: 600 against 400 prints a ratio of
// 1.50.
void row(const char* what, double ours, double ref) {
    std::printf("  %-44s ours %8.1f MB/s   ref %8.1f MB/s   ours/ref %5.2f\n", what, ours, ref, ours / ref);
}

// Checks the readers against each other first, outside the timing, then times them. A mismatch
// prints a line starting with "!" and the run goes on.
void read_bench(const char* label, const std::string& text, int runs) {
    std::printf("\nread %s ChangesResponse (%.2f MiB, typed records)\n", label, text.size() / (1024.0 * 1024.0));
    // All readers must give the same records.
    const auto expect = json::from_json<pt::ChangesResponse>(text).value();
    // The comparison is exact, doubles included, so RapidJSON runs with correctly rounded number
    // parsing here. Its default-flags mode is timed below but not compared.
    if (!(rapid_read<rapidjson::kParseFullPrecisionFlag>(text) == expect)) std::printf("  ! RapidJSON result differs\n");
    if (!(nlohmann_read(text) == expect)) std::printf("  ! nlohmann result differs\n");
    // simdjson may read a little past the end of the input, so it needs a copy with spare bytes
    // behind the text. One copy serves the check and all timed runs.
    const simdjson::padded_string padded(text);
    // The check just below already makes this parser allocate its buffers, so the timed runs reuse
    // them.
    simdjson::ondemand::parser simd_parser;
    if (!(simd_read(simd_parser, padded) == expect)) std::printf("  ! simdjson result differs\n");

    // Each timed result feeds this volatile, which keeps the compiler from removing the work as
    // unused.
    volatile std::size_t sink = 0;
    // The order of these lambdas fixes the meaning of t[0] to t[6] below; adding or moving one
    // means changing the indexes too.
    const auto t = best_of_each(runs, {
        [&] { sink = sink + json::from_json<pt::ChangesResponse>(text)->rows.size(); },
        [&] {
            // Declared inside the lambda so that each run starts again from the first byte.
            std::size_t pos = 0;
            json::CallbackSource src([&](std::span<char> buf) -> std::expected<std::size_t, std::string> {
                // Hands out at most one buffer's worth, then 0 once the text is used up. With a
                // 65,536-byte buffer, a text of 100,000 bytes arrives as 65,536, then 34,464, then
                // 0.
                const std::size_t n = std::min(buf.size(), text.size() - pos);
                std::copy_n(text.data() + pos, n, buf.data());
                pos += n;
                return n;
            });
            sink = sink + json::from_json<pt::ChangesResponse>(src)->rows.size();
        },
        [&] {
            sink = sink +
                   rapid_read<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(text).rows.size();
        },
        [&] { sink = sink + rapid_read<rapidjson::kParseDefaultFlags>(text).rows.size(); },
        [&] { sink = sink + nlohmann_read(text).rows.size(); },
        [&] { sink = sink + nlohmann::json::parse(text).size(); },
        [&] { sink = sink + simd_read(simd_parser, padded).rows.size(); },
    });
    const double t_text = t[0], t_stream = t[1], t_rj_full = t[2], t_rj = t[3], t_nl = t[4], t_nl_dom = t[5];
    const double t_simd = t[6];
    const double ours = mbps(text.size(), t_text);
    const double ours_stream = mbps(text.size(), t_stream);
    row("vs RapidJSON SAX (exact floats, UTF-8 check)", ours, mbps(text.size(), t_rj_full));
    row("vs RapidJSON SAX (default flags)", ours, mbps(text.size(), t_rj));
    row("vs simdjson On-Demand (padded, whole buffer)", ours, mbps(text.size(), t_simd));
    row("vs nlohmann DOM + mapping", ours, mbps(text.size(), t_nl));
    // The reference here only builds the tree, while our side still includes filling typed
    // records.
    row("vs nlohmann DOM only", ours, mbps(text.size(), t_nl_dom));
    // Only our side reads in chunks; the RapidJSON figure is the same in-memory run used in the
    // first row.
    row("ours, stream input (64 KiB chunks) vs RapidJSON", ours_stream, mbps(text.size(), t_rj_full));
}

}  // namespace

// Returns 0 even when results differ, so the printed "!" lines are the only sign of a mismatch.
int main() {
    std::printf("JSON benchmark: ours (libs/json + pixoraserver_types) against RapidJSON %s, simdjson %d.%d.%d (%s) "
                "and nlohmann::json %d.%d.%d\n",
                RAPIDJSON_VERSION_STRING, int(simdjson::SIMDJSON_VERSION_MAJOR), int(simdjson::SIMDJSON_VERSION_MINOR),
                int(simdjson::SIMDJSON_VERSION_REVISION), simdjson::get_active_implementation()->name().c_str(),
                NLOHMANN_JSON_VERSION_MAJOR,
                NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH);

    const std::string small = changes_text(500);
    int big_rows = 500;
    std::string big = small;
    // Scales the row count by how far the text falls short. If 500 rows took 400,000 bytes, the
    // factor is 26.2144 and the next try has 13,108 rows. The + 1 makes the count grow each time;
    // without it, rounding down could repeat the same count forever.
    while (big.size() < 10u * 1024 * 1024) {
        big_rows = static_cast<int>(big_rows * (10.0 * 1024 * 1024 / big.size()) + 1);
        big = changes_text(big_rows);
    }
    read_bench("500-row", small, 100);
    // The temporary string lives until read_bench returns, so the label pointer stays valid
    // throughout. The larger text gets fewer runs because each takes longer.
    read_bench(fmt::format("{}-row", big_rows).c_str(), big, 10);

    std::vector<pt::ItemRow> rows;
    for (int i = 0; i < 10000; ++i) rows.push_back(make_item(i));
    // Serves as the reference text, and its size is the byte count for all write figures, which is
    // fair only while the three texts are equal.
    const std::string a = ours_write(rows);
    auto first_diff = [&](const std::string& b) {
        std::size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
        // Shows up to 60 characters starting 30 before the first difference: a mismatch at 100
        // prints from 70, one at 10 from 0. The test avoids unsigned wrap-around, and i never
        // exceeds either length, so substr cannot throw.
        return fmt::format("ours ...{}... theirs ...{}...", a.substr(i > 30 ? i - 30 : 0, 60),
                           b.substr(i > 30 ? i - 30 : 0, 60));
    };
    if (const auto b = rapid_write(rows); b != a) std::printf("  ! RapidJSON text differs: %s\n", first_diff(b).c_str());
    if (const auto b = nlohmann_write(rows); b != a) std::printf("  ! nlohmann text differs: %s\n", first_diff(b).c_str());
    volatile std::size_t sink = 0;
    // Each run covers creating and freeing the output string as well as the formatting.
    const auto t = best_of_each(30, {
        [&] { sink = sink + ours_write(rows).size(); },
        [&] { sink = sink + rapid_write(rows).size(); },
        [&] { sink = sink + nlohmann_write(rows).size(); },
    });
    const double t_ours = t[0], t_rj = t[1], t_nl = t[2];
    std::printf("\nwrite 10,000 ItemRows (%.2f MiB of compact text)\n", a.size() / (1024.0 * 1024.0));
    row("vs RapidJSON Writer", mbps(a.size(), t_ours), mbps(a.size(), t_rj));
    // nlohmann has to copy each record into a tree before it can print, and that cost is part of
    // its time.
    row("vs nlohmann (build + dump)", mbps(a.size(), t_ours), mbps(a.size(), t_nl));
    return 0;
}
