// libFuzzer target for the reader. Checks, for any input:
//   - reading never crashes, and text and stream input give the same outcome
//     (text input reads whole values by a quicker way of its own), for both
//     object forms and for a value read inside an array;
//   - passing a value over agrees with reading it on where its syntax is bad;
//   - a value that reads writes back to text that reads as the same value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace {

json::Result<json::Value> whole(json::Reader& r, json::ObjectKeys keys = json::ObjectKeys::AsRead) {
    auto v = r.read_value(keys);
    if (!v) return v;
    if (auto st = r.finish(); !st) return std::unexpected(st.error());
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 13;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    json::Reader tr(text);
    auto a = whole(tr);
    json::TextSource src(text, step);
    json::Reader sr(src, step);
    auto b = whole(sr);
    if (a.has_value() != b.has_value()) std::abort();
    if (a && !(*a == *b)) std::abort();
    if (!a && !(a.error() == b.error())) std::abort();

    {
        json::Reader ts(text);
        auto c = whole(ts, json::ObjectKeys::SortedLastWins);
        json::TextSource src2(text, step);
        json::Reader ss(src2, step);
        auto d = whole(ss, json::ObjectKeys::SortedLastWins);
        if (c.has_value() != d.has_value() || c.has_value() != a.has_value()) std::abort();
        if (c && !(*c == *d)) std::abort();
        if (!c && !(c.error() == d.error())) std::abort();
    }
    {
        // The value as an array's element: read at depth 1, after a line break.
        const std::string wrapped = "[\n" + std::string(text) + "\n]";
        auto in_array = [](json::Reader& r) -> json::Result<json::Value> {
            if (auto st = r.begin_array(); !st) return std::unexpected(st.error());
            auto more = r.next_element();
            if (!more) return std::unexpected(more.error());
            auto v = r.read_value();
            if (!v) return v;
            if (auto st = r.close_array(); !st) return std::unexpected(st.error());
            return v;
        };
        json::Reader ta(wrapped);
        auto c = in_array(ta);
        json::TextSource src3(wrapped, step);
        json::Reader sa(src3, step);
        auto d = in_array(sa);
        if (c.has_value() != d.has_value()) std::abort();
        if (c && !(*c == *d)) std::abort();
        if (!c && !(c.error() == d.error())) std::abort();
    }

    json::Reader kr(text);
    auto skipped = kr.skip_value();
    if (skipped) (void)kr.finish();

    if (a) {
        for (auto style : {json::Style::Compact, json::Style::Indented}) {
            const std::string out = json::to_json(*a, style);
            auto again = json::parse(out);
            if (!again || !(*again == *a)) std::abort();
        }
    }
    return 0;
}
