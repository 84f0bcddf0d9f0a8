#pragma once
// The server API's JSON bodies: the requests the server reads and the answers the client
// reads. Requests are read strictly: one JSON value (object or, with every member given,
// array), unknown members skipped, a member named twice or a missing required one refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/error.hpp>
#include <json/record.hpp>
#include <json/value.hpp>

namespace pixoraserver_types {

#define PIXORA_BODY_COMMON(Type)                                   \
    static const json::RecordSpec kSpec;                           \
    static json::Result<Type> deserialize(json::Reader& r);        \
    void serialize(json::Writer& w) const;                         \
    json::Value to_value() const;                                  \
    bool operator==(const Type&) const = default;

struct LoginResponse {
    std::string token;
    PIXORA_BODY_COMMON(LoginResponse)
};

struct InviteResponse {
    std::string token;
    PIXORA_BODY_COMMON(InviteResponse)
};

struct RedeemResponse {
    std::string album_id;
    std::string scope;
    PIXORA_BODY_COMMON(RedeemResponse)
};

struct AdminUser {
    std::string username;
    std::int64_t created_at = 0;
    bool is_admin = false;
    PIXORA_BODY_COMMON(AdminUser)
};

struct AdminUsersResponse {
    std::vector<AdminUser> users;
    PIXORA_BODY_COMMON(AdminUsersResponse)
};

struct OneTimePasswordResponse {
    std::string username;
    std::string password;
    PIXORA_BODY_COMMON(OneTimePasswordResponse)
};

// ---- request bodies ----

struct LoginRequest {
    std::string username;
    std::string password;
    std::string device_name;
    PIXORA_BODY_COMMON(LoginRequest)
};

struct RevokeRequest {
    std::string token_hash;
    PIXORA_BODY_COMMON(RevokeRequest)
};

struct ChangePasswordRequest {
    std::string old_password;
    std::string new_password;
    PIXORA_BODY_COMMON(ChangePasswordRequest)
};

struct CreateUserRequest {
    std::string username;
    PIXORA_BODY_COMMON(CreateUserRequest)
};

struct BeginRequest {
    std::string session;
    PIXORA_BODY_COMMON(BeginRequest)
};

// `credential` is the browser's credential as it came (an object), read by the relying party.
struct RegisterFinishRequest {
    std::string session;
    json::Value credential;
    std::optional<std::string> label;
    std::optional<std::string> name;
    PIXORA_BODY_COMMON(RegisterFinishRequest)
};

struct LoginBeginRequest {
    std::string session;
    std::string username;
    PIXORA_BODY_COMMON(LoginBeginRequest)
};

struct LoginFinishRequest {
    std::string session;
    json::Value assertion;
    PIXORA_BODY_COMMON(LoginFinishRequest)
};

// The role text is not judged here: the invitation handler checks it.
struct InviteBody {
    std::optional<std::string> role;
    PIXORA_BODY_COMMON(InviteBody)
};

struct RevokeBody {
    std::string username;
    PIXORA_BODY_COMMON(RevokeBody)
};

// ---- error answer and passkey session answers ----

enum class ErrorCode {
    Unauthorized,
    Forbidden,
    NotFound,
    RateLimited,
    InvalidRequest,
    SchemaMismatch,
    Internal,
    Unknown,
};

// "unauthorized", "forbidden", "not_found", "rate_limited", "invalid_request",
// "schema_mismatch", "internal", "unknown".
std::string_view error_code_name(ErrorCode code);
std::optional<ErrorCode> parse_error_code(std::string_view name);

struct ApiError {
    ErrorCode code = ErrorCode::Unknown;
    std::string message;
    PIXORA_BODY_COMMON(ApiError)
};

struct SessionResponse {
    std::string session;
    PIXORA_BODY_COMMON(SessionResponse)
};

// Written member by member in declaration order; an absent member is left out.
struct PollResponse {
    std::string status;  // "pending", "done" or "error"
    std::optional<std::string> username;
    std::optional<std::string> token;
    std::optional<std::string> message;
    PIXORA_BODY_COMMON(PollResponse)
};

struct SessionMetaResponse {
    std::string mode;  // "login" or "register"
    std::optional<std::string> username;
    PIXORA_BODY_COMMON(SessionMetaResponse)
};

#undef PIXORA_BODY_COMMON

json::Result<void> read_into(json::Reader& r, AdminUser& out);
json::Result<void> read_into(json::Reader& r, ErrorCode& out);

// A whole request body as one record: one JSON value with only white space around it.
template <class T>
json::Result<T> read_request_body(std::string_view body) {
    return json::from_json<T>(body);
}

// The invitation body, which may be left out: an empty body means no role.
json::Result<InviteBody> read_invite_body(std::string_view body);

}  // namespace pixoraserver_types
