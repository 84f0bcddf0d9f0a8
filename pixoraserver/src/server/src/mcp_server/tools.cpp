#include "pixoraserver_server/mcp_server/tools.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <sqlite3.h>

#include <common/uuid.hpp>
#include <encoding/encoding.hpp>
#include <pixoraserver_repo/sync.hpp>
#include <pixoraserver_repo/util.hpp>

#include "pixoraserver_server/handlers/albums.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/mcp_server/text_match.hpp"

namespace pixoraserver::server::mcp_server::tools {

namespace protocol = mcp::protocol;
namespace types = pixoraserver_types;
using json::Value;
using repo::RepoError;
using repo::RepoResult;

namespace {

// ---- small JSON builders ----

Value object(std::initializer_list<std::pair<const char*, Value>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.set(k, v);
    return Value(std::move(o));
}

Value property(const char* type, const char* description = nullptr) {
    json::Object o;
    if (description) o.set("description", Value(description));
    o.set("type", Value(type));
    return Value(std::move(o));
}

Value schema(json::Object properties, std::vector<const char*> required = {}) {
    json::Object o;
    o.set("properties", Value(std::move(properties)));
    if (!required.empty()) {
        Value::Array r;
        for (const char* name : required) r.emplace_back(name);
        o.set("required", Value(std::move(r)));
    }
    o.set("type", Value("object"));
    return Value(std::move(o));
}

protocol::ToolCallResponse error_result(std::string message) {
    protocol::ToolCallResponse r;
    r.content.push_back(protocol::ToolContent{protocol::ToolContent::Text{std::move(message)}});
    r.is_error = true;
    return r;
}

protocol::ToolCallResponse success_result(Value value) {
    auto r = protocol::tool_result_from_json(std::move(value));
    // The SDK's clients accept only an object as structured content; the text block
    // still carries any other value.
    if (r.structured_content && !r.structured_content->is_object()) r.structured_content.reset();
    return r;
}

RepoError sql(const sqlite_migrate::SqliteFailure& f) { return RepoError::sqlite(f); }

std::size_t opt_size(const std::optional<std::string>& s) { return s ? s->size() : 0; }

const std::string* string_arg(const Arguments& args, const char* key) {
    auto it = args.find(key);
    return it == args.end() ? nullptr : it->second.as_string();
}

std::optional<std::int64_t> i64_arg(const Arguments& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (const auto* s = it->second.as_signed()) return *s;
    if (const auto* u = it->second.as_unsigned();
        u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(*u);
    return std::nullopt;
}

std::string_view reason_name(types::RejectReason reason) {
    switch (reason.value) {
        case types::RejectReason::GuardFailed: return "GuardFailed";
        case types::RejectReason::RoleDenied: return "RoleDenied";
        case types::RejectReason::ScopeClosed: return "ScopeClosed";
        case types::RejectReason::Invalid: return "Invalid";
    }
    return "Invalid";
}

// ---- the tools ----

std::expected<Value, std::string> run_search(ServerState& state, const McpCaller& caller, const Arguments& args) {
    auto rows = search_items(state.db, caller.username, search_params(args));
    if (!rows) return std::unexpected(error_text(std::move(rows.error())));
    json::Object o;
    o.push_back("items", items_json(std::move(*rows)));
    return Value(std::move(o));
}

std::expected<Value, std::string> run_list_albums(ServerState& state, const McpCaller& caller) {
    auto albums = query_albums(state.db, caller.username);
    if (!albums) return std::unexpected(error_text(std::move(albums.error())));
    return std::move(*albums);
}

std::expected<Value, std::string> run_photo_info(ServerState& state, const McpCaller& caller, const Arguments& args) {
    const std::string* id = string_arg(args, "id");
    if (!id) return std::unexpected("id is required");
    auto row = get_item(state.db, caller.username, *id);
    if (!row) return std::unexpected(error_text(std::move(row.error())));
    return photo_info_json(std::move(*row));
}

std::expected<Value, std::string> run_create_album(ServerState& state, const McpCaller& caller, const Arguments& args) {
    if (!caller.can_write) return std::unexpected("token lacks the write scope");
    const std::string* title = string_arg(args, "title");
    if (!title || title->empty()) return std::unexpected("title is required");
    types::AlbumRow album;
    album.id = common::new_uuid_v4();
    album.owner = caller.username;
    album.title = *title;
    album.scope = "user/" + caller.username;
    std::string scope = album.scope;
    std::string id = album.id;
    if (auto r = apply_change(state, caller, scope, types::Row(std::move(album))); !r)
        return std::unexpected(std::move(r.error()));
    return object({{"album_id", Value(std::move(id))}});
}

std::expected<Value, std::string> run_add_to_album(ServerState& state, const McpCaller& caller, const Arguments& args) {
    if (!caller.can_write) return std::unexpected("token lacks the write scope");
    const std::string* album_id = string_arg(args, "album_id");
    const std::string* item_id = string_arg(args, "item_id");
    if (!album_id || !item_id) return std::unexpected("album_id and item_id are required");
    auto scope = handlers::albums::album_scope_for_owner(state.db, *album_id, caller.username);
    if (!scope) return std::unexpected(error_text(std::move(scope.error())));
    if (!*scope) return std::unexpected("no such album");
    types::AlbumItemRow entry;
    entry.album_id = *album_id;
    entry.item_id = *item_id;
    entry.added_by = caller.username;
    entry.added_at = repo::now_unix();
    entry.scope = **scope;
    if (auto r = apply_change(state, caller, **scope, types::Row(std::move(entry))); !r)
        return std::unexpected(std::move(r.error()));
    return object({{"ok", Value(true)}});
}

}  // namespace

// ---- catalogue ----

Value read_only_annotations() { return object({{"openWorldHint", Value(false)}, {"readOnlyHint", Value(true)}}); }

Value write_annotations() {
    return object({{"destructiveHint", Value(false)},
                   {"idempotentHint", Value(false)},
                   {"openWorldHint", Value(false)},
                   {"readOnlyHint", Value(false)}});
}

protocol::Tool make_tool(std::string_view name, std::string_view description, Value input_schema, Value annotations) {
    protocol::Tool t;
    t.name = std::string(name);
    t.description = std::string(description);
    t.input_schema = std::move(input_schema);
    t.annotations = std::move(annotations);
    return t;
}

std::vector<protocol::Tool> list_tools(const McpCaller& caller) {
    std::vector<protocol::Tool> tools;
    {
        json::Object p;
        p.set("text", property("string", "Matches filename, caption, or camera"));
        json::Object kind;
        kind.set("enum", Value(Value::Array{Value("photo"), Value("video")}));
        kind.set("type", Value("string"));
        p.set("kind", Value(std::move(kind)));
        p.set("favorite", property("boolean"));
        p.set("taken_after", property("integer", "UTC epoch seconds"));
        p.set("taken_before", property("integer", "UTC epoch seconds"));
        p.set("tag", property("string", "Exact tag name"));
        p.set("album", property("string", "Album title substring"));
        p.set("limit", property("integer", "Max results (default 50, cap 500)"));
        tools.push_back(make_tool("search_photos", "Search the photo library. All filters optional and combined with AND.",
                                  schema(std::move(p)), read_only_annotations()));
    }
    tools.push_back(make_tool("list_albums", "List albums with item counts.", schema({}), read_only_annotations()));
    {
        json::Object p;
        p.set("id", property("string", "Item id from search_photos"));
        tools.push_back(make_tool("get_photo_info", "One item's full metadata by id.", schema(std::move(p), {"id"}),
                                  read_only_annotations()));
    }
    if (caller.can_write) {
        json::Object c;
        c.set("title", property("string"));
        tools.push_back(
            make_tool("create_album", "Create a new album.", schema(std::move(c), {"title"}), write_annotations()));
        json::Object a;
        a.set("album_id", property("string"));
        a.set("item_id", property("string"));
        tools.push_back(make_tool("add_to_album", "Add an item to an album.", schema(std::move(a), {"album_id", "item_id"}),
                                  write_annotations()));
    }
    return tools;
}

// ---- dispatch ----

protocol::ToolCallResponse tool_error(std::string message) { return error_result(std::move(message)); }

protocol::ToolCallResponse call_tool(ServerState& state, const McpCaller& caller, protocol::ToolCallRequest request) {
    auto outcome = run_tool(state, caller, std::move(request));
    if (!outcome) return error_result(std::move(outcome.error()));
    return success_result(std::move(*outcome));
}

std::expected<Value, std::string> run_tool(ServerState& state, const McpCaller& caller,
                                           protocol::ToolCallRequest request) {
    const Arguments args = request.arguments ? std::move(*request.arguments) : Arguments{};
    const std::string& name = request.name;
    std::expected<Value, std::string> outcome;
    if (name == "list_albums") outcome = run_list_albums(state, caller);
    else if (name == "create_album") outcome = run_create_album(state, caller, args);
    else if (name == "add_to_album") outcome = run_add_to_album(state, caller, args);
    else if (name == "search_photos") outcome = run_search(state, caller, args);
    else if (name == "get_photo_info") outcome = run_photo_info(state, caller, args);
    else outcome = std::unexpected("unknown tool: " + name);
    return outcome;
}

// ---- read tools ----

SearchParams search_params(const Arguments& args) {
    SearchParams p;
    if (const auto* s = string_arg(args, "text")) p.text = *s;
    if (const auto* s = string_arg(args, "kind")) {
        if (*s == "photo") p.kind = types::ItemKind::Photo;
        else if (*s == "video") p.kind = types::ItemKind::Video;
    }
    if (auto it = args.find("favorite"); it != args.end()) {
        if (const bool* b = it->second.as_bool()) p.favorite = *b;
    }
    p.taken_after = i64_arg(args, "taken_after");
    p.taken_before = i64_arg(args, "taken_before");
    if (const auto* s = string_arg(args, "tag")) p.tag = *s;
    if (const auto* s = string_arg(args, "album")) p.album = *s;
    if (auto it = args.find("limit"); it != args.end()) {
        if (const auto* u = it->second.as_unsigned()) p.limit = static_cast<std::uint32_t>(*u);
    }
    return p;
}

std::string fts_query(std::string_view text) {
    std::string q;
    for (std::string_view word : encoding::split_white_space(text)) {
        if (!q.empty()) q.push_back(' ');
        q.push_back('"');
        for (char c : word)
            if (c != '"') q.push_back(c);
        q.append("\"*");
    }
    return q;
}

std::string search_sql(const SearchParams& params, TextBy text_by) {
    const bool text = params.text && !fts_query(*params.text).empty();
    const bool joins = params.tag || params.album;
    // Without the tag and album joins every item comes once, and DISTINCT would only copy
    // each row read into a temporary b-tree.
    std::string q = joins ? "SELECT DISTINCT i.* FROM items i" : "SELECT i.* FROM items i";
    // The tag and album tables are joined only for their filters, and then as inner joins,
    // which match the same items. With the items read newest first from idx_items_search,
    // each candidate's tags and album entries are found from the item, and the limit stops
    // the scan early.
    if (params.tag) {
        q += " JOIN item_tags it ON it.item_id = i.id AND it.removed_at IS NULL"
             // A tag entry names any item id its tag's owner sends: only the caller's own
             // tags speak for the caller's items.
             " JOIN tags t ON t.id = it.tag_id AND t.deleted_at IS NULL AND t.owner = :caller";
    }
    if (params.album) {
        q += " JOIN album_items ai ON ai.item_id = i.id AND ai.deleted_at IS NULL"
             " JOIN albums a ON a.id = ai.album_id AND a.deleted_at IS NULL"
             // The caller's own entries stay in a shared album after the caller leaves it:
             // its title must no longer find them. A shared album's owners are its members
             // with that role, the one who shared it included: the name in the album row
             // stays when a co-owner revokes that account.
             " AND (a.scope = 'user/' || :caller OR EXISTS (SELECT 1 FROM scope_members m"
             " WHERE m.scope = a.scope AND m.username = :caller))";
    }
    q += " WHERE i.scope = 'user/' || :caller AND i.deleted_at IS NULL";
    if (text && text_by == TextBy::Index)
        q += " AND (i.rowid IN (SELECT rowid FROM items_fts WHERE items_fts MATCH :fts)\nOR i.camera LIKE :text)";
    // Row by row, every column the condition reads is in idx_items_search: the table is
    // read only for the rows that pass. A LIKE pattern that is a bare parameter makes SQLite
    // compile the statement again after every binding (the pattern might open an index
    // range); the unary plus keeps the compiled statement, with the same pattern.
    const bool by_rows = text && text_by == TextBy::Rows;
    if (by_rows)
        q += std::string(" AND (i.camera LIKE +:text OR ") + kTextMatchFunction + "(:matcher, i.caption, i.filename))";
    if (params.kind) q += " AND i.kind = :kind";
    if (params.favorite) q += *params.favorite ? " AND i.favorite = 1" : " AND i.favorite = 0";
    if (params.taken_after) q += " AND i.taken_at >= :after";
    if (params.taken_before) q += " AND i.taken_at <= :before";
    if (params.tag) q += " AND t.name = :tag";
    if (params.album) q += by_rows ? " AND a.title LIKE +:album" : " AND a.title LIKE :album";
    q += " ORDER BY i.taken_at DESC LIMIT :limit";
    return q;
}

RepoResult<std::vector<types::ItemRow>> search_items(const repo::Db& db, std::string_view caller,
                                                     const SearchParams& given, TextBy text_by) {
    // A NUL would end the full-text query inside its phrase (a syntax error) and the LIKE
    // pattern early: the text is read without it.
    const SearchParams* use = &given;
    SearchParams cleaned;
    if (given.text && given.text->find('\0') != std::string::npos) {
        cleaned = given;
        std::erase(*cleaned.text, '\0');
        use = &cleaned;
    }
    const SearchParams& params = *use;
    // A text without a word filters nothing: an empty full-text query is a syntax error.
    const bool text = params.text && !fts_query(*params.text).empty();

    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    // Both are matched as "%…%" patterns, which the database refuses past its pattern limit
    // with a text of its own: the caller is told which argument is too long instead.
    const auto pattern_limit =
        static_cast<std::size_t>(sqlite3_limit(conn->raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1));
    if (text && params.text->size() + 2 > pattern_limit) return std::unexpected(RepoError::invalid("text too long"));
    if (params.album && params.album->size() + 2 > pattern_limit)
        return std::unexpected(RepoError::invalid("album too long"));
    // The index answers whenever the rows cannot be judged alike (see TextMatcher).
    std::optional<TextMatcher> matcher =
        text && text_by == TextBy::Rows ? TextMatcher::create(*conn, *params.text) : std::nullopt;
    if (!matcher) text_by = TextBy::Index;
    const std::string q = search_sql(params, text_by);
    // Kept with the connection: a search of the same filters skips parsing and planning.
    auto st = conn->prepare_cached(q);
    // A connection gets the matching function when it first prepares a statement using it.
    if (!st && matcher && register_text_match(*conn)) st = conn->prepare_cached(q);
    if (!st) return std::unexpected(sql(st.error()));
    auto bind = [&](const char* name, const auto& value) -> sqlite_migrate::SqlResult<void> {
        return st->bind(st->parameter_index(name), value);
    };
    sqlite_migrate::SqlResult<void> b;
    // The user's text goes in as values only; "%" and "_" in it stay LIKE wildcards.
    if (text && b) b = bind(":text", "%" + *params.text + "%");
    if (text && !matcher && b) b = bind(":fts", fts_query(*params.text));
    if (matcher && b) b = bind_text_matcher(*st, st->parameter_index(":matcher"), *matcher);
    if (params.kind && b) b = bind(":kind", params.kind->name());
    if (params.taken_after && b) b = bind(":after", *params.taken_after);
    if (params.taken_before && b) b = bind(":before", *params.taken_before);
    if (params.tag && b) b = bind(":tag", *params.tag);
    if (params.album && b) b = bind(":album", "%" + *params.album + "%");
    if (b) b = bind(":caller", caller);
    const std::int64_t limit = params.limit == 0 ? 1 : params.limit > 500 ? 500 : params.limit;
    if (b) b = bind(":limit", limit);
    if (!b) return std::unexpected(sql(b.error()));

    std::vector<types::ItemRow> rows;
    repo::sync::ItemReader read_item;
    std::size_t text_bytes = 0;
    for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(sql(step.error()));
        if (!*step) break;
        auto row = read_item(*st);
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
        const auto& r = rows.back();
        text_bytes += r.id.size() + opt_size(r.filename) + opt_size(r.camera) + opt_size(r.caption);
        if (text_bytes > kMaxAnswerTextBytes)
            return std::unexpected(RepoError::too_large("search answer too large: ask for fewer items"));
    }
    return rows;
}

RepoResult<Value> query_albums(const repo::Db& db, std::string_view caller) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    // An entry whose item is in the trash is no photo of the album: search no longer finds it.
    // Nor is one of another scope: anyone may keep entries naming this album's id in their own
    // scope, and the album's readers see only those of its scope.
    auto st = conn->prepare_cached(
        "SELECT a.id, a.title, a.scope,\n"
        "    (SELECT COUNT(*) FROM album_items ai\n"
        "     WHERE ai.album_id = a.id AND ai.scope = a.scope AND ai.deleted_at IS NULL\n"
        "     AND NOT EXISTS (SELECT 1 FROM items i WHERE i.id = ai.item_id AND i.deleted_at IS NOT NULL))\n"
        "FROM albums a\n"
        "WHERE a.owner = ?1 AND a.deleted_at IS NULL\n"
        // The name in a shared album's row stays when a co-owner removes that account: the
        // album, its title and its count, are no longer the account's to see.
        "    AND (a.scope = 'user/' || ?1\n"
        "         OR EXISTS (SELECT 1 FROM scope_members m WHERE m.scope = a.scope AND m.username = ?1))\n"
        "ORDER BY a.title");
    if (!st) return std::unexpected(sql(st.error()));
    if (auto b = st->bind(1, caller); !b) return std::unexpected(sql(b.error()));
    Value::Array albums;
    std::size_t text_bytes = 0;
    for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(sql(step.error()));
        if (!*step) break;
        json::Object o;
        std::string id = st->get_text("id");
        std::string scope = st->get_text("scope");
        std::string title = st->get_text("title");
        text_bytes += id.size() + scope.size() + title.size();
        if (text_bytes > kMaxAnswerTextBytes) return std::unexpected(RepoError::too_large("album list too large"));
        o.set("id", Value(std::move(id)));
        o.set("items", Value(static_cast<std::int64_t>(sqlite3_column_int64(st->raw(), 3))));
        o.set("scope", Value(std::move(scope)));
        o.set("title", Value(std::move(title)));
        albums.emplace_back(std::move(o));
    }
    return Value(std::move(albums));
}

RepoResult<std::optional<types::ItemRow>> get_item(const repo::Db& db, std::string_view caller, std::string_view id) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare_cached("SELECT * FROM items WHERE id = ? AND scope = 'user/' || ?");
    if (!st) return std::unexpected(sql(st.error()));
    if (auto b = st->bind_all(id, caller); !b) return std::unexpected(sql(b.error()));
    auto step = st->step();
    if (!step) return std::unexpected(sql(step.error()));
    if (!*step) return std::optional<types::ItemRow>{};
    auto row = repo::sync::read_item_row(*st);
    if (!row) return std::unexpected(row.error());
    auto* item = row->get_if<types::ItemRow>();
    if (!item) return std::optional<types::ItemRow>{};
    return std::optional<types::ItemRow>(std::move(*item));
}

Value item_json(types::ItemRow row) {
    auto opt_text = [](std::optional<std::string>& s) { return s ? Value(std::move(*s)) : Value(); };
    auto coord = [](const std::optional<double>& d) { return d && std::isfinite(*d) ? Value(*d) : Value(); };
    // The twelve keys in ascending byte order, as an object keeps them.
    std::vector<json::Object::Member> m;
    m.reserve(12);
    m.emplace_back("camera", opt_text(row.camera));
    m.emplace_back("caption", opt_text(row.caption));
    m.emplace_back("duration_ms", row.duration_ms ? Value(*row.duration_ms) : Value());
    m.emplace_back("favorite", Value(row.favorite));
    m.emplace_back("filename", opt_text(row.filename));
    m.emplace_back("height", row.height ? Value(static_cast<std::uint64_t>(*row.height)) : Value());
    m.emplace_back("id", Value(std::move(row.id)));
    m.emplace_back("kind", Value(row.kind == types::ItemKind::Video ? "video" : "photo"));
    m.emplace_back("lat", coord(row.lat));
    m.emplace_back("lon", coord(row.lon));
    m.emplace_back("taken_at", Value(row.taken_at));
    m.emplace_back("width", row.width ? Value(static_cast<std::uint64_t>(*row.width)) : Value());
    return Value(json::Object(std::move(m)));
}

Value items_json(std::vector<types::ItemRow> rows) {
    Value::Array out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(item_json(std::move(r)));
    return Value(std::move(out));
}

std::expected<Value, std::string> photo_info_json(std::optional<types::ItemRow> row) {
    // Search never shows a deleted item, so its details are gone as well.
    if (!row || row->deleted_at) return std::unexpected("no such item");
    return item_json(std::move(*row));
}

std::string error_text(RepoError error) { return error.message(); }

// ---- write tools ----

std::expected<void, std::string> apply_change(ServerState& state, const McpCaller& caller, std::string_view scope,
                                              types::Row row) {
    types::PushRequest push;
    push.schema = types::kSyncSchemaVersion;
    push.scope = std::string(scope);
    push.changes.push_back(types::Change{"mcp-" + common::new_uuid_v4(), std::move(row), {}});
    auto answer =
        repo::sync::apply_push(state.db, caller.username, push, repo::sync::BlobClaims::Checked, caller.account_id);
    // The account went away after the caller's token was checked, or was made again since.
    if (!answer && answer.error().kind() == RepoError::Kind::NotFound) return std::unexpected("unknown or revoked token");
    if (!answer) return std::unexpected(error_text(std::move(answer.error())));
    if (!answer->rejected.empty())
        return std::unexpected("rejected: " + std::string(reason_name(answer->rejected.front().reason)));
    state.notifier.notify();
    return {};
}

}  // namespace pixoraserver::server::mcp_server::tools
