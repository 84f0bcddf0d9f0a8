// libFuzzer target for the row and answer readers. For any input: no crash;
// text and stream input agree; what reads writes back and reads the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <json/json.hpp>
#include <pixoraserver_types/types.hpp>

namespace {

template <class T>
void check(std::string_view text, std::size_t step) {
    auto a = json::from_json<T>(text);
    json::TextSource src(text, step);
    auto b = json::from_json<T>(src);
    if (a.has_value() != b.has_value()) std::abort();
    if (!a) {
        if (!(a.error() == b.error())) std::abort();
        return;
    }
    if (!(*a == *b)) std::abort();
    for (auto style : {json::Style::Compact, json::Style::Indented}) {
        auto again = json::from_json<T>(json::to_json(*a, style));
        if (!again) std::abort();
        // NaN coordinates cannot come from text, so equality is exact.
        if (!(*again == *a)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t step = 1 + data[0] % 7;
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    switch (data[1] % 4) {
        case 0: check<pixoraserver_types::Row>(text, step); break;
        case 1: check<pixoraserver_types::ChangesResponse>(text, step); break;
        case 2: check<pixoraserver_types::PushResponse>(text, step); break;
        case 3: check<pixoraserver_types::PushRequest>(text, step); break;
    }
    return 0;
}
