// libFuzzer target for the record readers over parsed values: the first byte
// picks the reader; a record that reads and has a writer reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "mcp/protocol.hpp"

using namespace mcp::protocol;

namespace {

// A record the reader rejects ends the check quietly. Otherwise the two records are compared, not
// the two JSON values, so whatever the reader drops from the input does not count as a mismatch.
template <class D, class W, class R>
void round_trip(const D& got, W&& write, R&& read) {
    if (!got) return;
    auto back = read(write(*got));
    if (!back || !(*back == *got)) std::abort();
}

// With no writer to pair it with, a reader is held to one rule here: a refusal has to carry a
// non-empty error. A record that reads is not looked at further.
template <class D>
void read_only(const D& got) {
    if (!got && got.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no reader to pick, and size - 1 below would wrap round to a
    // huge length.
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                         json::ObjectKeys::SortedLastWins);
    if (!v) return 0;
    // Remainders 0 to 18 have their own case and 19 falls to the default: byte 45 gives case 5,
    // byte 39 the default. A different divisor would send saved inputs to other readers.
    switch (pick % 20) {
        case 0: round_trip(tool_content_from_json(*v), tool_content_to_json, tool_content_from_json); break;
        case 1: read_only(prompt_content_from_json(*v)); break;
        case 2: read_only(resource_content_from_json(*v)); break;
        case 3: round_trip(embedded_resource_from_json(*v), embedded_resource_to_json, embedded_resource_from_json); break;
        case 4: read_only(resource_from_json(*v)); break;
        case 5: read_only(tool_list_response_from_json(*v)); break;
        case 6: read_only(tool_from_json(*v)); break;
        case 7: read_only(tool_call_response_from_json(*v)); break;
        case 8: read_only(tool_call_request_from_json(*v)); break;
        case 9: read_only(prompt_list_response_from_json(*v)); break;
        case 10: read_only(prompt_get_response_from_json(*v)); break;
        case 11: read_only(resource_list_response_from_json(*v)); break;
        case 12: read_only(resource_read_response_from_json(*v)); break;
        case 13:
            round_trip(initialize_request_from_json(*v), initialize_request_to_json, initialize_request_from_json);
            break;
        case 14:
            round_trip(initialize_response_from_json(*v), initialize_response_to_json, initialize_response_from_json);
            break;
        case 15:
            round_trip(server_capabilities_from_json(*v), server_capabilities_to_json, server_capabilities_from_json);
            break;
        case 16:
            round_trip(client_capabilities_from_json(*v), client_capabilities_to_json, client_capabilities_from_json);
            break;
        case 17: round_trip(client_info_from_json(*v), client_info_to_json, client_info_from_json); break;
        case 18: read_only(prompt_message_from_json(*v)); break;
        // This reader has no failure branch: any parsed value must come back as a first content
        // block of text that parses to an equal value. An empty list or another block type throws,
        // which also ends the run.
        default: {
            auto r = tool_result_from_json(*v);
            auto text = json::parse(std::get<ToolContent::Text>(r.content.at(0).block).text);
            if (!text || !(*text == *v)) std::abort();
            break;
        }
    }
    return 0;
}
