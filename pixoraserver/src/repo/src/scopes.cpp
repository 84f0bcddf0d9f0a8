// Per-scope revisions, roles and the activity log.

#include <fmt/format.h>

#include "sync_internal.hpp"

namespace pixoraserver::repo::sync {

using namespace detail;

namespace {
// The tables counted for a user scope; an album scope uses the shorter list below, without items,
// tags or item tags.
constexpr std::array<SyncTable, 6> kUserTables = {SyncTable::Items, SyncTable::Albums, SyncTable::AlbumItems,
                                                  SyncTable::Tags,  SyncTable::ItemTags, SyncTable::Activity};
constexpr std::array<SyncTable, 3> kAlbumTables = {SyncTable::Albums, SyncTable::AlbumItems, SyncTable::Activity};

// Despite its name, next_rev holds the last revision given out. With no row yet, the insert stores
// and returns 1; a counter at 4 becomes 5 and returns 5. Raising and reading in one statement
// means two callers cannot be handed the same number.
constexpr std::string_view kNextRevSql =
    "INSERT INTO scope_revs (scope, table_name, next_rev) VALUES (?, ?, 1) "
    "ON CONFLICT (scope, table_name) DO UPDATE SET next_rev = next_rev + 1 RETURNING next_rev";
}  // namespace

namespace detail {

RepoResult<std::int64_t> next_rev(StmtCache& c, std::string_view scope, std::string_view table) {
    auto p = c.get(kNextRevSql);
    if (!p) return std::unexpected(p.error());
    auto& st = (*p)->st;
    if (auto b = st.bind_all(scope, table); !b) return std::unexpected(sql_error(b.error()));
    auto row = st.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    // RETURNING yields a row for the insert and for the update alike, so having none is treated as
    // an error, not as revision 0.
    if (!*row) return std::unexpected(RepoError::invalid("rev assignment returned no row"));
    std::int64_t rev = st.get_int("next_rev");
    // Finish the statement so the upsert is complete before the row that uses it.
    if (auto done = st.run(); !done) return std::unexpected(sql_error(done.error()));
    return rev;
}

// Raises the scope's activity counter, then inserts the entry under that number. These are two
// statements and no transaction is opened here, so undoing the counter when the insert fails is up
// to a transaction held by the caller. The returned row is built from the arguments, not read
// back.
RepoResult<ActivityRow> append_activity(StmtCache& c, std::string_view scope, std::string_view author,
                                        ActivityAction action, std::optional<std::string_view> item_id,
                                        std::optional<std::string_view> detail) {
    auto rev = next_rev(c, scope, "activity");
    if (!rev) return std::unexpected(rev.error());
    // Read once, so the stored row and the returned one carry the same time.
    std::int64_t created_at = now_unix();
    auto p = c.get(
        "INSERT INTO activity (scope, rev, author, action, item_id, detail, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!p) return std::unexpected(p.error());
    auto& st = (*p)->st;
    if (auto b = st.bind_all(scope, *rev, author, action.name(), item_id, detail, created_at); !b)
        return std::unexpected(sql_error(b.error()));
    if (auto r = st.run(); !r) return std::unexpected(sql_error(r.error()));
    ActivityRow row;
    row.scope = std::string(scope);
    row.rev = *rev;
    row.author = std::string(author);
    row.action = action;
    if (item_id) row.item_id = std::string(*item_id);
    if (detail) row.detail = std::string(*detail);
    row.created_at = created_at;
    return row;
}

}  // namespace detail

RepoResult<std::int64_t> next_rev(Connection& conn, std::string_view scope, std::string_view table) {
    StmtCache c(conn);
    return detail::next_rev(c, scope, table);
}

// Reads the counter without raising it: the result is the last revision given out, or 0 if the
// table was never written in this scope.
RepoResult<std::int64_t> table_rev(Connection& conn, std::string_view scope, std::string_view table) {
    auto st = conn.prepare("SELECT next_rev FROM scope_revs WHERE scope = ? AND table_name = ?");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind_all(scope, table); !b) return std::unexpected(sql_error(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return 0;
    return st->get_int("next_rev");
}

// The span points at constants that live for the whole program, so callers may keep it.
std::span<const SyncTable> pulled_tables(const ScopeRef& scope) {
    if (scope.is_album()) return kAlbumTables;
    return kUserTables;
}

// Membership is checked before any counter is read, so someone outside the scope gets a forbidden
// error and not a number.
RepoResult<std::int64_t> scope_high_rev(const Db& db, std::string_view user, std::string_view scope) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto role = member_role(*conn, user, scope);
    if (!role) return std::unexpected(role.error());
    if (!*role) return std::unexpected(RepoError::forbidden("not a member of this scope"));
    auto ref = parse_scope(scope);
    if (!ref) return std::unexpected(ref.error());
    // A sum over the per-table counters: the highest one alone would not move when a table
    // with a lower counter is written.
    auto tables = pulled_tables(*ref);
    // With items at 7 and tags at 3 the total is 10, and one more tag write makes it 11 while the
    // highest counter stays 7. SUM over no rows is NULL, which COALESCE turns into 0 for a scope
    // not yet written.
    std::string sql = "SELECT COALESCE(SUM(next_rev), 0) AS total FROM scope_revs WHERE scope = ? AND table_name IN (";
    for (std::size_t i = 0; i < tables.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    auto st = conn->prepare(sql);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind(1, scope); !b) return std::unexpected(sql_error(b.error()));
    // Slot 1 holds the scope, so table names start at slot 2: an album scope fills 2 to 4, a user
    // scope 2 to 7.
    for (std::size_t i = 0; i < tables.size(); ++i)
        if (auto b = st->bind(static_cast<int>(i + 2), tables[i].name()); !b)
            return std::unexpected(sql_error(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    return *row ? st->get_int("total") : 0;
}

// Text that does not parse as a scope is an error, while an empty optional means the user has no
// role there.
RepoResult<std::optional<Role>> member_role(Connection& conn, std::string_view user, std::string_view scope) {
    auto ref = parse_scope(scope);
    if (!ref) return std::unexpected(ref.error());
    if (ref->is_user()) {
        // A user scope belongs to the user it names and to nobody else, decided from the text
        // without reading scope_members.
        if (ref->rest() == user) return std::optional<Role>{Role::Owner};
        return std::optional<Role>{};
    }
    auto st = conn.prepare("SELECT role FROM scope_members WHERE scope = ? AND username = ?");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind_all(scope, user); !b) return std::unexpected(sql_error(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return std::optional<Role>{};
    // A stored role that parse_role does not know comes back empty, the same answer as for a
    // non-member.
    return parse_role(st->get_text("role"));
}

RepoResult<std::optional<Role>> db_member_role(const Db& db, std::string_view user, std::string_view scope) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    return member_role(*conn, user, scope);
}

// One cache serves both the counter and the insert, and both run on the caller's connection, so
// they join a transaction already open on it.
RepoResult<ActivityRow> append_activity(Connection& conn, std::string_view scope, std::string_view author,
                                        ActivityAction action, std::optional<std::string_view> item_id,
                                        std::optional<std::string_view> detail) {
    StmtCache c(conn);
    return detail::append_activity(c, scope, author, action, item_id, detail);
}

}  // namespace pixoraserver::repo::sync
