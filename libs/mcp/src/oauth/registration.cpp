// Client registration and the URL helpers of discovery.
#include <array>

#include "request.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "mcp/oauth.hpp"

namespace mcp::oauth {

namespace {

// deserialize relies on this order: index 0 is the id and any other index is the secret. A third
// field needs a branch of its own there.
constexpr std::array kRegistrationFields{json::Field{"client_id", json::Presence::Required},
                                         json::Field{"client_secret", json::Presence::Optional}};
constexpr json::RecordSpec kRegistrationSpec{"struct ClientRegistration", kRegistrationFields};

// A local wrapper that gives json::from_json a deserialize function for ClientRegistration, so the
// public type needs no knowledge of json::Reader.
struct RegistrationRecord {
    ClientRegistration r;
    static json::Result<RegistrationRecord> deserialize(json::Reader& reader) {
        RegistrationRecord out;
        auto st = json::read_record(reader, kRegistrationSpec, [&](std::size_t i, json::Reader& rr) {
            return i == 0 ? json::read_into(rr, out.r.client_id) : json::read_into(rr, out.r.client_secret);
        });
        if (!st) return std::unexpected(std::move(st.error()));
        return out;
    }
};

std::unexpected<McpError> auth(std::string text) { return std::unexpected(McpError::authentication(std::move(text))); }

}  // namespace

// Hands back only the message of a parse error; register_client adds the context and turns it into
// an authentication error.
std::expected<ClientRegistration, std::string> ClientRegistration::from_json(std::string_view text) {
    auto r = json::from_json<RegistrationRecord>(text);
    if (!r) return std::unexpected(r.error().message());
    return std::move(r->r);
}

std::expected<std::string, McpError> origin_of(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return auth("invalid url: " + std::string(url));
    const auto slash = url.find('/', sep + 3);
    return std::string(url.substr(0, slash));
}

std::string well_known_url(std::string_view url, std::string_view suffix) {
    auto origin = origin_of(url);
    // This function has no error result, so a URL without a scheme separator still gives a string,
    // and the trouble shows up only when that string is requested.
    if (!origin) return std::string(url) + "/.well-known/" + std::string(suffix);
    std::string_view path;
    // The inner find cannot return npos here, because origin_of has already found the separator in
    // the same text.
    if (const auto slash = url.find('/', url.find("://") + 3); slash != std::string_view::npos) {
        path = url.substr(slash);
        // Query and fragment are cut off, since the path ends up at the tail of the new URL.
        path = path.substr(0, path.find_first_of("?#"));
    }
    std::string out = *origin + "/.well-known/" + std::string(suffix);
    if (!path.empty() && path != "/") out += path;
    return out;
}

// Posts the client description as JSON and reads the id, and a secret if there is one, from the
// answer. Each step that can fail returns at once, so a result always comes from a status below
// 400 and a body that passed read_body.
std::expected<ClientRegistration, McpError> register_client(const std::string& registration_endpoint,
                                                            const std::string& redirect_uri,
                                                            const std::string& client_name) {
    json::Object o;
    o.set("client_name", json::Value(client_name));
    o.set("grant_types", json::Value(json::Value::Array{json::Value("authorization_code"), json::Value("refresh_token")}));
    o.set("redirect_uris", json::Value(json::Value::Array{json::Value(redirect_uri)}));
    o.set("response_types", json::Value(json::Value::Array{json::Value("code")}));
    // Registers a public client, one that does not authenticate at the token endpoint. If the
    // server issues a secret anyway it is kept, and add_client in the token code sends it.
    o.set("token_endpoint_auth_method", json::Value("none"));
    auto a = detail::request("POST", registration_endpoint, {{"Content-Type", "application/json; charset=utf-8"}},
                             json::to_json(json::Value(std::move(o)), json::Style::Indented));
    if (!a) return auth("client registration request failed: " + a.error());
    // Copied out before the response is moved into read_body, which consumes it.
    const long status = a->status;
    auto body = read_body(std::move(*a));
    if (!body) return std::unexpected(std::move(body.error()));
    // Checked after the body is read so that the server's own explanation can go into the message.
    // An oversized or badly encoded body is therefore reported in place of the status.
    if (status >= 400) return auth("client registration failed (HTTP " + std::to_string(status) + "): " + *body);
    auto r = ClientRegistration::from_json(*body);
    if (!r) return auth("invalid client registration response: " + r.error());
    return std::move(*r);
}

}  // namespace mcp::oauth
