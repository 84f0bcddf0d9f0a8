/*
 * Turns the API's request and answer bodies into JSON and back. Each body type ties together a
 * field table, a kSpec that points at it, a deserialize, a serialize and a to_value. Reading goes
 * from deserialize through read_body to json::read_record, which calls back with the position of a
 * field in the table; the type's lambda maps that position to a member. Writing does not use the
 * tables: serialize and to_value spell the keys again, so a changed key or member has to be
 * carried through all of these places. The tables and specs are constant, so the functions here
 * share no changing state.
 */
#include "pixoraserver_types/api.hpp"

#include <json/reader.hpp>
#include <json/record.hpp>
#include <json/writer.hpp>

#include "value_forms.hpp"

namespace pixoraserver_types {

namespace {
constexpr auto R = json::Presence::Required;

// In these tables the position of an entry is the number the readers branch on: in kRedeemFields
// "album_id" is 0 and "scope" is 1. Moving an entry without changing the matching lambda still
// compiles, but puts values into the wrong members. kTokenFields serves both LoginResponse and
// InviteResponse, so a key added here reaches both.
constexpr json::Field kTokenFields[] = {{"token", R}};
constexpr json::Field kRedeemFields[] = {{"album_id", R}, {"scope", R}};
constexpr json::Field kAdminUserFields[] = {{"username", R}, {"created_at", R}, {"is_admin", R}};
constexpr json::Field kAdminUsersFields[] = {{"users", R}};
constexpr json::Field kOneTimePasswordFields[] = {{"username", R}, {"password", R}};

constexpr auto O = json::Presence::Optional;
constexpr json::Field kLoginRequestFields[] = {{"username", R}, {"password", R}, {"device_name", R}};
constexpr json::Field kRevokeRequestFields[] = {{"token_hash", R}};
constexpr json::Field kChangePasswordFields[] = {{"old_password", R}, {"new_password", R}};
// Shared by CreateUserRequest and RevokeBody; a member meant for just one of them needs a table of
// its own.
constexpr json::Field kUsernameFields[] = {{"username", R}};
// Shared by the request BeginRequest and the answer SessionResponse. Their specs differ in the
// third argument, so the sharing covers the keys but not the rule for arrays.
constexpr json::Field kSessionFields[] = {{"session", R}};
// Optional lets "label" and "name" be missing from the object form; the array form still has to
// give all four members, because the spec below sets its third argument.
constexpr json::Field kRegisterFinishFields[] = {{"session", R}, {"credential", R}, {"label", O}, {"name", O}};
constexpr json::Field kLoginBeginFields[] = {{"session", R}, {"username", R}};
constexpr json::Field kLoginFinishFields[] = {{"session", R}, {"assertion", R}};
constexpr json::Field kInviteBodyFields[] = {{"role", O}};
constexpr json::Field kApiErrorFields[] = {{"code", R}, {"message", R}};
constexpr json::Field kPollFields[] = {{"status", R}, {"username", O}, {"token", O}, {"message", O}};
constexpr json::Field kMetaFields[] = {{"mode", R}, {"username", O}};

// Indexed by the numeric value of ErrorCode, so the order must be that of the enumerators:
// NotFound is 2 and finds "not_found". A new enumerator needs its name at the same position; the
// compiler does not check that the two lists agree.
constexpr std::string_view kErrorCodeNames[] = {"unauthorized",    "forbidden",       "not_found", "rate_limited",
                                                "invalid_request", "schema_mismatch", "internal",  "unknown"};

// An object member kept as it came, for the reader that knows its shape.
json::Result<void> read_object_value(json::Reader& r, json::Value& out) {
    // Looks at the kind before anything is consumed, so a string, number or array is refused
    // without first being buffered as a tree. `out` is assigned only after the whole value has
    // been read, and keeps its old content on failure.
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != json::ValueKind::Object) return std::unexpected(r.invalid_type("a map"));
    auto v = r.read_value();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
}

// The common body of the deserialize functions. It fills a fresh T through `field`, which gets the
// record, the field's position and the reader placed at the value. Positions follow the order of
// the input: for LoginRequest, {"password":..,"username":..,"device_name":..} calls it with 1, 0,
// 2, so a lambda must not count on an earlier member being set. A member that no call touches
// keeps its default, such as std::nullopt. On an error the partly filled record is dropped and
// only the error is returned.
template <class T, class FieldFn>
json::Result<T> read_body(json::Reader& r, FieldFn field) {
    T rec;
    auto st = json::read_record(r, T::kSpec, [&](std::size_t i, json::Reader& in) { return field(rec, i, in); });
    if (!st) return std::unexpected(std::move(st.error()));
    return rec;
}
}  // namespace

// The answer specs leave out the third argument that the request specs below set to true.
const json::RecordSpec LoginResponse::kSpec{"struct LoginResponse", kTokenFields};
const json::RecordSpec InviteResponse::kSpec{"struct InviteResponse", kTokenFields};
const json::RecordSpec RedeemResponse::kSpec{"struct RedeemResponse", kRedeemFields};
const json::RecordSpec AdminUser::kSpec{"struct AdminUser", kAdminUserFields};
const json::RecordSpec AdminUsersResponse::kSpec{"struct AdminUsersResponse", kAdminUsersFields};
const json::RecordSpec OneTimePasswordResponse::kSpec{"struct OneTimePasswordResponse", kOneTimePasswordFields};

// Request bodies given as an array must give every member.
const json::RecordSpec LoginRequest::kSpec{"struct LoginRequest", kLoginRequestFields, true};
const json::RecordSpec RevokeRequest::kSpec{"struct RevokeRequest", kRevokeRequestFields, true};
const json::RecordSpec ChangePasswordRequest::kSpec{"struct ChangePasswordRequest", kChangePasswordFields, true};
const json::RecordSpec CreateUserRequest::kSpec{"struct CreateUserRequest", kUsernameFields, true};
const json::RecordSpec BeginRequest::kSpec{"struct BeginRequest", kSessionFields, true};
const json::RecordSpec RegisterFinishRequest::kSpec{"struct RegisterFinishRequest", kRegisterFinishFields, true};
const json::RecordSpec LoginBeginRequest::kSpec{"struct LoginBeginRequest", kLoginBeginFields, true};
const json::RecordSpec LoginFinishRequest::kSpec{"struct LoginFinishRequest", kLoginFinishFields, true};
const json::RecordSpec InviteBody::kSpec{"struct InviteBody", kInviteBodyFields, true};
const json::RecordSpec RevokeBody::kSpec{"struct RevokeBody", kUsernameFields, true};
// From here on these are answers again, so the third argument is left out as in the first group.
const json::RecordSpec ApiError::kSpec{"struct ApiError", kApiErrorFields};
const json::RecordSpec SessionResponse::kSpec{"struct SessionResponse", kSessionFields};
const json::RecordSpec PollResponse::kSpec{"struct PollResponse", kPollFields};
const json::RecordSpec SessionMetaResponse::kSpec{"struct SessionMetaResponse", kMetaFields};

// `code` must be one of the declared enumerators, since it indexes the table with no range check.
// The view refers to a string literal and stays valid for the whole run.
std::string_view error_code_name(ErrorCode code) { return kErrorCodeNames[static_cast<std::size_t>(code)]; }

// Compares byte for byte: "internal" matches at position 6 and gives ErrorCode::Internal, while
// "Internal" gives none. The text "unknown" is a match too, so ErrorCode::Unknown and an empty
// result mean different things to a caller.
std::optional<ErrorCode> parse_error_code(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kErrorCodeNames); ++i)
        if (kErrorCodeNames[i] == name) return static_cast<ErrorCode>(i);
    return std::nullopt;
}

// read_variant gives the position of the name in the table, which is cast straight to the
// enumerator. An error is passed on with `out` untouched; there is no fallback to
// ErrorCode::Unknown for other names.
json::Result<void> read_into(json::Reader& r, ErrorCode& out) {
    auto i = r.read_variant(kErrorCodeNames);
    if (!i) return std::unexpected(std::move(i.error()));
    out = static_cast<ErrorCode>(*i);
    return {};
}

json::Result<LoginRequest> LoginRequest::deserialize(json::Reader& r) {
    return read_body<LoginRequest>(r, [](LoginRequest& x, std::size_t i, json::Reader& in) {
        // The conditional picks the destination, not a copy: all three members are std::string, so
        // the expression is a reference to the chosen one. A member of another type would need a
        // branch around the whole call, as in LoginFinishRequest.
        return json::read_into(in, i == 0 ? x.username : i == 1 ? x.password : x.device_name);
    });
}
// The position is ignored here and in the other readers with a one-entry table, because it can
// only be 0. Adding a second field means branching on it, or both values would land in the same
// member.
json::Result<RevokeRequest> RevokeRequest::deserialize(json::Reader& r) {
    return read_body<RevokeRequest>(r, [](RevokeRequest& x, std::size_t, json::Reader& in) {
        return json::read_into(in, x.token_hash);
    });
}
json::Result<ChangePasswordRequest> ChangePasswordRequest::deserialize(json::Reader& r) {
    return read_body<ChangePasswordRequest>(r, [](ChangePasswordRequest& x, std::size_t i, json::Reader& in) {
        // Both members are strings, so swapping them, here or in the table, would compile and
        // silently exchange the old and the new password.
        return json::read_into(in, i == 0 ? x.old_password : x.new_password);
    });
}
json::Result<CreateUserRequest> CreateUserRequest::deserialize(json::Reader& r) {
    return read_body<CreateUserRequest>(r, [](CreateUserRequest& x, std::size_t, json::Reader& in) {
        return json::read_into(in, x.username);
    });
}
json::Result<BeginRequest> BeginRequest::deserialize(json::Reader& r) {
    return read_body<BeginRequest>(r, [](BeginRequest& x, std::size_t, json::Reader& in) {
        return json::read_into(in, x.session);
    });
}
json::Result<RegisterFinishRequest> RegisterFinishRequest::deserialize(json::Reader& r) {
    // The lambda states its result type because it has several returns, which deduction would
    // require to have exactly the same type.
    return read_body<RegisterFinishRequest>(
        r, [](RegisterFinishRequest& x, std::size_t i, json::Reader& in) -> json::Result<void> {
            switch (i) {
                case 0: return json::read_into(in, x.session);
                // Only the outer shape is enforced here, that the credential is an object; its
                // members are kept unread in the json::Value.
                case 1: return read_object_value(in, x.credential);
                case 2: return json::read_into(in, x.label);
                default: return json::read_into(in, x.name);
            }
        });
}
json::Result<LoginBeginRequest> LoginBeginRequest::deserialize(json::Reader& r) {
    return read_body<LoginBeginRequest>(r, [](LoginBeginRequest& x, std::size_t i, json::Reader& in) {
        return json::read_into(in, i == 0 ? x.session : x.username);
    });
}
json::Result<LoginFinishRequest> LoginFinishRequest::deserialize(json::Reader& r) {
    return read_body<LoginFinishRequest>(r, [](LoginFinishRequest& x, std::size_t i, json::Reader& in) {
        // Chooses between two calls rather than two destinations, since a std::string and a
        // json::Value cannot share one reference. Only the chosen call runs, so the value is
        // consumed once.
        return i == 0 ? json::read_into(in, x.session) : read_object_value(in, x.assertion);
    });
}
json::Result<InviteBody> InviteBody::deserialize(json::Reader& r) {
    return read_body<InviteBody>(r, [](InviteBody& x, std::size_t, json::Reader& in) {
        return json::read_into(in, x.role);
    });
}
json::Result<RevokeBody> RevokeBody::deserialize(json::Reader& r) {
    return read_body<RevokeBody>(r, [](RevokeBody& x, std::size_t, json::Reader& in) {
        return json::read_into(in, x.username);
    });
}
json::Result<ApiError> ApiError::deserialize(json::Reader& r) {
    return read_body<ApiError>(r, [](ApiError& x, std::size_t i, json::Reader& in) -> json::Result<void> {
        // Unqualified, so that the ErrorCode overload of this namespace is found; the message is
        // plain text and goes to the json library's reader.
        if (i == 0) return read_into(in, x.code);
        return json::read_into(in, x.message);
    });
}
json::Result<SessionResponse> SessionResponse::deserialize(json::Reader& r) {
    return read_body<SessionResponse>(r, [](SessionResponse& x, std::size_t, json::Reader& in) {
        return json::read_into(in, x.session);
    });
}
json::Result<PollResponse> PollResponse::deserialize(json::Reader& r) {
    return read_body<PollResponse>(r, [](PollResponse& x, std::size_t i, json::Reader& in) -> json::Result<void> {
        switch (i) {
            // The status is taken as any string; it is not compared with the values listed beside
            // the member's declaration.
            case 0: return json::read_into(in, x.status);
            case 1: return json::read_into(in, x.username);
            case 2: return json::read_into(in, x.token);
            // Position 3, "message". A field added to kPollFields would also fall in here until it
            // gets a case of its own.
            default: return json::read_into(in, x.message);
        }
    });
}
json::Result<SessionMetaResponse> SessionMetaResponse::deserialize(json::Reader& r) {
    return read_body<SessionMetaResponse>(r, [](SessionMetaResponse& x, std::size_t i, json::Reader& in) {
        // `mode` is a plain string and `username` an optional one, so the branch is around the
        // calls.
        return i == 0 ? json::read_into(in, x.mode) : json::read_into(in, x.username);
    });
}

json::Result<InviteBody> read_invite_body(std::string_view body) {
    // Tested before parsing, because empty text holds no JSON value and would be refused. Only a
    // length of zero counts: a body of blanks goes on to the parser. The body {} also ends with no
    // role, by way of the Optional entry in kInviteBodyFields.
    if (body.empty()) return InviteBody{};
    return read_request_body<InviteBody>(body);
}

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
        // The three members have three different types, so each needs its own read_into call.
        switch (i) {
            case 0: return json::read_into(in, x.username);
            case 1: return json::read_into(in, x.created_at);
            case 2: return json::read_into(in, x.is_admin);
        }
        // Not reached for the three positions of kAdminUserFields; it gives the lambda a result on
        // the remaining path.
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

// Lives in the namespace of AdminUser, where generic code that reads a list element by element can
// find it through argument-dependent lookup. The record is built apart and moved in at the end, so
// a failed read leaves `out` as it was.
json::Result<void> read_into(json::Reader& r, AdminUser& out) {
    auto v = AdminUser::deserialize(r);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
}

// In the serialize functions the order of the calls is the order of the keys in the text, and
// begin_object and end_object must stay paired. The keys must match the field tables, or the
// type's own reader will not recognise what is written here.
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

void LoginRequest::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "username", username);
    json::write_member(w, "password", password);
    json::write_member(w, "device_name", device_name);
    w.end_object();
}
void RevokeRequest::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "token_hash", token_hash);
    w.end_object();
}
void ChangePasswordRequest::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "old_password", old_password);
    json::write_member(w, "new_password", new_password);
    w.end_object();
}
void CreateUserRequest::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "username", username);
    w.end_object();
}
void BeginRequest::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "session", session);
    w.end_object();
}
void RegisterFinishRequest::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "session", session);
    // key() must be followed directly by its value. The tree is written as held, with no check
    // that it is an object, although deserialize insists on one; whoever fills the member has to
    // see to that.
    w.key("credential");
    w.value(credential);
    // An absent label or name leaves out the key altogether, which the Optional entries accept
    // when the text is read back.
    json::write_member(w, "label", label);
    json::write_member(w, "name", name);
    w.end_object();
}
void LoginBeginRequest::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "session", session);
    json::write_member(w, "username", username);
    w.end_object();
}
void LoginFinishRequest::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "session", session);
    w.key("assertion");
    w.value(assertion);
    w.end_object();
}
// Without a role this writes {}, not empty text; read_invite_body takes both to mean the same.
void InviteBody::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "role", role);
    w.end_object();
}
void RevokeBody::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "username", username);
    w.end_object();
}
void ApiError::serialize(json::Writer& w) const {
    w.begin_object();
    // Written as its name, never as a number: Forbidden with the message "no" gives
    // {"code":"forbidden","message":"no"}. The reader looks names up in the same table, so the
    // code survives a round trip.
    json::write_member(w, "code", error_code_name(code));
    json::write_member(w, "message", message);
    w.end_object();
}
void SessionResponse::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "session", session);
    w.end_object();
}
// With only the status set to "pending" the text is {"status":"pending"}; the three optional
// members add a key only when they hold a value.
void PollResponse::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "status", status);
    json::write_member(w, "username", username);
    json::write_member(w, "token", token);
    json::write_member(w, "message", message);
    w.end_object();
}
void SessionMetaResponse::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "mode", mode);
    json::write_member(w, "username", username);
    w.end_object();
}

// The to_value functions give the same members as serialize, but as a generic tree for callers
// that work on values instead of text. A member added to one form has to be added to the other, or
// the two will differ.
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

json::Value LoginRequest::to_value() const {
    json::Object o;
    put(o, "username", username);
    put(o, "password", password);
    put(o, "device_name", device_name);
    return json::Value(std::move(o));
}
json::Value RevokeRequest::to_value() const {
    json::Object o;
    put(o, "token_hash", token_hash);
    return json::Value(std::move(o));
}
json::Value ChangePasswordRequest::to_value() const {
    json::Object o;
    put(o, "old_password", old_password);
    put(o, "new_password", new_password);
    return json::Value(std::move(o));
}
json::Value CreateUserRequest::to_value() const {
    json::Object o;
    put(o, "username", username);
    return json::Value(std::move(o));
}
json::Value BeginRequest::to_value() const {
    json::Object o;
    put(o, "session", session);
    return json::Value(std::move(o));
}
json::Value RegisterFinishRequest::to_value() const {
    json::Object o;
    put(o, "session", session);
    // Already a json::Value, so it is set on the object directly; LoginFinishRequest does the same
    // with its assertion.
    o.set("credential", credential);
    put(o, "label", label);
    put(o, "name", name);
    return json::Value(std::move(o));
}
json::Value LoginBeginRequest::to_value() const {
    json::Object o;
    put(o, "session", session);
    put(o, "username", username);
    return json::Value(std::move(o));
}
json::Value LoginFinishRequest::to_value() const {
    json::Object o;
    put(o, "session", session);
    o.set("assertion", assertion);
    return json::Value(std::move(o));
}
json::Value InviteBody::to_value() const {
    json::Object o;
    put(o, "role", role);
    return json::Value(std::move(o));
}
json::Value RevokeBody::to_value() const {
    json::Object o;
    put(o, "username", username);
    return json::Value(std::move(o));
}
json::Value ApiError::to_value() const {
    json::Object o;
    // Uses the name as serialize does, so tree and text carry the same code.
    put(o, "code", error_code_name(code));
    put(o, "message", message);
    return json::Value(std::move(o));
}
json::Value SessionResponse::to_value() const {
    json::Object o;
    put(o, "session", session);
    return json::Value(std::move(o));
}
// Only for completeness: these two are written in declaration order by serialize().
json::Value PollResponse::to_value() const {
    json::Object o;
    o.push_back("status", json::Value(status));
    // The tests keep an empty optional from being dereferenced and leave its key out, as serialize
    // does. A finished poll with username and token but no message gives three members: status,
    // username, token.
    if (username) o.push_back("username", json::Value(*username));
    if (token) o.push_back("token", json::Value(*token));
    if (message) o.push_back("message", json::Value(*message));
    return json::Value(std::move(o));
}
json::Value SessionMetaResponse::to_value() const {
    json::Object o;
    o.push_back("mode", json::Value(mode));
    // Left out when absent, so the tree then holds "mode" alone and no null stands in for the
    // name.
    if (username) o.push_back("username", json::Value(*username));
    return json::Value(std::move(o));
}

}  // namespace pixoraserver_types
