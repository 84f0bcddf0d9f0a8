// The JSON work of one MCP tool call on the server, ours against nlohmann::json
// and RapidJSON in the same run:
//   - decoding: a 256 KiB "tools/call" body through parse_request and
//     tool_call_request_from_json (a DOM parse, the envelope checks, and the
//     arguments taken into a map);
//   - encoding: a 500-item result through tool_result_from_json (the indented
//     text block) and the compact writer (the response body).
// Prints MB/s (decoding: of the body; encoding: of the compact response) and
// the ratios ours / reference (above 1: ours faster).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json/json.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/protocol.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Best of `runs` timings of fn, in seconds.
double best(int runs, const std::function<void()>& fn) {
    // The start value is above any real timing, so the first run replaces it. Keeping the minimum
    // drops runs slowed by other work on the machine.
    double b = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        fn();
        b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return b;
}

// ---- inputs ----

std::string call_body(std::size_t target) {
    // The size is tested before each item is added, so the list ends at the target or less than
    // one item and its comma beyond it.
    std::string items;
    for (int i = 0; items.size() < target; ++i) {
        if (i) items += ',';
        items += fmt::format(
            R"({{"id":"0b1c6f0e-4a7d-4c1e-9d55-{:012d}","caption":"Evening walk \"by the river\" \u00e9t\u00e9 {}",)"
            R"("tags":["beach","family","{}"],"taken_after":{},"lat":{},"favorite":{},"rating":null}})",
            i, i, i % 17, 1700000000 + i * 37, 48.5 + (i % 97) * 0.03125, i % 3 == 0 ? "true" : "false");
    }
    return R"({"jsonrpc":"2.0","id":"req-7","method":"tools/call","params":{"name":"search_photos","arguments":{)"
           R"("query":"beach","limit":500,"items":[)" +
           items + "]}}}";
}

// Builds the same tree for a given n, with the index i choosing the variants: item 0 is a favorite
// video with a caption, item 1 a photo without one.
json::Value result_value(int n) {
    json::Value::Array items;
    for (int i = 0; i < n; ++i) {
        json::Object o;
        o.set("id", json::Value(fmt::format("0b1c6f0e-4a7d-4c1e-9d55-{:012d}", i)));
        o.set("kind", json::Value(i % 7 == 0 ? "video" : "photo"));
        o.set("taken_at", json::Value(1700000000 + i * 37));
        o.set("filename", json::Value(fmt::format("DCIM/100CANON/IMG_{:04d}.JPG", i)));
        o.set("camera", json::Value("Canon EOS R6"));
        // The key is set in every item. Four in five get a default-constructed Value in place of
        // the text.
        o.set("caption", i % 5 == 0 ? json::Value("Evening walk \"by the river\"") : json::Value());
        o.set("favorite", json::Value(i % 11 == 0));
        o.set("width", json::Value(4032));
        o.set("height", json::Value(3024));
        o.set("duration_ms", i % 7 == 0 ? json::Value(12000 + i) : json::Value());
        // Steps of 1/32 here and 1/16 below are exact in binary, so item 1 has exactly 48.53125
        // and the writers have no rounding to differ on.
        o.set("lat", json::Value(48.5 + (i % 97) * 0.03125));
        o.set("lon", json::Value(-2.25 - (i % 89) * 0.0625));
        items.push_back(json::Value(std::move(o)));
    }
    json::Object top;
    top.set("items", json::Value(std::move(items)));
    top.set("count", json::Value(n));
    return json::Value(std::move(top));
}

// ---- decoding ----

std::size_t ours_decode(const std::string& body) {
    // The body must be a valid request with params: the results are dereferenced unchecked, and
    // std::get throws if the message is of another kind.
    auto msg = mcp::jsonrpc::parse_request(body);
    auto& req = std::get<mcp::jsonrpc::IncomingRequest>(*msg);
    // Moving the params hands the parsed tree over, as the two reference decoders also move their
    // argument values.
    auto call = mcp::protocol::tool_call_request_from_json(std::move(*req.params));
    // Argument count plus name length: query, limit and items make 3, search_photos has 13
    // letters, so the benchmark body gives 16. The other decoders return the same sum, which main
    // compares.
    return call->arguments->size() + call->name.size();
}

std::size_t nlohmann_decode(const std::string& body) {
    auto j = nlohmann::json::parse(body);
    // value returns the given default when the key is absent, so a missing version also fails the
    // test. A rejected envelope gives 0.
    if (!j.is_object() || j.value("jsonrpc", "") != "2.0" || !j["method"].is_string()) return 0;
    auto& id = j["id"];
    if (!id.is_number() && !id.is_string()) return 0;
    auto& params = j["params"];
    std::string name = params.at("name").get<std::string>();
    std::unordered_map<std::string, nlohmann::json> args;
    // Moving v empties the value inside j, which is local and not read again for its arguments.
    for (auto& [k, v] : params.at("arguments").items()) args.emplace(k, std::move(v));
    return args.size() + name.size();
}

std::size_t rapid_decode(const std::string& body) {
    rapidjson::Document d;
    // The body is const, so this is the copying parse: the strings land in the document's
    // allocator and not in the input.
    d.Parse(body.data(), body.size());
    if (d.HasParseError() || !d.IsObject()) return 0;
    auto jr = d.FindMember("jsonrpc");
    if (jr == d.MemberEnd() || !jr->value.IsString() || std::string_view(jr->value.GetString()) != "2.0") return 0;
    auto m = d.FindMember("method");
    if (m == d.MemberEnd() || !m->value.IsString()) return 0;
    auto id = d.FindMember("id");
    if (id == d.MemberEnd() || !(id->value.IsNumber() || id->value.IsString())) return 0;
    auto& params = d["params"];
    std::string name = params["name"].GetString();
    // The moved values still point into memory owned by d. The map is declared after d and so is
    // destroyed before it.
    std::unordered_map<std::string, rapidjson::Value> args;
    for (auto& mem : params["arguments"].GetObject()) args.emplace(mem.name.GetString(), std::move(mem.value));
    return args.size() + name.size();
}

// ---- encoding ----

std::string ours_encode(const json::Value& v) {
    auto result = mcp::protocol::tool_result_from_json(v);
    return json::to_json(mcp::protocol::tool_call_response_to_json(result));
}

std::string nlohmann_encode(const nlohmann::json& v) {
    nlohmann::json result;
    // The braces make an array holding one object with two members. dump(2) yields the indented
    // text, which the final dump then escapes as a JSON string.
    result["content"] = nlohmann::json::array({{{"text", v.dump(2)}, {"type", "text"}}});
    result["structuredContent"] = v;
    return result.dump();
}

std::string rapid_encode(const rapidjson::Document& v) {
    rapidjson::StringBuffer pretty;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> pw(pretty);
    // Two spaces match dump(2) in nlohmann_encode; another width would change the length that main
    // compares.
    pw.SetIndent(' ', 2);
    v.Accept(pw);
    rapidjson::Document result;
    // Values added to result must take their memory from this allocator, because result owns them
    // afterwards.
    auto& a = result.GetAllocator();
    result.SetObject();
    rapidjson::Value block(rapidjson::kObjectType);
    // Copies the indented text into the allocator, so the value does not depend on the pretty
    // buffer.
    block.AddMember("text", rapidjson::Value(pretty.GetString(), static_cast<rapidjson::SizeType>(pretty.GetSize()), a), a);
    block.AddMember("type", "text", a);
    rapidjson::Value content(rapidjson::kArrayType);
    // PushBack and AddMember move their argument and leave it null, so block and content cannot be
    // used again after being added.
    content.PushBack(block, a);
    result.AddMember("content", content, a);
    // A deep copy: v is const and is encoded again in the next run.
    result.AddMember("structuredContent", rapidjson::Value(v, a), a);
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    result.Accept(w);
    return std::string(out.GetString(), out.GetSize());
}

void row(const char* what, double ours, double ref) {
    std::printf("  %-34s ours %8.1f MB/s   ref %8.1f MB/s   ours/ref %5.2f\n", what, ours, ref, ours / ref);
}

}  // namespace

int main() {
    std::printf("MCP benchmark: ours (libs/mcp on libs/json) against nlohmann::json %d.%d.%d and RapidJSON %s\n",
                NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH,
                RAPIDJSON_VERSION_STRING);
    const int runs = 30;
    // Results are added to a volatile, so the compiler cannot drop the calls being timed.
    volatile std::size_t sink = 0;

    // The 200 bytes taken off leave room for the envelope around the items, which keeps the body
    // near 256 KiB.
    const std::string body = call_body(256 * 1024 - 200);
    const double mb_in = body.size() / 1e6;
    // Equal sums show that the three decoders found the same number of arguments and the same name
    // length. A decoder that refused the body returns 0 and shows up here too.
    if (ours_decode(body) != nlohmann_decode(body) || ours_decode(body) != rapid_decode(body)) {
        std::printf("  ! the decoders disagree\n");
    }
    // The fastest of 30 runs gives the rate: a body of 0.26 MB decoded in 1 ms is 260 MB/s.
    const double t_ours = best(runs, [&] { sink = sink + ours_decode(body); });
    const double t_nl = best(runs, [&] { sink = sink + nlohmann_decode(body); });
    const double t_rj = best(runs, [&] { sink = sink + rapid_decode(body); });
    std::printf("\ndecode a tools/call body (%.1f KiB): parse_request + tool_call_request_from_json\n",
                body.size() / 1024.0);
    row("vs nlohmann::json", mb_in / t_ours, mb_in / t_nl);
    row("vs RapidJSON (DOM)", mb_in / t_ours, mb_in / t_rj);

    const json::Value ours_v = result_value(500);
    // Both reference trees are parsed from our compact text, so the three encoders start from the
    // same data.
    const std::string compact = json::to_json(ours_v);
    const nlohmann::json nl_v = nlohmann::json::parse(compact);
    rapidjson::Document rj_v;
    rj_v.Parse(compact.data(), compact.size());
    const std::string a = ours_encode(ours_v);
    // nlohmann is compared byte for byte, RapidJSON by length only, which a different member order
    // would not change.
    if (const auto b = nlohmann_encode(nl_v); b != a) std::printf("  ! nlohmann text differs (%zu vs %zu bytes)\n", b.size(), a.size());
    if (const auto b = rapid_encode(rj_v); b.size() != a.size()) {
        std::printf("  ! RapidJSON text differs in length (%zu vs %zu bytes)\n", b.size(), a.size());
    }
    // The size of our response serves for all three rates, so each ratio depends on the times
    // alone.
    const double mb_out = a.size() / 1e6;
    const double e_ours = best(runs, [&] { sink = sink + ours_encode(ours_v).size(); });
    const double e_nl = best(runs, [&] { sink = sink + nlohmann_encode(nl_v).size(); });
    const double e_rj = best(runs, [&] { sink = sink + rapid_encode(rj_v).size(); });
    std::printf("\nencode a 500-item tool result (%.1f KiB response): tool_result_from_json + compact writer\n",
                a.size() / 1024.0);
    row("vs nlohmann::json", mb_out / e_ours, mb_out / e_nl);
    row("vs RapidJSON", mb_out / e_ours, mb_out / e_rj);
    std::printf("\ntarget: ahead of nlohmann (ratio > 1), within 1.5x of RapidJSON (ratio > 0.67)\n");
    (void)sink;
    return 0;
}
