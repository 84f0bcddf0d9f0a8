#pragma once
// The five MCP tools: the catalogue, the dispatcher, the three read tools with their
// queries and the two write tools, which go through the store's push like any client's
// change. Every value from the caller is bound; nothing of it is formatted into SQL.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <json/value.hpp>
#include <mcp/protocol.hpp>
#include <pixoraserver_repo/db.hpp>
#include <pixoraserver_repo/error.hpp>
#include <pixoraserver_types/messages.hpp>

namespace pixoraserver::server {
struct ServerState;
}

namespace pixoraserver::server::mcp_server {

// Who is calling: every query and write runs for this user.
struct McpCaller {
    std::string username;
    bool can_write = false;
    // The account the token opened when it was checked; a write checks it is still that one.
    // Empty: any account of the name.
    std::string account_id{};
};

}  // namespace pixoraserver::server::mcp_server

namespace pixoraserver::server::mcp_server::tools {

using Arguments = std::unordered_map<std::string, json::Value>;

// ---- catalogue ----

// Three read tools, then the two write tools when the caller may write.
std::vector<mcp::protocol::Tool> list_tools(const McpCaller& caller);
mcp::protocol::Tool make_tool(std::string_view name, std::string_view description, json::Value input_schema,
                              json::Value annotations);
json::Value read_only_annotations();
json::Value write_annotations();

// ---- dispatch ----

// Never fails: an unknown tool, bad arguments, a refused write or a store failure is a
// tool result marked as an error with one text block.
mcp::protocol::ToolCallResponse call_tool(ServerState& state, const McpCaller& caller,
                                          mcp::protocol::ToolCallRequest request);

// A tool result marked as an error, with `message` as its one text block.
mcp::protocol::ToolCallResponse tool_error(std::string message);

// The tool's value, before it becomes a tool result: the error is the text of a result
// marked as an error.
std::expected<json::Value, std::string> run_tool(ServerState& state, const McpCaller& caller,
                                                 mcp::protocol::ToolCallRequest request);

// ---- read tools ----

// The most text (ids, names, captions, cameras, titles) one read tool's answer carries. Every
// row may hold up to a mebibyte, and the answer writes it twice in one message (text block and
// structured content): 500 items of large captions, or a user's many albums of large titles,
// would otherwise make one call build a gigabyte. Past it the tool answers the error result
// "too large: search answer too large: ask for fewer items" or "too large: album list too large".
inline constexpr std::size_t kMaxAnswerTextBytes = 10 * 1024 * 1024;

// The filters of search_photos. A filter of the wrong JSON kind counts as absent.
struct SearchParams {
    std::optional<std::string> text;
    std::optional<pixoraserver_types::ItemKind> kind;
    std::optional<bool> favorite;
    std::optional<std::int64_t> taken_after;
    std::optional<std::int64_t> taken_before;
    std::optional<std::string> tag;
    std::optional<std::string> album;
    std::uint32_t limit = 50;  // a non-negative integer's low 32 bits; clamped to 1..500 when bound
};
SearchParams search_params(const Arguments& args);

// The full-text query of a search text: each White_Space-separated word without its
// double quotes, as the prefix phrase "word"*, joined by blanks. Empty for no word.
std::string fts_query(std::string_view text);

// How a search applies the words of its text: through the full-text index items_fts, or
// row by row on the caller's items as they are read newest first, with the index's own
// tokenizer, so that the limit ends the work. Both give the same items; row by row leaves
// out the index look-up of every match in the library, and gives way to the index for a
// text the rows cannot be judged by alike (one holding a NUL character).
enum class TextBy { Index, Rows };

// The statement search_items runs for these filters, with its named parameters unbound.
std::string search_sql(const SearchParams& params, TextBy text_by = TextBy::Index);
// The caller's live items matching every present filter, newest first. A NUL in the text
// counts as absent.
repo::RepoResult<std::vector<pixoraserver_types::ItemRow>> search_items(const repo::Db& db, std::string_view caller,
                                                                         const SearchParams& params,
                                                                         TextBy text_by = TextBy::Rows);
// [{"id","items","scope","title"}, ...] of the caller's live albums by title.
repo::RepoResult<json::Value> query_albums(const repo::Db& db, std::string_view caller);
// The item of that id in the caller's user scope, deleted or not.
repo::RepoResult<std::optional<pixoraserver_types::ItemRow>> get_item(const repo::Db& db, std::string_view caller,
                                                                       std::string_view id);

// The twelve keys a tool shows of an item.
json::Value item_json(pixoraserver_types::ItemRow row);
json::Value items_json(std::vector<pixoraserver_types::ItemRow> rows);
// The item object, or "no such item" for none (a deleted item counts as none).
std::expected<json::Value, std::string> photo_info_json(std::optional<pixoraserver_types::ItemRow> row);

// The store error's display text ("sqlite: …", "forbidden: …").
std::string error_text(repo::RepoError error);

// ---- write tools ----

// Pushes one row into `scope` as the caller with a fresh "mcp-" idempotency key and wakes the
// notifier when it was accepted; otherwise the store's error text or "rejected: {Reason}".
std::expected<void, std::string> apply_change(ServerState& state, const McpCaller& caller, std::string_view scope,
                                              pixoraserver_types::Row row);

}  // namespace pixoraserver::server::mcp_server::tools
