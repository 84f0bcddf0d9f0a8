// The JSON-RPC envelopes.
#include <array>

#include "common/uuid.hpp"
#include "json/record.hpp"
#include "mcp/protocol.hpp"
#include "read_util.hpp"

namespace mcp::protocol {

namespace {

using namespace detail;

// The order gives the case numbers in JsonRpcResponse::deserialize: 0 jsonrpc, 1 id, 2 result, and
// error in the default branch.
constexpr std::array kResponseFields{Field{"jsonrpc", R}, Field{"id", R}, Field{"result", O}, Field{"error", O}};
constexpr RecordSpec kResponseSpec{"struct JsonRpcResponse", kResponseFields, true};

constexpr std::array kErrorFields{Field{"code", R}, Field{"message", R}, Field{"data", O}};
constexpr RecordSpec kErrorSpec{"struct JsonRpcError", kErrorFields, true};

constexpr std::array kNotificationFields{Field{"jsonrpc", R}, Field{"method", R}, Field{"params", O}};
constexpr RecordSpec kNotificationSpec{"struct JsonRpcNotification", kNotificationFields, true};

// An optional JSON value in place: null is absent; objects keep one member per key, sorted.
json::Result<void> read_optional_value(json::Reader& r, std::optional<Value>& out) {
    // peek leaves the value in the input, so a null must still be consumed by read_null, or the
    // reader would stand before it when the next field is due.
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == json::ValueKind::Null) {
        out.reset();
        return r.read_null();
    }
    auto v = r.read_value(json::ObjectKeys::SortedLastWins);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
}

// A request (with its id) or a notification (without one): "jsonrpc", "id", "method", "params".
// Without the id that is also the sorted order; "id" would sort first.
void write_call(json::Writer& w, const std::string& jsonrpc, const std::string* id, const std::string& method,
                const std::optional<Value>& params) {
    w.begin_object();
    w.key("jsonrpc");
    w.string(jsonrpc);
    // A null pointer marks a notification; an empty id string would still be written.
    if (id) {
        w.key("id");
        w.string(*id);
    }
    w.key("method");
    w.string(method);
    // Absent params are left out, but an optional that holds a null value still writes the key.
    if (params) {
        w.key("params");
        w.value(*params);
    }
    w.end_object();
}

}  // namespace

// Each call draws a new random UUID. Serializing one request twice repeats its id, while creating
// it again gives another.
JsonRpcRequest JsonRpcRequest::create(std::string method, std::optional<Value> params) {
    return JsonRpcRequest{std::string(JSONRPC_VERSION), common::new_uuid_v4(), std::move(method), std::move(params)};
}

void JsonRpcRequest::serialize(json::Writer& w) const { write_call(w, jsonrpc, &id, method, params); }

std::string JsonRpcRequest::to_json() const { return json::to_json(*this); }

JsonRpcNotification JsonRpcNotification::create(std::string method, std::optional<Value> params) {
    return JsonRpcNotification{std::string(JSONRPC_VERSION), std::move(method), std::move(params)};
}

// The null pointer makes write_call leave out the id, and the missing id is what parse_request
// tells a notification by.
void JsonRpcNotification::serialize(json::Writer& w) const { write_call(w, jsonrpc, nullptr, method, params); }

std::string JsonRpcNotification::to_json() const { return json::to_json(*this); }

// The jsonrpc text is stored without being compared with a version. Fields read before a failure
// are dropped with n, so a caller never gets half a record.
json::Result<JsonRpcNotification> JsonRpcNotification::deserialize(json::Reader& r) {
    JsonRpcNotification n;
    auto st = json::read_record(r, kNotificationSpec, [&](std::size_t i, json::Reader& rr) -> json::Result<void> {
        switch (i) {
            case 0: return json::read_into(rr, n.jsonrpc);
            case 1: return json::read_into(rr, n.method);
            default: return read_optional_value(rr, n.params);
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return n;
}

json::Result<JsonRpcNotification> JsonRpcNotification::from_json(std::string_view text) {
    return json::from_json<JsonRpcNotification>(text);
}

// Keys are pushed in alphabetical order, and missing data is left out.
Value JsonRpcError::to_value() const {
    json::Object o;
    o.push_back("code", Value(static_cast<std::int64_t>(code)));
    if (data) o.push_back("data", *data);
    o.push_back("message", Value(message));
    return Value(std::move(o));
}

json::Result<JsonRpcError> JsonRpcError::deserialize(json::Reader& r) {
    JsonRpcError e;
    auto st = json::read_record(r, kErrorSpec, [&](std::size_t i, json::Reader& rr) -> json::Result<void> {
        switch (i) {
            case 0: return json::read_into(rr, e.code);
            case 1: return json::read_into(rr, e.message);
            // A data member of null comes back as nullopt, the same as no data.
            default: return read_optional_value(rr, e.data);
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return e;
}

// Takes the id as text, the form that deserialize accepts. jsonrpc::success_response takes a Value
// instead, because it returns an id chosen by the other side, which may be a number.
JsonRpcResponse JsonRpcResponse::success(std::string id, Value result) {
    return JsonRpcResponse{std::string(JSONRPC_VERSION), Value(std::move(id)), std::move(result), std::nullopt};
}

JsonRpcResponse JsonRpcResponse::failure(std::string id, JsonRpcError error) {
    return JsonRpcResponse{std::string(JSONRPC_VERSION), Value(std::move(id)), std::nullopt, std::move(error)};
}

// Alphabetical order again. result is written whenever the optional is set, even if it holds a
// null; deserialize turns such a null into nullopt, so that difference is lost on a round trip.
Value JsonRpcResponse::to_value() const {
    json::Object o;
    if (error) o.push_back("error", error->to_value());
    o.push_back("id", id);
    o.push_back("jsonrpc", Value(jsonrpc));
    if (result) o.push_back("result", *result);
    return Value(std::move(o));
}

// Goes through a Value tree, whereas requests and notifications write their members straight to a
// Writer.
std::string JsonRpcResponse::to_json() const { return json::to_json(to_value()); }

// Does not compare result with error, so the caller has to look at both:
// {"jsonrpc":"2.0","id":"a","result":null,"error":null} comes back with neither set.
json::Result<JsonRpcResponse> JsonRpcResponse::deserialize(json::Reader& r) {
    JsonRpcResponse resp;
    auto st = json::read_record(r, kResponseSpec, [&](std::size_t i, json::Reader& rr) -> json::Result<void> {
        switch (i) {
            case 0: return json::read_into(rr, resp.jsonrpc);
            case 1: {
                // The client sends text ids only, so only a text id can answer one.
                std::string id;
                if (auto s = json::read_into(rr, id); !s) return s;
                resp.id = Value(std::move(id));
                return {};
            }
            case 2: return read_optional_value(rr, resp.result);
            default: {
                // The same null handling as read_optional_value, repeated because the target is a
                // JsonRpcError. It is read from the same reader, so its failure ends the whole
                // response.
                auto kind = rr.peek();
                if (!kind) return std::unexpected(std::move(kind.error()));
                if (*kind == json::ValueKind::Null) {
                    resp.error.reset();
                    return rr.read_null();
                }
                auto e = JsonRpcError::deserialize(rr);
                if (!e) return std::unexpected(std::move(e.error()));
                resp.error = std::move(*e);
                return {};
            }
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return resp;
}

json::Result<JsonRpcResponse> JsonRpcResponse::from_json(std::string_view text) {
    return json::from_json<JsonRpcResponse>(text);
}

}  // namespace mcp::protocol
