/*
 * Builds the requests for the sync server's HTTP API and turns the answers into typed results or a
 * SyncError. Simple calls go through send(), which returns once a 2xx answer head is in, and then
 * read the body off the transfer. Push and pull can be split in two: starting one launches the
 * transfer, and answer() on the returned object finishes it. A started pull is also read ahead on
 * its own thread, tied to an interrupt chained to the client's. The end of the code holds the
 * chunked blob upload and the sums that a change wait sends as cursors.
 */
#include "pixorafe/sync/http/calls.hpp"

#include <cstdint>
#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixorafe/sync/upload/upload.hpp"
#include "pixoraserver_repo/util.hpp"

namespace pixorafe::sync::http {

namespace {

constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";

// A value as one path segment. "." and ".." are also written encoded: left as they are, the
// URL's dot-segment removal would drop them and the request would reach another route.
std::string segment(std::string_view value) {
    if (value == ".") return "%2E";
    if (value == "..") return "%2E%2E";
    // Escapes '/', '?' and '#' too, so "a/b" becomes "a%2Fb" and stays one segment.
    return percent_encode(value);
}

// A JSON POST through a client; the body text lives until the answer has been read.
template <class Body, class Read>
auto post(const RemoteClient& c, const std::string& path, const Body& body, Read&& read)
    -> decltype(read(std::declval<Transfer&>())) {
    // Needs a name of its own: curl keeps only a pointer to POST data, and reading the answer may
    // still drive the sending.
    const std::string text = json_body(body);
    auto t = send(c.agent(), Request{"POST", c.url() + path, &c.bearer(), text, JSON_TYPE});
    // A status outside 2xx arrives here as an error as well, so `read` sees only the body of a
    // successful answer.
    if (!t) return std::unexpected(t.error());
    return read(**t);
}

json::Value empty_object() { return json::Value(json::Object{}); }

json::Value object_of(std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.set(k, v);
    return json::Value(std::move(o));
}

// For calls whose answer carries nothing the caller needs. The body must still parse as one
// complete JSON value; a malformed one makes the call fail even after a 2xx status.
std::expected<void, SyncError> drop_value(Transfer& t) {
    auto v = read_json_answer(t);
    if (!v) return std::unexpected(v.error());
    return {};
}

// A push or pull on its way: the body it is sent from, and the transfer that reads the answer.
template <class Pending, class Answer>
class UnderWay final : public Pending {
public:
    // The request is serialised here, so the caller's object may go once this returns. A failed
    // launch does not throw: the error waits in transfer_ until answer() reports it.
    template <class Body>
    UnderWay(const RemoteClient& c, std::string_view path, const Body& request, Interrupt* interrupt = nullptr)
        : body_(json_body(request)),
          transfer_(launch(c.agent(), Request{"POST", c.url() + std::string(path), &c.bearer(), body_, JSON_TYPE,
                                              interrupt})) {}

    // Meant to be called once, since the body is consumed from the transfer as it is parsed.
    std::expected<Answer, SyncError> answer() override {
        if (!transfer_) return std::unexpected(transfer_.error());
        Transfer& t = **transfer_;
        if (auto a = await_answer(t); !a) {
            // Tested before the general error is passed on: map_http_error would make 413 a plain
            // denial like other 4xx codes, and the caller could not tell that the request was too
            // large.
            if (t.status() == 413) return std::unexpected(SyncError::server_too_large("http 413", 413));
            return std::unexpected(a.error());
        }
        return read_answer<Answer>(t);
    }

private:
    std::string body_;  // declared first: outlives the transfer that sends it
    std::expected<std::unique_ptr<Transfer>, SyncError> transfer_;
};

using PullUnderWay = UnderWay<PendingPull, ChangesResponse>;

// A pull read to its end on a thread of its own: a page is received and parsed while the
// caller stores the one before it. Left unread, the transfer is cut short, not waited for.
class PullReadAhead final : public PendingPull {
public:
    // stop_ takes the client's interrupt as its parent: firing the client's ends this pull, while
    // firing stop_ leaves the client's other transfers alone. The request is sent from the calling
    // thread; only the reading moves to the new one.
    PullReadAhead(const RemoteClient& c, const ChangesRequest& request)
        : stop_(c.interrupt()), call_(c, "/api/sync/changes", request, &stop_) {
        try {
            reader_ = std::thread([this] { answer_.emplace(call_.answer()); });
        } catch (const std::system_error&) {
            // No thread to spare: the answer is read when it is asked for.
        }
    }
    ~PullReadAhead() override {
        // Not joinable means that answer() has already joined the thread or that none could be
        // started. Either way nothing else is using the transfer.
        if (!reader_.joinable()) return;
        // Must come before the join. It wakes the poll the reader may be waiting in, and the pump
        // then ends the transfer as aborted; without it the join could last as long as the rest of
        // the page takes.
        stop_.fire();
        reader_.join();
    }
    // The reader thread holds `this`, so the object has to stay at one address.
    PullReadAhead(const PullReadAhead&) = delete;
    PullReadAhead& operator=(const PullReadAhead&) = delete;

    std::expected<ChangesResponse, SyncError> answer() override {
        // The join is also what makes answer_ visible to this thread; looking at it earlier would
        // race with the reader.
        if (reader_.joinable()) reader_.join();
        // Still empty only when no thread was started, so the whole answer is read here, on the
        // caller's thread.
        if (!answer_) answer_.emplace(call_.answer());
        // Moved out, not copied: a second call would get a moved-from answer.
        return std::move(*answer_);
    }

private:
    Interrupt stop_;  // declared before the call, whose transfer uses it until it is gone; the
                      // client's interrupt cuts it short as well
    PullUnderWay call_;
    // Written by the reader thread while it runs, so other code may touch it only after the join.
    std::optional<std::expected<ChangesResponse, SyncError>> answer_;
    std::thread reader_;  // last: joined before anything it touches goes
};

using PushUnderWay = UnderWay<PendingPush, PushResponse>;

}  // namespace

std::expected<PushResponse, SyncError> RemoteClient::push(const PushRequest& request) const {
    return push_changes(*this, request);
}

std::expected<ChangesResponse, SyncError> RemoteClient::pull(const ChangesRequest& request) const {
    return pull_changes(*this, request);
}

std::unique_ptr<PendingPull> RemoteClient::start_pull(const ChangesRequest& request) const {
    return start_pull_changes(*this, request);
}

std::unique_ptr<PendingPush> RemoteClient::start_push(const PushRequest& request) const {
    return start_push_changes(*this, request);
}

std::expected<std::string, SyncError> password_login(std::string_view server_url, std::string_view username,
                                                     std::string_view password, std::string_view device_name,
                                                     const Agent& agent) {
    const pixoraserver_types::LoginRequest body{std::string(username), std::string(password),
                                                std::string(device_name)};
    std::string text = json_body(body);
    // The inner function limits the transfer's life: it is gone, and curl's pointer into `text`
    // with it, before `text` is overwritten below.
    auto answer = [&]() -> std::expected<pixoraserver_types::LoginResponse, SyncError> {
        auto t = send(agent, Request{"POST", fmt::format("{}/api/auth/login", server_url), nullptr, text, JSON_TYPE});
        if (!t) return std::unexpected(t.error());
        return read_answer<pixoraserver_types::LoginResponse>(**t);
    }();
    std::fill(text.begin(), text.end(), ' ');  // the password leaves memory with the request
    if (!answer) return std::unexpected(answer.error());
    // Saved, it would be refused at every request: the sign-in fails now instead.
    if (!is_sendable_token(answer->token))
        return std::unexpected(SyncError::server("sign-in answer holds a token with control characters"));
    return std::move(answer->token);
}

// The token authenticates its own revocation through the bearer header, while the body names it by
// its SHA-256 hash.
std::expected<void, SyncError> revoke_token(std::string_view server_url, std::string_view token, const Agent& agent) {
    const RemoteClient c = bearer_client(server_url, token, agent);
    const pixoraserver_types::RevokeRequest body{pixoraserver::repo::blobs::sha256_hex(token)};
    return post(c, "/api/auth/revoke", body, drop_value);
}

std::expected<void, SyncError> change_password(const RemoteClient& c, std::string_view old_password,
                                               std::string_view new_password) {
    const json::Value body = object_of({{"old_password", json::Value(old_password)},
                                        {"new_password", json::Value(new_password)}});
    return post(c, "/api/auth/password", body, drop_value);
}

std::expected<std::vector<AdminUser>, SyncError> list_users(const RemoteClient& c) {
    auto t = send(c.agent(), Request{"GET", c.url() + "/api/admin/users", &c.bearer(), std::nullopt, {}});
    if (!t) return std::unexpected(t.error());
    auto answer = read_answer<pixoraserver_types::AdminUsersResponse>(**t);
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->users);
}

std::expected<OneTimePasswordResponse, SyncError> create_user(const RemoteClient& c, std::string_view username) {
    return post(c, "/api/admin/users", object_of({{"username", json::Value(username)}}),
                [](Transfer& t) { return read_answer<OneTimePasswordResponse>(t); });
}

// The name travels in the path here, so it goes through segment(); create_user puts it in the JSON
// body, where JSON escaping is enough.
std::expected<void, SyncError> delete_user(const RemoteClient& c, std::string_view username) {
    auto t = send(c.agent(), Request{"DELETE", fmt::format("{}/api/admin/users/{}", c.url(), segment(username)),
                                     &c.bearer(), std::nullopt, {}});
    if (!t) return std::unexpected(t.error());
    // The status has already settled the outcome, so the body is neither parsed nor checked.
    // Reading it to the end lets curl keep the connection for the next call.
    discard_answer(**t);
    return {};
}

std::expected<OneTimePasswordResponse, SyncError> reset_user_password(const RemoteClient& c,
                                                                      std::string_view username) {
    return post(c, fmt::format("/api/admin/users/{}/reset", segment(username)), empty_object(),
                [](Transfer& t) { return read_answer<OneTimePasswordResponse>(t); });
}

std::expected<std::string, SyncError> share_album(const RemoteClient& c, std::string_view album_id) {
    auto v = post(c, fmt::format("/api/albums/{}/share", segment(album_id)), empty_object(), read_json_answer);
    if (!v) return std::unexpected(v.error());
    const json::Value* scope = v->find("scope");
    if (!scope || !scope->as_string()) return std::unexpected(SyncError::server("bad share response"));
    return *scope->as_string();
}

std::expected<void, SyncError> revoke_album_share(const RemoteClient& c, std::string_view album_id,
                                                  std::string_view username) {
    return post(c, fmt::format("/api/albums/{}/revoke", segment(album_id)),
                object_of({{"username", json::Value(username)}}), drop_value);
}

// A missing role is sent as an explicit null; the "role" member is not left out.
std::expected<std::string, SyncError> create_invite(const RemoteClient& c, std::string_view album_id,
                                                    std::optional<std::string_view> role) {
    auto answer = post(c, fmt::format("/api/albums/{}/invite", segment(album_id)),
                       object_of({{"role", role ? json::Value(*role) : json::Value(nullptr)}}),
                       [](Transfer& t) { return read_answer<pixoraserver_types::InviteResponse>(t); });
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->token);
}

// The invitation token is a secret inside the path. The client hides what follows "/api/invites/"
// in logs and error texts, up to the next '/' or similar delimiter, so a changed route needs the
// same change in that prefix list. Encoding keeps a '/' within the token from ending the hidden
// part early.
std::expected<RedeemResponse, SyncError> redeem_invite(const RemoteClient& c, std::string_view invite_token) {
    return post(c, fmt::format("/api/invites/{}/redeem", segment(invite_token)), empty_object(),
                [](Transfer& t) { return read_answer<RedeemResponse>(t); });
}

std::expected<std::vector<ScopeCursor>, SyncError> wait_for_changes(const RemoteClient& c, const CursorList& cursors,
                                                                    Interrupt* interrupt) {
    // Two parallel lists, matched by position: cursors {a, 3} and {b, 7} give "a,b" and "3,7".
    // query_string then encodes the commas, so the query reads "?scopes=a%2Cb&cursors=3%2C7".
    std::string scopes, revs;
    for (std::size_t i = 0; i < cursors.size(); ++i) {
        if (i) {
            scopes += ',';
            revs += ',';
        }
        scopes += cursors[i].first;
        revs += std::to_string(cursors[i].second);
    }
    const std::string url =
        c.url() + "/api/sync/notify" + query_string({{"scopes", scopes}, {"cursors", revs}});
    // Uses the interrupt passed in, not the client's own, so the caller decides what can cut this
    // wait short.
    auto t = send(c.agent(), Request{"GET", url, &c.bearer(), std::nullopt, {}, interrupt});
    if (!t) return std::unexpected(t.error());
    auto answer = read_answer<pixoraserver_types::NotifyResponse>(**t);
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->updated);
}

std::expected<PushResponse, SyncError> push_changes(const RemoteClient& c, const PushRequest& request) {
    return start_push_changes(c, request)->answer();
}

std::expected<ChangesResponse, SyncError> pull_changes(const RemoteClient& c, const ChangesRequest& request) {
    // The caller waits for this page anyway, so no reader thread is started and the client's
    // interrupt is attached directly.
    return PullUnderWay(c, "/api/sync/changes", request, c.interrupt()).answer();
}

std::unique_ptr<PendingPull> start_pull_changes(const RemoteClient& c, const ChangesRequest& request) {
    return std::make_unique<PullReadAhead>(c, request);
}

std::unique_ptr<PendingPush> start_push_changes(const RemoteClient& c, const PushRequest& request) {
    // No thread drives a push. Launching moves it only as far as it goes without waiting; the rest
    // of the sending happens inside answer(), so a caller that puts off answer() also puts off the
    // push.
    return std::make_unique<PushUnderWay>(c, "/api/sync/push", request, c.interrupt());
}

std::expected<UploadChunkResult, SyncError> upload_blob_chunk(const RemoteClient& c, std::string_view blob_class,
                                                              std::string_view hash, std::uint64_t offset,
                                                              std::span<const char> chunk, bool last) {
    const std::string off = std::to_string(offset);
    const std::string url = fmt::format("{}/api/blobs/{}", c.url(), segment(hash)) +
                            query_string({{"class", blob_class}, {"offset", off}, {"done", last ? "1" : "0"}});
    // The empty content type makes the client suppress the header, which curl would otherwise fill
    // with its form default for a body sent this way.
    auto t = send(c.agent(),
                  Request{"PUT", url, &c.bearer(), std::string_view(chunk.data(), chunk.size()), {}});
    if (!t) return std::unexpected(t.error());
    auto v = read_json_answer(**t);
    if (!v) return std::unexpected(v.error());
    // A true "done" wins over any "staged" count. With "done" false or absent the count decides,
    // and an answer with neither is an error.
    if (const json::Value* d = v->find("done"); d && d->as_bool() && *d->as_bool()) return UploadChunkResult::done();
    if (const json::Value* s = v->find("staged"); s && s->as_unsigned())
        return UploadChunkResult::staged_bytes(*s->as_unsigned());
    return std::unexpected(SyncError::server("bad blob response"));
}

std::expected<void, SyncError> upload_bytes(const RemoteClient& c, std::string_view blob_class, std::string_view hash,
                                            std::span<const char> bytes, std::size_t chunk_size) {
    // At least one byte per chunk: zero would divide by zero below and never advance.
    const std::size_t size = std::max<std::size_t>(chunk_size, 1);
    const std::size_t len = bytes.size();
    // A server that keeps answering "staged" without reaching the end must not keep the caller
    // here: the same bound as the file uploader's.
    const std::uint64_t limit = upload_request_limit(std::max<std::uint64_t>(1, (len + size - 1) / size));
    // With 10 bytes and chunks of 4, a server that stages each chunk sees offsets 0, 4 and 8, the
    // final chunk holding 2 bytes. Empty input still makes one request, with an empty chunk marked
    // as last.
    std::size_t offset = 0;
    std::size_t end = std::min(size, len);
    for (std::uint64_t requests = 0; requests < limit; ++requests) {
        // For 10 bytes in chunks of 4, offset 4 gives 8 and is not last; offset 8 gives 12 and is.
        const bool last = offset + size >= len;
        auto r = upload_blob_chunk(c, blob_class, hash, offset, bytes.subspan(offset, end - offset), last);
        if (!r) return std::unexpected(r.error());
        // Only the server's "done" counts as success. If it reports all bytes staged but not done,
        // the next round sends an empty chunk marked last.
        if (r->kind == UploadChunkResult::Kind::Done) return {};
        // The server's count sets the next offset, not what was just sent, so the upload can skip
        // bytes it already holds or go back to resend some. Capping it at len keeps the subspan
        // above within the buffer.
        offset = static_cast<std::size_t>(std::min<std::uint64_t>(r->staged, len));
        end = std::min(len, offset + size);
    }
    return std::unexpected(SyncError::server(fmt::format("blob upload did not finish after {} requests", limit)));
}

// Gives one number per scope, in the order given: the sum of its tables' cursors. Tables at 3, 0
// and 4 give 7, and an advance in any one of them raises the sum. A scope without tables gives 0.
replica::ReplicaResult<CursorList> notify_cursors(replica::Replica& r, std::span<const std::string> scopes) {
    CursorList out;
    out.reserve(scopes.size());
    for (const std::string& scope : scopes) {
        std::int64_t sum = 0;
        for (replica::SyncTable table : replica::tables_of_scope(scope)) {
            auto cur = replica::cursor(r, scope, table);
            // One unreadable cursor fails the whole list; no partial sums are returned.
            if (!cur) return std::unexpected(cur.error());
            // Revisions come from the other side: a sum past the largest value stays there.
            if (__builtin_add_overflow(sum, *cur, &sum)) sum = *cur < 0 ? INT64_MIN : INT64_MAX;
        }
        out.emplace_back(scope, sum);
    }
    return out;
}

}  // namespace pixorafe::sync::http
