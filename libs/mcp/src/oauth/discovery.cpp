// Discovery of the authorization server that protects an MCP server.
#include <array>

#include "request.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "mcp/oauth.hpp"

namespace mcp::oauth {

namespace {

std::unexpected<McpError> auth(std::string text) { return std::unexpected(McpError::authentication(std::move(text))); }

using json::Field;
using json::Presence;
// The position of each entry is the index that read_record hands to the callback in metadata_from,
// so the two must change together. Inserting a field in the middle shifts every later case.
constexpr std::array kMetadataFields{Field{"issuer", Presence::Required},
                                     Field{"authorization_endpoint", Presence::Required},
                                     Field{"token_endpoint", Presence::Required},
                                     Field{"registration_endpoint", Presence::Optional},
                                     Field{"scopes_supported", Presence::Optional},
                                     Field{"code_challenge_methods_supported", Presence::Optional}};
constexpr json::RecordSpec kMetadataSpec{"struct AuthServerMetadata", kMetadataFields, false, true};

// Gives both string lists of the metadata one shared reader; the switch in metadata_from uses it
// for the scopes and for the challenge methods.
json::Result<void> read_list(const json::ValueInput& in, std::optional<std::vector<std::string>>& out) {
    return json::read_into(in, out);
}

// Fills the struct field by field as read_record walks the record. A failure in any field drops
// the partly filled struct and returns only the error text, which discover puts into its own
// message.
std::expected<AuthServerMetadata, std::string> metadata_from(const json::Value& v) {
    AuthServerMetadata m;
    auto st = json::read_record(json::ValueInput{v, {}}, kMetadataSpec,
                                [&](std::size_t i, const json::ValueInput& f) -> json::Result<void> {
                                    // The case numbers are positions in kMetadataFields: 0 is the
                                    // issuer, 3 the registration endpoint. The default branch
                                    // takes position 5, the last one, so a seventh field would
                                    // need its own case or it would land in the challenge methods.
                                    switch (i) {
                                        case 0: return json::read_into(f, m.issuer);
                                        case 1: return json::read_into(f, m.authorization_endpoint);
                                        case 2: return json::read_into(f, m.token_endpoint);
                                        case 3: return json::read_into(f, m.registration_endpoint);
                                        case 4: return read_list(f, m.scopes_supported);
                                        default: return read_list(f, m.code_challenge_methods_supported);
                                    }
                                });
    if (!st) return std::unexpected(st.error().text());
    return m;
}

// The quoted resource_metadata="…" parameter of a challenge, if any.
std::optional<std::string> resource_metadata_url(std::string_view challenge) {
    // One character other than tab or printable ASCII rejects the whole challenge, even when it
    // stands outside the parameter. The caller then goes on to the well-known address.
    for (unsigned char c : challenge) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    }
    // The opening quote is part of the search text, so an unquoted value is not found. For the
    // challenge Bearer resource_metadata="u" the match is at 7, the search text is 19 long, start
    // is 26 and end is 27, which yields u.
    constexpr std::string_view kParam = "resource_metadata=\"";
    const auto at = challenge.find(kParam);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + kParam.size();
    // The value ends at the next quote, and backslash escapes are not interpreted. With no closing
    // quote there is no result, rather than the rest of the header.
    const auto end = challenge.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(challenge.substr(start, end - start));
}

// Removes one slash at most, so a// becomes a/. The result is a view into the argument and must
// not outlive it.
std::string_view without_trailing_slash(std::string_view s) {
    if (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

std::expected<Discovery, McpError> discover(const std::string& server_url) {
    // Parsed first so that a URL without a scheme separator fails before any request goes out. The
    // value itself is needed only when no resource metadata turns up.
    auto origin = origin_of(server_url);
    if (!origin) return std::unexpected(std::move(origin.error()));

    std::optional<json::Value> resource_metadata;
    // An unauthenticated ping meant to draw out a 401 with a challenge. The probe is best effort:
    // if it fails or gets another status, discovery goes on without it and its error is not
    // reported.
    auto probe = detail::request("POST", server_url,
                                 {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}},
                                 std::string(R"({"jsonrpc":"2.0","id":0,"method":"ping"})"));
    if (probe && probe->status == 401) {
        if (auto challenge = mcp::detail::find_header(probe->headers, "www-authenticate")) {
            if (auto url = resource_metadata_url(*challenge)) {
                if (auto m = get_json(*url)) resource_metadata = std::move(*m);
            }
        }
    }
    // Runs when the probe gave no challenge, when the challenge had no usable parameter, and also
    // when the document it named could not be fetched or parsed.
    if (!resource_metadata) {
        if (auto m = get_json(well_known_url(server_url, "oauth-protected-resource"))) resource_metadata = std::move(*m);
    }

    std::string as_url;
    Discovery d;
    if (resource_metadata) {
        const json::Value* servers = resource_metadata->find("authorization_servers");
        const json::Value::Array* list = servers ? servers->as_array() : nullptr;
        // Once resource metadata has been found there is no way back to the server's own origin: a
        // missing, empty or non-string first entry ends discovery. Entries after the first are not
        // looked at.
        if (!list || list->empty() || !list->front().as_string()) {
            return auth("protected resource metadata lists no authorization servers");
        }
        as_url = *list->front().as_string();
        if (const json::Value* r = resource_metadata->find("resource"); r && r->as_string()) d.resource = *r->as_string();
        if (const json::Value* s = resource_metadata->find("scopes_supported"); s && s->as_array()) {
            // The list is created before its elements are checked, so an array without a single
            // string gives a present but empty list, while a missing member leaves it unset.
            d.scopes_supported.emplace();
            for (const auto& e : *s->as_array()) {
                if (e.as_string()) d.scopes_supported->push_back(*e.as_string());
            }
        }
    } else {
        // Without resource metadata the server's origin stands in as the authorization server, and
        // the full server URL, path included, becomes the resource.
        as_url = *origin;
        d.resource = server_url;
    }

    auto doc = get_json(well_known_url(as_url, "oauth-authorization-server"));
    // The second name is tried only when the first document could not be fetched or parsed. A
    // first document that parses but lacks a required field fails below without this retry, and if
    // both fetches fail the message carries the second error.
    if (!doc) doc = get_json(well_known_url(as_url, "openid-configuration"));
    if (!doc) return auth("authorization server metadata not found for " + as_url + ": " + doc.error().message());
    auto m = metadata_from(*doc);
    if (!m) return auth("invalid authorization server metadata: " + m.error());
    // RFC 8414 section 3.3: metadata naming another issuer is not this server's.
    if (without_trailing_slash(m->issuer) != without_trailing_slash(as_url)) {
        return auth("authorization server metadata issuer " + m->issuer + " does not match " + as_url);
    }
    d.metadata = std::move(*m);
    return d;
}

}  // namespace mcp::oauth
