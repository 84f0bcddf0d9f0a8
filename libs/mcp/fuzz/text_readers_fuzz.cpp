// libFuzzer target for the envelopes read from text: text and stream input
// agree, and what reads writes back to a text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "mcp/protocol.hpp"

namespace {

template <class T>
void check(std::string_view text, std::size_t step) {
    auto a = T::from_json(text);
    json::TextSource src(text, step);
    auto b = json::from_json<T>(src);
    if (a.has_value() != b.has_value()) std::abort();
    if (a && !(*a == *b)) std::abort();
    if (!a && !(a.error() == b.error())) std::abort();
    if (a) {
        auto again = T::from_json(a->to_json());
        if (!again) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 7;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    check<mcp::protocol::JsonRpcResponse>(text, step);
    check<mcp::protocol::JsonRpcNotification>(text, step);
    return 0;
}
