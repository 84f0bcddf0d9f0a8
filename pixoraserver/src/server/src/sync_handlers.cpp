#include "pixoraserver_server/sync_handlers.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <httplib/blocking.hpp>
#include <pixoraserver_repo/sync.hpp>
#include <pixoraserver_types/messages.hpp>

#include "pixoraserver_server/responses.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"

namespace pixoraserver::server::handlers::sync {

namespace types = pixoraserver_types;

// ---- poll slots

PollSlots::Slot::~Slot() {
    if (owner_) owner_->release(user_);
}

std::optional<PollSlots::Slot> PollSlots::try_acquire(std::string_view user) {
    std::lock_guard lock(mu_);
    if (total_ >= limits.max_total) return std::nullopt;
    auto it = per_user_.find(user);
    if (it == per_user_.end()) it = per_user_.emplace(std::string(user), 0).first;
    if (it->second >= limits.max_per_user) return std::nullopt;
    ++it->second;
    ++total_;
    return std::optional<Slot>(std::in_place, this, std::string(user));
}

void PollSlots::release(const std::string& user) {
    std::lock_guard lock(mu_);
    --total_;
    auto it = per_user_.find(user);
    if (it != per_user_.end() && --it->second == 0) per_user_.erase(it);
}

std::size_t PollSlots::waiting() const {
    std::lock_guard lock(mu_);
    return total_;
}

// ---- scope numbers shared by the polls

repo::RepoResult<std::int64_t> ScopeRevCache::get(std::string_view user, std::string_view scope, std::uint64_t needed,
                                                  std::uint64_t current, const Query& query) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mu_);
        auto key = std::make_pair(std::string(user), std::string(scope));
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            if (entries_.size() >= kMaxEntries) entries_.clear();
            it = entries_.emplace(std::move(key), std::make_shared<Entry>()).first;
        }
        entry = it->second;
    }
    std::lock_guard lock(entry->mu);
    if (entry->valid && entry->generation >= needed) return entry->rev;
    auto rev = query();
    if (!rev) return rev;
    if (!entry->valid || current >= entry->generation) {
        entry->valid = true;
        entry->generation = current;
        entry->rev = *rev;
    }
    return rev;
}

// ---- handlers

namespace {

httplib::Response overloaded() {
    return httplib::Response::text(httplib::Status{503, "Service Unavailable"}, "Server is overloaded");
}

// The non-empty pieces of a ","-separated list, untrimmed.
std::vector<std::string_view> pieces(std::optional<std::string_view> text) {
    std::vector<std::string_view> out;
    if (!text) return out;
    std::string_view rest = *text;
    for (;;) {
        auto comma = rest.find(',');
        auto piece = rest.substr(0, comma);
        if (!piece.empty()) out.push_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// A signed 64-bit decimal with an optional sign, digits only.
std::optional<std::int64_t> parse_cursor(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulated as a magnitude so that the lowest value is reachable.
    const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// Whether the client closed its connection (end of stream, nothing buffered). Peeking
// leaves any pipelined bytes in place.
bool client_gone(httplib::Connection* conn) {
    auto* tcp = dynamic_cast<httplib::TcpStream*>(conn);
    if (!tcp) return false;
    char byte;
    ssize_t n;
    do {
        n = ::recv(tcp->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

httplib::Response notify_answer(std::vector<types::ScopeCursor> updated) {
    return json_response(status(200), types::NotifyResponse{std::move(updated)}.to_value());
}

}  // namespace

std::optional<httplib::Response> check_schema(std::int64_t schema) {
    if (schema == types::kSyncSchemaVersion) return std::nullopt;
    return error_response(status(426), ErrorCode::SchemaMismatch,
                          fmt::format("client sync schema {} != server {}; update the app", schema,
                                      types::kSyncSchemaVersion));
}

httplib::Response push(ServerState& state, const httplib::Request& req) {
    auto principal = server::auth::require_bearer_principal(state, req);
    if (!principal) return std::move(principal.error());
    auto body = read_json_body<types::PushRequest>(req);
    if (!body) return error_response(status(400), ErrorCode::InvalidRequest, "bad push body");
    if (auto refused = check_schema(body->schema)) return std::move(*refused);
    if (state.hooks.before_push_write) state.hooks.before_push_write();
    // Checked against the account the token opened: one made since under the name is another's.
    auto result = repo::sync::apply_push(state.db, principal->username, *body, repo::sync::BlobClaims::Checked,
                                         principal->account_id);
    // The account went away after its token was checked: refused as its revoked token is now.
    if (!result && result.error().kind() == repo::RepoError::Kind::NotFound)
        return error_response(status(401), ErrorCode::Unauthorized, "unknown or revoked token");
    if (!result) return repo_error_response(result.error());
    // Committed by now, so a woken poll finds the new revisions. A push moves the numbers of
    // its own scope alone: only the polls that watch it need to look.
    if (!result->accepted.empty()) state.notifier.notify(body->scope);
    return json_response(status(200), result->to_value());
}

httplib::Response changes(ServerState& state, const httplib::Request& req) {
    auto principal = server::auth::require_bearer_principal(state, req);
    if (!principal) return std::move(principal.error());
    auto body = read_json_body<types::ChangesRequest>(req);
    if (!body) return error_response(status(400), ErrorCode::InvalidRequest, "bad changes body");
    if (auto refused = check_schema(body->schema)) return std::move(*refused);
    if (state.hooks.before_pull_read) state.hooks.before_pull_read();
    // Read as the account the token opened: one made since under the name is another's.
    auto result = repo::sync::pull_changes(state.db, principal->username, *body, principal->account_id);
    // The account went away after its token was checked: refused as its revoked token is now.
    if (!result && result.error() == repo::RepoError::not_found("user"))
        return error_response(status(401), ErrorCode::Unauthorized, "unknown or revoked token");
    if (!result) return repo_error_response(result.error());
    return json_response(status(200), result->to_value());
}

httplib::Response notify(ServerState& state, const httplib::Request& req) { return notify(state, req, nullptr); }

httplib::Response notify(ServerState& state, const httplib::Request& req, httplib::Connection* conn) {
    auto user = server::auth::require_bearer(state, req);
    if (!user) return std::move(user.error());

    const auto scopes = pieces(req.query_param("scopes"));
    std::vector<std::int64_t> cursors;
    for (auto piece : pieces(req.query_param("cursors"))) {
        if (auto v = parse_cursor(piece)) cursors.push_back(*v);  // a piece that does not parse is dropped
    }
    if (scopes.empty() || scopes.size() != cursors.size())
        return error_response(status(400), ErrorCode::InvalidRequest, "scopes/cursors mismatch");

    const auto deadline = std::chrono::steady_clock::now() + state.polls.limits.wait;
    // Read before the first look: a change signalled while a pass runs wakes the next wait.
    auto seen = state.notifier.current();

    // One look at every scope as of generation `seen` or later: the news, or the store's
    // error answer.
    auto check = [&]() -> std::expected<std::vector<types::ScopeCursor>, httplib::Response> {
        std::vector<types::ScopeCursor> updated;
        for (std::size_t i = 0; i < scopes.size(); ++i) {
            const auto now_gen = state.notifier.current();
            auto rev = state.scope_revs.get(*user, scopes[i], seen, now_gen, [&] {
                return repo::sync::scope_high_rev(state.db, *user, scopes[i]);
            });
            if (!rev) return std::unexpected(repo_error_response(rev.error()));
            if (*rev > cursors[i]) updated.push_back(types::ScopeCursor{std::string(scopes[i]), *rev});
        }
        return updated;
    };

    auto first = check();
    if (!first) return std::move(first.error());
    if (!first->empty()) return notify_answer(std::move(*first));
    if (state.notifier.is_shut_down() || std::chrono::steady_clock::now() >= deadline) return notify_answer({});

    // Waiting from here on: bounded in number, and not counted as a busy worker.
    auto slot = state.polls.try_acquire(*user);
    if (!slot) return overloaded();
    httplib::BlockingSection waiting;
    if (state.hooks.before_poll_wait) state.hooks.before_poll_wait();
    const auto slice = state.polls.limits.liveness_check;
    for (;;) {
        const auto before = seen;
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + slice);
        seen = state.notifier.wait_for_change(seen, until, scopes);
        if (state.notifier.is_shut_down()) return notify_answer({});
        if (seen != before || std::chrono::steady_clock::now() >= deadline) {
            // The token was checked when the poll began; a revocation or the account's deletion
            // since (which wakes every poll) ends the poll rather than leaving it to report the
            // news of a library that a new account of the name may own by now.
            auto live = server::auth::token_is_live(state.db, req.header("authorization")->substr(7));
            if (!live) return repo_error_response(live.error());
            if (!*live)
                return error_response(status(401), ErrorCode::Unauthorized, "unknown or revoked token");
            auto pass = check();
            if (!pass) return std::move(pass.error());
            if (!pass->empty()) return notify_answer(std::move(*pass));
            if (std::chrono::steady_clock::now() >= deadline) return notify_answer({});
        }
        // No news for this poll, whether or not others' scopes moved: see whether anyone
        // still waits for the answer.
        if (client_gone(conn)) return notify_answer({});
    }
}

}  // namespace pixoraserver::server::handlers::sync
