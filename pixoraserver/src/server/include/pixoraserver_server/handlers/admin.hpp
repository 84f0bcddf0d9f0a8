#pragma once
// User administration: administrators list, create and delete accounts and reset passwords.
// There is no self-registration and no route that grants or withdraws the right.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <httplib/request.hpp>
#include <httplib/response.hpp>
#include <pixoraserver_repo/db.hpp>

namespace pixoraserver::server {
struct ServerState;
}

namespace pixoraserver::server::handlers::admin {

using repo::Db;
using repo::RepoResult;

struct UserRecord {
    std::string username;
    std::int64_t created_at = 0;
    bool is_admin = false;
    bool operator==(const UserRecord&) const = default;
};

// False for an unknown name.
RepoResult<bool> is_admin_user(const Db& db, std::string_view username);
// Every account, oldest first (insertion order among equal times).
RepoResult<std::vector<UserRecord>> load_users(const Db& db);

// Removes an account and every way in that it had, in one transaction: the user row, all
// live tokens (device and MCP), its passkeys, its album memberships and the invitations it
// made and nobody used yet, with a "scope_closed" row in each album scope it left. Its
// library and albums stay (the invitations as revoked rows), so an account created again
// under the name finds its "user/<name>" library.
// Not found "user" (and nothing changed) for an unknown name.
RepoResult<void> delete_user_record(const Db& db, std::string_view username);
// The same on behalf of `caller`, refused (forbidden "admin only", nothing changed) when the
// caller is no longer an administrator by the time the deletion takes the write lock.
RepoResult<void> delete_user_by(const Db& db, std::string_view caller, std::string_view username);

// The caller's name when their device token belongs to an administrator; the finished
// 401/403 (or store error) answer otherwise.
std::expected<std::string, httplib::Response> require_admin(const ServerState& state, const httplib::Request& req);

// GET /api/admin/users -> {"users":[{"created_at":…,"is_admin":…,"username":…},…]}
httplib::Response list_users(ServerState& state, const httplib::Request& req);
// POST /api/admin/users with {"username":…} -> {"password":…,"username":…}
httplib::Response create_user(ServerState& state, const httplib::Request& req);
// DELETE /api/admin/users/{name} -> {"deleted":…}
httplib::Response delete_user(ServerState& state, const httplib::Request& req, const std::string& name);
// POST /api/admin/users/{name}/reset -> {"password":…,"username":…}
httplib::Response reset_password(ServerState& state, const httplib::Request& req, const std::string& name);

}  // namespace pixoraserver::server::handlers::admin
