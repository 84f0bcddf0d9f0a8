#pragma once
// The passkey routes: hand-off sessions, registration and sign-in ceremonies, and the
// hand-off page. Their error answers carry only "message".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <httplib/request.hpp>
#include <httplib/response.hpp>
#include <passkey/server.hpp>

namespace pixoraserver::server {
struct ServerState;
}

namespace pixoraserver::server::passkey {

// The configured origin (a differing "origin" header is refused), else the "origin" header,
// else the origin derived from "host".
std::expected<std::string, std::string> request_origin(const ServerState& state, const httplib::Request& req);

// rp_name "Pixora"; the relying party always follows the request's origin.
const ::passkey::server::PasskeyConfig& passkey_config();

// The first 16 bytes of SHA-256 of the user name.
::passkey::Bytes user_handle(std::string_view username);

httplib::Response passkey_result_response(const ::passkey::server::PasskeyError& error);
httplib::Response passkeys_unavailable(std::string_view cause);
httplib::Response text_response(std::uint16_t status, std::string text);
httplib::Response html_response(std::uint16_t status, std::string body);

httplib::Response create_session(ServerState& state, const httplib::Request& req, httplib::Connection* conn);
httplib::Response create_register_session(ServerState& state, const httplib::Request& req);
httplib::Response session_status(ServerState& state, const httplib::Request& req, std::string id);
httplib::Response session_meta(ServerState& state, const httplib::Request& req, std::string id);
httplib::Response register_begin(ServerState& state, const httplib::Request& req);
httplib::Response register_finish(ServerState& state, const httplib::Request& req);
httplib::Response login_begin(ServerState& state, const httplib::Request& req);
httplib::Response login_finish(ServerState& state, const httplib::Request& req);
httplib::Response passkey_page();

}  // namespace pixoraserver::server::passkey
