#pragma once
// The server API's answer bodies that the client reads (and the server writes).

#include <cstdint>
#include <string>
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

#undef PIXORA_BODY_COMMON

json::Result<void> read_into(json::Reader& r, AdminUser& out);

}  // namespace pixoraserver_types
