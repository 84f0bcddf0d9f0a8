#include "pixoraserver_types/api.hpp"

#include <json/reader.hpp>
#include <json/record.hpp>
#include <json/writer.hpp>

#include "value_forms.hpp"

namespace pixoraserver_types {

namespace {
constexpr auto R = json::Presence::Required;

constexpr json::Field kTokenFields[] = {{"token", R}};
constexpr json::Field kRedeemFields[] = {{"album_id", R}, {"scope", R}};
constexpr json::Field kAdminUserFields[] = {{"username", R}, {"created_at", R}, {"is_admin", R}};
constexpr json::Field kAdminUsersFields[] = {{"users", R}};
constexpr json::Field kOneTimePasswordFields[] = {{"username", R}, {"password", R}};

template <class T, class FieldFn>
json::Result<T> read_body(json::Reader& r, FieldFn field) {
    T rec;
    auto st = json::read_record(r, T::kSpec, [&](std::size_t i, json::Reader& in) { return field(rec, i, in); });
    if (!st) return std::unexpected(std::move(st.error()));
    return rec;
}
}  // namespace

const json::RecordSpec LoginResponse::kSpec{"struct LoginResponse", kTokenFields};
const json::RecordSpec InviteResponse::kSpec{"struct InviteResponse", kTokenFields};
const json::RecordSpec RedeemResponse::kSpec{"struct RedeemResponse", kRedeemFields};
const json::RecordSpec AdminUser::kSpec{"struct AdminUser", kAdminUserFields};
const json::RecordSpec AdminUsersResponse::kSpec{"struct AdminUsersResponse", kAdminUsersFields};
const json::RecordSpec OneTimePasswordResponse::kSpec{"struct OneTimePasswordResponse", kOneTimePasswordFields};

json::Result<LoginResponse> LoginResponse::deserialize(json::Reader& r) {
    return read_body<LoginResponse>(r, [](LoginResponse& x, std::size_t, json::Reader& in) {
        return json::read_into(in, x.token);
    });
}

json::Result<InviteResponse> InviteResponse::deserialize(json::Reader& r) {
    return read_body<InviteResponse>(r, [](InviteResponse& x, std::size_t, json::Reader& in) {
        return json::read_into(in, x.token);
    });
}

json::Result<RedeemResponse> RedeemResponse::deserialize(json::Reader& r) {
    return read_body<RedeemResponse>(r, [](RedeemResponse& x, std::size_t i, json::Reader& in) {
        return i == 0 ? json::read_into(in, x.album_id) : json::read_into(in, x.scope);
    });
}

json::Result<AdminUser> AdminUser::deserialize(json::Reader& r) {
    return read_body<AdminUser>(r, [](AdminUser& x, std::size_t i, json::Reader& in) -> json::Result<void> {
        switch (i) {
            case 0: return json::read_into(in, x.username);
            case 1: return json::read_into(in, x.created_at);
            case 2: return json::read_into(in, x.is_admin);
        }
        return {};
    });
}

json::Result<AdminUsersResponse> AdminUsersResponse::deserialize(json::Reader& r) {
    return read_body<AdminUsersResponse>(r, [](AdminUsersResponse& x, std::size_t, json::Reader& in) {
        return json::read_into(in, x.users);
    });
}

json::Result<OneTimePasswordResponse> OneTimePasswordResponse::deserialize(json::Reader& r) {
    return read_body<OneTimePasswordResponse>(r, [](OneTimePasswordResponse& x, std::size_t i, json::Reader& in) {
        return i == 0 ? json::read_into(in, x.username) : json::read_into(in, x.password);
    });
}

json::Result<void> read_into(json::Reader& r, AdminUser& out) {
    auto v = AdminUser::deserialize(r);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
}

void LoginResponse::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "token", token);
    w.end_object();
}
void InviteResponse::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "token", token);
    w.end_object();
}
void RedeemResponse::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "album_id", album_id);
    json::write_member(w, "scope", scope);
    w.end_object();
}
void AdminUser::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "username", username);
    json::write_member(w, "created_at", created_at);
    json::write_member(w, "is_admin", is_admin);
    w.end_object();
}
void AdminUsersResponse::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "users", users);
    w.end_object();
}
void OneTimePasswordResponse::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "username", username);
    json::write_member(w, "password", password);
    w.end_object();
}

json::Value LoginResponse::to_value() const {
    json::Object o;
    put(o, "token", token);
    return json::Value(std::move(o));
}
json::Value InviteResponse::to_value() const {
    json::Object o;
    put(o, "token", token);
    return json::Value(std::move(o));
}
json::Value RedeemResponse::to_value() const {
    json::Object o;
    put(o, "album_id", album_id);
    put(o, "scope", scope);
    return json::Value(std::move(o));
}
json::Value AdminUser::to_value() const {
    json::Object o;
    put(o, "username", username);
    put(o, "created_at", created_at);
    put(o, "is_admin", is_admin);
    return json::Value(std::move(o));
}
json::Value AdminUsersResponse::to_value() const {
    json::Object o;
    put(o, "users", users);
    return json::Value(std::move(o));
}
json::Value OneTimePasswordResponse::to_value() const {
    json::Object o;
    put(o, "username", username);
    put(o, "password", password);
    return json::Value(std::move(o));
}

}  // namespace pixoraserver_types
