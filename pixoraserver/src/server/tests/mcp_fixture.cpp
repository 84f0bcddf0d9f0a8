/*
 * Prepares a library on disk and then starts the real server program on it, so tests can talk to
 * the MCP endpoint over HTTP. The constructor goes in a fixed order: database, accounts, seeded
 * rows, tokens, child process, and last the password sign-ins, which need the port read from the
 * child's standard error. From then on a background thread shares the log text with the tests
 * under a mutex. Requests build on each other, call on rpc and rpc on post, and the free functions
 * unpack the results. Broken expectations throw std::runtime_error instead of returning a status.
 */
#include "mcp_fixture.hpp"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include <json/reader.hpp>
#include <json/writer.hpp>
#include <pixoraserver_repo/sync.hpp>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/handlers/albums.hpp"
#include "pixoraserver_server/tokens.hpp"
#include "seed.hpp"

namespace mcp_test {

namespace types = pixoraserver_types;
namespace auth = pixoraserver::server::auth;
using server_test::seed_album;
using server_test::seed_entry;
using server_test::seed_item;
using server_test::seed_push;

namespace {

// Caption, filename and camera are overwritten even when absent, so an omitted argument leaves the
// column without a value whatever seed_item put there.
types::ItemRow item(const std::string& id, std::int64_t taken_at, std::optional<std::string> caption,
                    std::optional<std::string> filename = {}, std::optional<std::string> camera = {}) {
    auto r = seed_item(id, "alice");
    r.taken_at = taken_at;
    r.caption = std::move(caption);
    r.filename = std::move(filename);
    r.camera = std::move(camera);
    return r;
}

types::AlbumRow album(const std::string& id, const std::string& title, bool deleted = false) {
    auto a = seed_album(id, "alice");
    a.title = title;
    if (deleted) a.deleted_at = 1'700'000'600;
    return a;
}

types::TagRow tag(const std::string& id, const std::string& name, bool deleted = false) {
    types::TagRow t;
    t.id = id;
    t.owner = "alice";
    t.name = name;
    if (deleted) t.deleted_at = 1'700'000'600;
    return t;
}

types::ItemTagRow item_tag(const std::string& tag_id, const std::string& item_id, bool removed = false) {
    types::ItemTagRow t;
    t.tag_id = tag_id;
    t.item_id = item_id;
    t.added_at = 1'700'000'100;
    if (removed) t.removed_at = 1'700'000'200;
    return t;
}

// Takes any result type that tests as a bool and has error().message(); what names the step in the
// exception text.
void must(const auto& result, const char* what) {
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message());
}

void seed(const pixoraserver::repo::Db& db) {
    // alice's items, newest first.
    auto a1 = item("a1", 1'700'000'900, "Beaches of the north", "IMG_001.jpg", "Canon");
    a1.favorite = true;
    a1.width = 4000;
    a1.height = 3000;
    a1.lat = 1.5;
    a1.lon = -2.25;
    // Only the camera contains "beach" here, so this item tells a camera match from a caption
    // match.
    auto a2 = item("a2", 1'700'000'800, "sunny day", "IMG_002.jpg", "Beach Cam");
    // "sun" and "set" are separate words here, while a4 has them joined as "sunset" and a2 only
    // has "sunny".
    auto a3 = item("a3", 1'700'000'700, "the sun will set", "clip.mkv", "Phone");
    a3.kind = types::ItemKind::Video;
    a3.duration_ms = 5000;
    auto a4 = item("a4", 1'700'000'600, "sunset");
    // The caption is present but empty, which differs from a missing one.
    auto a5 = item("a5", 1'700'000'500, "", "hi_there.png");
    // Would match "beach" by both caption and camera if deleted rows were not left out.
    auto a6 = item("a6", 1'700'000'450, "beach deleted", "gone.jpg", "Beach Cam");
    a6.deleted_at = 1'700'000'460;
    auto a7 = item("a7", 1'700'000'400, "tagged one");
    auto a8 = item("a8", 1'700'000'300, "tagged two");
    auto a9 = item("a9", 1'700'000'200, "tag removed");
    std::vector<types::Row> rows{a1, a2, a3, a4, a5, a6, a7, a8, a9};
    // The ids run from f0 to f519 and the times from 1'600'000'000 to 1'600'000'519, all older
    // than a9, so in newest-first order the fillers come after every named item.
    for (int i = 0; i < kFillerItems; ++i)
        rows.emplace_back(item("f" + std::to_string(i), 1'600'000'000 + i, "filler"));
    // Two live tags differ only in case and sit on different items, a7 and a8, so a lookup that
    // ignores case has to follow both.
    rows.emplace_back(tag("t1", "Beach"));
    rows.emplace_back(tag("t2", "beach"));
    rows.emplace_back(tag("t3", "Gone", true));
    rows.emplace_back(item_tag("t1", "a7"));
    rows.emplace_back(item_tag("t2", "a8"));
    // The tag itself is live but its link to a9 is removed; the next row is the reverse, a live
    // link from a7 to a deleted tag.
    rows.emplace_back(item_tag("t1", "a9", true));
    rows.emplace_back(item_tag("t3", "a7"));
    // "Trip 2023" and "roadtrip" both contain "trip" when case is ignored, and a1 is in both, so a
    // join over matching albums meets a1 twice.
    rows.emplace_back(album("al1", "Trip 2023"));
    rows.emplace_back(album("al2", "roadtrip"));
    rows.emplace_back(album("al3", "Zoo", true));
    rows.emplace_back(album("al4", "Shared"));
    rows.emplace_back(album("al5", "Empty"));
    rows.emplace_back(seed_entry("al1", "a1", "alice"));
    rows.emplace_back(seed_entry("al1", "a2", "alice"));
    rows.emplace_back(seed_entry("al2", "a1", "alice"));
    rows.emplace_back(seed_entry("al2", "a3", "alice"));
    rows.emplace_back(seed_entry("al3", "a4", "alice"));
    rows.emplace_back(seed_entry("al1", "a5", "alice", true));
    rows.emplace_back(seed_entry("al4", "a7", "alice"));
    rows.emplace_back(seed_entry("al5", "a2", "alice", true));
    seed_push(db, "alice", rows);
    // Sharing comes after the push because al4 has to be stored first.
    must(pixoraserver::server::handlers::albums::share_album(db, "alice", "al4"), "share");

    // Bob's rows repeat alice's search words, "beach" and "trip", so any mix-up between owners
    // shows in the results.
    auto b1 = seed_item("b1", "bob");
    b1.caption = "beach bob";
    b1.camera = "Beach Cam";
    auto bob_album = seed_album("bal", "bob");
    bob_album.title = "Bob trip";
    seed_push(db, "bob", {b1, bob_album, seed_entry("bal", "b1", "bob")});
}

std::string field(const json::Value& v, const char* key) {
    const json::Value* f = v.find(key);
    if (!f || !f->as_string()) throw std::runtime_error(std::string("no ") + key + " in " + compact(v));
    return *f->as_string();
}

}  // namespace

json::Value parse(std::string_view text) {
    auto v = json::parse(text, json::ObjectKeys::SortedLastWins);
    if (!v) throw std::runtime_error("not JSON: " + std::string(text));
    return std::move(*v);
}

std::string compact(const json::Value& v) { return json::to_json(v); }

std::string result_text(const json::Value& result) {
    const json::Value* content = result.find("content");
    if (!content || !content->as_array() || content->as_array()->size() != 1)
        throw std::runtime_error("not one content block: " + compact(result));
    const auto& block = content->as_array()->front();
    if (field(block, "type") != "text") throw std::runtime_error("not a text block");
    return field(block, "text");
}

// A missing or non-boolean isError counts as no error.
bool is_error(const json::Value& result) {
    const json::Value* e = result.find("isError");
    return e && e->as_bool() && *e->as_bool();
}

std::vector<std::string> item_ids(const json::Value& result) {
    const json::Value* sc = result.find("structuredContent");
    if (!sc) throw std::runtime_error("no structured content: " + compact(result));
    const json::Value* items = sc->find("items");
    if (!items || !items->as_array()) throw std::runtime_error("no items: " + compact(result));
    std::vector<std::string> ids;
    for (const auto& i : *items->as_array()) ids.push_back(field(i, "id"));
    return ids;
}

McpLibrary::McpLibrary() : data_dir_(dir_.path() / "data") {
    std::filesystem::create_directories(data_dir_);
    auto db = pixoraserver::repo::db::open(data_dir_ / "pixora.sqlite");
    must(db, "open");
    db_ = *db;
    namespace accounts = pixoraserver::server::handlers::auth;
    must(accounts::create_user_record(db_, "alice", "alice password"), "alice");
    must(accounts::create_user_record(db_, "bob", "bob password"), "bob");
    seed(db_);
    auto mcp = [&](const char* scopes) {
        auto t = auth::issue_mcp_token(db_, "alice", scopes);
        must(t, "token");
        return *t;
    };
    read = mcp("read");
    read_write = mcp("read,write");
    read_blank = mcp("read, write");
    // Issued as an ordinary read token; the UPDATE below then sets its scopes to NULL, finding the
    // row by the token's hash.
    no_scopes = mcp("read");
    revoked = mcp("read,write");
    must(auth::revoke_token_hash(db_, "alice", auth::token_hash(revoked)), "revoke");
    auto conn = pixoraserver::repo::db::connect(db_);
    must(conn, "connect");
    auto st = conn->prepare("UPDATE device_tokens SET scopes = NULL WHERE token_hash = ?");
    if (!st || !st->bind(1, auth::token_hash(no_scopes)) || !st->run()) throw std::runtime_error("scopes");

    // Port 0 lets the system pick a free port, which is why the real number has to be read from
    // the log.
    auto child = common::process::Command(PIXORASERVER_BIN)
                     .env("PIXORASERVER_LISTEN", "127.0.0.1")
                     .env("PIXORASERVER_PORT", "0")
                     .env("PIXORASERVER_DATA_DIR", data_dir_.string())
                     .env("LOG_LEVEL", "debug")
                     .stdin_to(common::process::Stdio::Null)
                     .stdout_to(common::process::Stdio::Null)
                     .stderr_to(common::process::Stdio::Piped)
                     .spawn();
    if (!child) throw std::runtime_error("spawn: " + child.error().message());
    child_ = std::move(*child);
    // The port from the "listening on" line; the rest of standard error is kept for the
    // log checks.
    const int fd = child_.stderr_pipe().get();
    // Text is gathered across reads because the line may arrive in pieces. Parsing waits for the
    // newline, since a chunk ending in ":43" could be the start of ":43121".
    std::string seen;
    const std::string prefix = "pixoraserver: listening on 127.0.0.1:";
    for (;;) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("server ended before listening: " + seen);
        seen.append(buf, static_cast<std::size_t>(n));
        const auto at = seen.find(prefix);
        const auto eol = at == std::string::npos ? at : seen.find('\n', at);
        if (eol != std::string::npos) {
            // With the 37-character prefix at 0 and "43121" after it, eol is 42, so 42 - 0 - 37 =
            // 5 digits are taken.
            port_ = static_cast<std::uint16_t>(std::stoi(seen.substr(at + prefix.size(), eol - at - prefix.size())));
            break;
        }
    }
    // No lock is needed yet, as the thread that shares log_ starts on the next line.
    log_ = seen;
    // Keeps emptying the pipe; once it filled up, the server would block on writing its log. The
    // loop ends when read reports end of file or an error.
    drain_ = std::thread([this, fd] {
        char buf[4096];
        for (;;) {
            // The blocking read happens outside the lock, so server_log() never waits for the
            // server to write something.
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            std::lock_guard lock(log_mu_);
            log_.append(buf, static_cast<std::size_t>(n));
        }
    });
    device = server_test::sign_in(port_, "alice", "alice password");
    bob_device = server_test::sign_in(port_, "bob", "bob password");
}

McpLibrary::~McpLibrary() {
    // The child is stopped before the join, because the drain thread only returns once the pipe's
    // writing end is closed. The join in turn has to finish before log_ and log_mu_ are destroyed.
    if (child_.running()) {
        ::kill(child_.pid(), SIGTERM);
        (void)child_.wait();
    }
    if (drain_.joinable()) drain_.join();
}

// Returns a copy made under the lock; output still in the pipe is not in it yet.
std::string McpLibrary::server_log() {
    std::lock_guard lock(log_mu_);
    return log_;
}

server_test::Answer McpLibrary::post(std::string_view token, std::string_view body) const {
    return server_test::http(port_, "POST", "/mcp", body, token.empty() ? "" : server_test::bearer(token));
}

// The method goes in unescaped and params_json must already be valid JSON. With empty params the
// member is left out: "tools/list" gives {"jsonrpc":"2.0","id":1,"method":"tools/list"}. Any
// status but 200 throws, so tests of refused requests use post.
json::Value McpLibrary::rpc(std::string_view token, std::string_view method, std::string_view params_json) const {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + "\"";
    if (!params_json.empty()) body += ",\"params\":" + std::string(params_json);
    body += "}";
    const auto a = post(token, body);
    if (a.code != 200) throw std::runtime_error("status " + std::to_string(a.code) + ": " + a.body);
    return parse(a.body);
}

// A JSON-RPC error answer has no "result" and throws here, while a result flagged with isError is
// returned for is_error to judge.
json::Value McpLibrary::call(std::string_view token, std::string_view tool, std::string_view args_json) const {
    auto v = rpc(token, "tools/call", R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(args_json) + "}");
    const json::Value* r = v.find("result");
    if (!r) throw std::runtime_error("no result: " + compact(v));
    return *r;
}

}  // namespace mcp_test
