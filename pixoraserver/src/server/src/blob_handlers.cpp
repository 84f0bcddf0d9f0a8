#include "pixoraserver_server/blob_handlers.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <span>

#include <httplib/serve_range.hpp>
#include <json/value.hpp>
#include <pixoraserver_repo/blobs.hpp>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/responses.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"

namespace pixoraserver::server::handlers::blobs {

namespace {

httplib::Response no_such_blob() { return error_response(status(404), ErrorCode::NotFound, "no such blob"); }

json::Value single(std::string key, json::Value v) {
    json::Object o;
    o.set(std::move(key), std::move(v));
    return json::Value(std::move(o));
}

httplib::Response done_answer() { return json_response(status(200), single("done", true)); }
httplib::Response staged_answer(std::uint64_t n) { return json_response(status(200), single("staged", n)); }

// An unsigned 64-bit decimal: digits only with an optional leading "+".
std::optional<std::uint64_t> parse_offset(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Whether the user may read the blob and it is stored; any failure counts as no. The blob
// is marked as stored now: the item that will name it may not have arrived yet, and the
// sweep keeps an unreferenced blob only while it is young.
bool already_stored(ServerState& state, std::string_view user, std::string_view hash) {
    auto readable = repo::blob_readable(state.db, user, hash);
    if (!readable || !*readable) return false;
    auto found = state.blobs->locate(hash);
    if (!found || !found->has_value()) return false;
    auto kept = state.blobs->keep((*found)->second, hash);
    return kept && *kept;
}

}  // namespace

httplib::HandlerOutcome get_blob(ServerState& state, const httplib::Request& req, httplib::Connection& conn,
                                 std::string hash) {
    auto principal = server::auth::require_bearer_principal(state, req);
    if (!principal) return std::move(principal.error());
    if (state.hooks.before_blob_read) state.hooks.before_blob_read();
    // The same answer for a blob that is missing and one the user may not see.
    auto readable = repo::blob_readable(state.db, principal->username, hash);
    if (!readable) return repo_error_response(readable.error());
    if (!*readable) return no_such_blob();
    // Readability goes by the name, which may have gone to a new account since the token was
    // checked; an account's id is never given again, so the name being the token's account now
    // means it was when readability was read.
    auto same = handlers::auth::still_account(state.db, principal->username, principal->account_id);
    if (!same) return repo_error_response(same.error());
    if (!*same) return error_response(status(401), ErrorCode::Unauthorized, "unknown or revoked token");
    auto found = state.blobs->locate(hash);
    if (!found) return httplib::HandlerOutcome::error(found.error().message());
    if (!*found) return no_such_blob();
    const auto& path = (*found)->first;
    if (httplib::serve::range::serve_file_with_range(conn, req, path, "application/octet-stream", std::nullopt))
        return httplib::Handled{};
    // Nothing was written: the file went away after it was located (removed by the sweep),
    // or could not be opened.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return no_such_blob();
    return httplib::HandlerOutcome::error("blob file could not be served: " + path.string());
}

httplib::Response put_blob(ServerState& state, const httplib::Request& req, std::string hash) {
    auto user = server::auth::require_bearer(state, req);
    if (!user) return std::move(user.error());
    auto class_name = req.query_param("class");
    auto cls = class_name ? repo::parse_blob_class(*class_name) : std::nullopt;
    if (!cls) return error_response(status(400), ErrorCode::InvalidRequest, "bad or missing class");
    std::uint64_t offset = 0;
    if (auto text = req.query_param("offset")) {
        auto v = parse_offset(*text);
        if (!v) return error_response(status(400), ErrorCode::InvalidRequest, "bad offset");
        offset = *v;
    }
    const bool done = req.query_param("done") == std::optional<std::string_view>("1");

    // A blob the user can already read needs no upload; the user holds it from now on, as
    // if it had been downloaded and sent back.
    if (already_stored(state, *user, hash)) {
        if (auto r = repo::record_blob_upload(state.db, *user, hash); !r) return repo_error_response(r.error());
        return done_answer();
    }

    // Each user stages apart, and a commit checks this user's bytes even when the blob is
    // stored already: only then does the user hold it.
    std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(req.body.data()), req.body.size());
    auto step = state.blobs->stage_chunk_for(*user, *cls, hash, offset, bytes, done);
    if (!step) return repo_error_response(step.error());
    if (!step->done) return staged_answer(step->staged);
    if (auto r = repo::record_blob_upload(state.db, *user, hash); !r) return repo_error_response(r.error());
    return done_answer();
}

}  // namespace pixoraserver::server::handlers::blobs
