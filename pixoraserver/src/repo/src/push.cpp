// Applying a pushed batch of changes.

#include <algorithm>
#include <string>

#include <json/writer.hpp>

#include "blob_access.hpp"
#include "sync_internal.hpp"

namespace pixoraserver::repo::sync {

using namespace detail;

std::size_t detail::row_json_bytes(const Row& row) {
    std::string text;
    json::Writer w(text);
    row.serialize(w);
    return text.size();
}
using pixoraserver_types::Accepted;
using pixoraserver_types::Change;
using pixoraserver_types::Rejected;
using pixoraserver_types::RejectReason;

namespace {

// The decision on one change: accepted with a revision, or rejected.
struct Decision {
    std::optional<std::int64_t> rev;
    RejectReason reason = RejectReason::Invalid;
    std::optional<Row> current;

    static Decision accept(std::int64_t rev) { return {rev, RejectReason::Invalid, std::nullopt}; }
    static Decision reject(RejectReason reason) { return {std::nullopt, reason, std::nullopt}; }
    template <typename T>
    static Decision reject(RejectReason reason, const std::optional<T>& current) {
        Decision d{std::nullopt, reason, std::nullopt};
        if (current) d.current = Row(*current);
        return d;
    }
};

struct PushContext {
    StmtCache& cache;
    std::string_view user;
    std::string_view scope;
    bool album_push;
    Role role;
    BlobClaims claims;
};

// Whether a row would be stored larger than MAX_ROW_BYTES; checked once the rules of its table
// have let the change through, so the stored row it is put back to is one its user may read.
bool oversized(const Row& row) { return row_json_bytes(row) > MAX_ROW_BYTES; }

template <typename Item>
auto* guard_column(Item& item, std::string_view name) {
    using Column = decltype(&item.avif_hash);
    if (name == "avif_hash") return &item.avif_hash;
    if (name == "mkv_hash") return &item.mkv_hash;
    if (name == "thumb_hash") return &item.thumb_hash;
    if (name == "preview_hash") return &item.preview_hash;
    return Column(nullptr);
}

// Records which blobs of an accepted item its user holds. A trusted push vouches for every
// hash; a checked one counts only the blobs the user can read already (through an album,
// say), so an item naming a hash its user never held makes nothing readable.
RepoResult<void> record_holdings(PushContext& ctx, const ItemRow& row) {
    auto p = ctx.cache.get(ctx.claims == BlobClaims::Trusted ? std::string_view(repo::detail::kRecordHolderSql)
                                                             : std::string_view(repo::detail::record_holder_if_readable_sql()));
    if (!p) return std::unexpected(p.error());
    auto record = [&](const std::string& hash) -> RepoResult<void> {
        auto& st = (*p)->st;
        (void)st.reset();
        if (auto b = st.bind_all(hash, ctx.user); !b) return std::unexpected(sql_error(b.error()));
        if (auto r = st.run(); !r) return std::unexpected(sql_error(r.error()));
        return {};
    };
    if (auto r = record(row.orig_hash); !r) return r;
    for (const auto* h : {&row.avif_hash, &row.mkv_hash, &row.thumb_hash, &row.preview_hash}) {
        if (!h->has_value()) continue;
        if (auto r = record(**h); !r) return r;
    }
    return {};
}

// Keeps the library's own record of when it accepted an item's trash: deleted_at is the
// sending device's clock, which may be far behind, and the blob sweep must not count the
// grace from it alone. A trash pushed again keeps the first acceptance; a live item has none.
RepoResult<void> record_trash_accepted(PushContext& ctx, const std::optional<ItemRow>& stored, const ItemRow& written) {
    std::string_view sql;
    if (!written.deleted_at && (!stored || !stored->deleted_at)) return {};  // live before: no record
    if (!written.deleted_at)
        sql = "DELETE FROM trash_accepted WHERE item_id = ?1";
    else if (!stored || !stored->deleted_at)
        sql = "INSERT INTO trash_accepted (item_id, accepted_at) VALUES (?1, ?2) "
              "ON CONFLICT (item_id) DO UPDATE SET accepted_at = excluded.accepted_at";
    else
        sql = "INSERT INTO trash_accepted (item_id, accepted_at) VALUES (?1, ?2) ON CONFLICT (item_id) DO NOTHING";
    auto p = ctx.cache.get(sql);
    if (!p) return std::unexpected(p.error());
    auto& st = (*p)->st;
    if (auto b = st.bind(1, written.id); !b) return std::unexpected(sql_error(b.error()));
    if (written.deleted_at)
        if (auto b = st.bind(2, now_unix()); !b) return std::unexpected(sql_error(b.error()));
    if (auto r = st.run(); !r) return std::unexpected(sql_error(r.error()));
    return {};
}

RepoResult<Decision> decide_item(PushContext& ctx, const ItemRow& row, const std::vector<std::string>& if_null) {
    if (ctx.album_push) return Decision::reject(RejectReason::Invalid);
    if (row.scope != ctx.scope || row.owner != ctx.user) return Decision::reject(RejectReason::Invalid);
    auto stored = find_item(ctx.cache, row.id);
    if (!stored) return std::unexpected(stored.error());
    if (*stored && ((*stored)->owner != row.owner || (*stored)->scope != row.scope))
        return Decision::reject(RejectReason::RoleDenied);
    if (!if_null.empty()) {
        if (!*stored) return Decision::reject(RejectReason::GuardFailed);
        for (const auto& name : if_null) {
            const auto* column = guard_column(**stored, name);
            if (!column) return Decision::reject(RejectReason::Invalid, *stored);
            if (column->has_value()) return Decision::reject(RejectReason::GuardFailed, *stored);
        }
        // A guarded change fills derived columns in, from a row its sender may hold from
        // before the item was deleted elsewhere: it must not bring the item back. The sender
        // learns of the deletion from the stored row.
        if ((*stored)->deleted_at && !row.deleted_at) return Decision::reject(RejectReason::GuardFailed, *stored);
    }
    // A guarded change fills the guarded columns into the stored item and takes nothing else
    // from its row, which may be older than the stored one: a change made elsewhere meanwhile
    // stays.
    std::optional<ItemRow> filled;
    if (!if_null.empty()) {
        filled = **stored;
        for (const auto& name : if_null) *guard_column(*filled, name) = *guard_column(row, name);
    }
    const ItemRow& written = filled ? *filled : row;
    if (oversized(Row(written))) return Decision::reject(RejectReason::Invalid, *stored);
    // Before the write: the item itself must not count towards what its user may read.
    if (auto r = record_holdings(ctx, written); !r) return std::unexpected(r.error());
    auto rev = next_rev(ctx.cache, ctx.scope, "items");
    if (!rev) return std::unexpected(rev.error());
    if (auto r = upsert_item(ctx.cache, written, *rev); !r) return std::unexpected(r.error());
    if (auto r = record_trash_accepted(ctx, *stored, written); !r) return std::unexpected(r.error());
    return Decision::accept(*rev);
}

RepoResult<Decision> decide_album(PushContext& ctx, const AlbumRow& row) {
    if (row.scope != ctx.scope) return Decision::reject(RejectReason::Invalid);
    if (!ctx.album_push && row.owner != ctx.user) return Decision::reject(RejectReason::Invalid);
    auto stored = find_album(ctx.cache, row.id);
    if (!stored) return std::unexpected(stored.error());
    if (*stored && (*stored)->scope != ctx.scope) return Decision::reject(RejectReason::RoleDenied);
    // The owner named in the album row decides who may share it and invite to it: a member
    // who rewrote it would take the album from its owner.
    if (*stored && (*stored)->owner != row.owner) return Decision::reject(RejectReason::RoleDenied, *stored);
    if (ctx.album_push) {
        switch (ctx.role) {
            case Role::Owner: break;
            case Role::Viewer: return Decision::reject(RejectReason::RoleDenied, *stored);
            case Role::Contributor: {
                bool pushed_live = !row.deleted_at.has_value();
                bool allowed = *stored && (pushed_live || (*stored)->deleted_at.has_value());
                if (!allowed) return Decision::reject(RejectReason::RoleDenied, *stored);
                break;
            }
        }
    }
    if (oversized(Row(row))) return Decision::reject(RejectReason::Invalid, *stored);
    auto rev = next_rev(ctx.cache, ctx.scope, "albums");
    if (!rev) return std::unexpected(rev.error());
    if (auto r = upsert_album(ctx.cache, row, *rev); !r) return std::unexpected(r.error());
    if (ctx.album_push && *stored && (*stored)->title != row.title) {
        auto a = append_activity(ctx.cache, ctx.scope, ctx.user, ActivityAction::Rename, std::nullopt, row.title);
        if (!a) return std::unexpected(a.error());
    }
    return Decision::accept(*rev);
}

// Whether the store holds the item in a scope other than the user's own. An album entry
// grants its scope's members read access to the item's blobs, so an entry naming someone
// else's item would hand that item out again, to people its owner never shared it with, and
// for as long as the entry lives, whatever became of the way the user could see it.
RepoResult<bool> others_item(PushContext& ctx, std::string_view item_id) {
    auto p = ctx.cache.get("SELECT EXISTS(SELECT 1 FROM items WHERE id = ?1 AND scope <> 'user/' || ?2) AS others");
    if (!p) return std::unexpected(p.error());
    auto& st = (*p)->st;
    if (auto b = st.bind_all(item_id, ctx.user); !b) return std::unexpected(sql_error(b.error()));
    auto row = st.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    return *row && st.get_int("others") != 0;
}

RepoResult<Decision> decide_album_item(PushContext& ctx, const AlbumItemRow& row) {
    if (row.scope != ctx.scope) return Decision::reject(RejectReason::Invalid);
    auto stored = find_album_item(ctx.cache, row.album_id, row.item_id);
    if (!stored) return std::unexpected(stored.error());
    if (*stored && (*stored)->scope != ctx.scope) return Decision::reject(RejectReason::RoleDenied);
    if (ctx.album_push) {
        if (ctx.role == Role::Viewer) return Decision::reject(RejectReason::RoleDenied, *stored);
        auto album = find_album(ctx.cache, row.album_id);
        if (!album) return std::unexpected(album.error());
        if (!*album || (*album)->deleted_at) return Decision::reject(RejectReason::ScopeClosed, *stored);
        // The entry's members read it as naming that album: one of another scope would put items
        // into an album whose own members never placed them there.
        if ((*album)->scope != ctx.scope) return Decision::reject(RejectReason::Invalid, *stored);
    } else {
        // The album need not be stored yet, and anyone may keep entries naming someone else's
        // album. But the user's own album stored in another scope has been shared since this
        // device last pulled: the entry would stay out of the album its members see.
        auto album = find_album(ctx.cache, row.album_id);
        if (!album) return std::unexpected(album.error());
        if (*album && (*album)->owner == ctx.user && (*album)->scope != ctx.scope)
            return Decision::reject(RejectReason::Invalid, *stored);
    }
    // A live entry of this scope may be changed or removed by its members, whoever's item it
    // names. Any other entry must name one of the user's own items; an item not held yet may
    // still be on its way in the same user's outbox: accepted.
    if (!*stored || (*stored)->deleted_at.has_value()) {
        auto others = others_item(ctx, row.item_id);
        if (!others) return std::unexpected(others.error());
        if (*others) return Decision::reject(RejectReason::RoleDenied, *stored);
    }

    if (oversized(Row(row))) return Decision::reject(RejectReason::Invalid, *stored);
    auto rev = next_rev(ctx.cache, ctx.scope, "album_items");
    if (!rev) return std::unexpected(rev.error());
    if (auto r = upsert_album_item(ctx.cache, row, *rev); !r) return std::unexpected(r.error());
    if (ctx.album_push) {
        bool pushed_live = !row.deleted_at.has_value();
        bool stored_live = *stored && !(*stored)->deleted_at.has_value();
        std::optional<ActivityAction> action;
        if (pushed_live && !stored_live) action = ActivityAction::Add;
        if (!pushed_live && stored_live) action = ActivityAction::Remove;
        if (action) {
            auto a = append_activity(ctx.cache, ctx.scope, ctx.user, *action, row.item_id, std::nullopt);
            if (!a) return std::unexpected(a.error());
        }
    }
    return Decision::accept(*rev);
}

RepoResult<Decision> decide_tag(PushContext& ctx, const TagRow& row, const std::vector<std::string>& if_null) {
    if (ctx.album_push || row.owner != ctx.user || !if_null.empty()) return Decision::reject(RejectReason::Invalid);
    auto stored = find_tag(ctx.cache, row.id);
    if (!stored) return std::unexpected(stored.error());
    if (*stored && (*stored)->owner != ctx.user) return Decision::reject(RejectReason::RoleDenied);
    if (oversized(Row(row))) return Decision::reject(RejectReason::Invalid, *stored);
    auto rev = next_rev(ctx.cache, ctx.scope, "tags");
    if (!rev) return std::unexpected(rev.error());
    if (auto r = upsert_tag(ctx.cache, row, *rev); !r) return std::unexpected(r.error());
    return Decision::accept(*rev);
}

RepoResult<Decision> decide_item_tag(PushContext& ctx, const ItemTagRow& row, const std::vector<std::string>& if_null) {
    if (ctx.album_push || !if_null.empty()) return Decision::reject(RejectReason::Invalid);
    auto tag = find_tag(ctx.cache, row.tag_id);
    if (!tag) return std::unexpected(tag.error());
    if (!*tag || (*tag)->owner != ctx.user) return Decision::reject(RejectReason::Invalid);
    if (oversized(Row(row))) return Decision::reject(RejectReason::Invalid);
    auto rev = next_rev(ctx.cache, ctx.scope, "item_tags");
    if (!rev) return std::unexpected(rev.error());
    if (auto r = upsert_item_tag(ctx.cache, row, *rev); !r) return std::unexpected(r.error());
    return Decision::accept(*rev);
}

RepoResult<Decision> decide(PushContext& ctx, const Change& change) {
    const auto& data = change.row.data;
    if (const auto* r = std::get_if<ItemRow>(&data)) return decide_item(ctx, *r, change.if_null);
    if (const auto* r = std::get_if<AlbumRow>(&data)) return decide_album(ctx, *r);
    if (const auto* r = std::get_if<AlbumItemRow>(&data)) return decide_album_item(ctx, *r);
    if (const auto* r = std::get_if<TagRow>(&data)) return decide_tag(ctx, *r, change.if_null);
    if (const auto* r = std::get_if<ItemTagRow>(&data)) return decide_item_tag(ctx, *r, change.if_null);
    return Decision::reject(RejectReason::Invalid);  // activity: only the store writes it
}

RepoResult<PushResponse> apply_changes(PushContext& ctx, const PushRequest& request) {
    PushResponse response;
    std::size_t answer_rows = 0;
    for (const auto& change : request.changes) {
        auto d = decide(ctx, change);
        if (!d) return std::unexpected(d.error());
        if (d->rev) {
            response.accepted.push_back(Accepted{change.idem_key, *d->rev});
        } else {
            if (d->current) {
                answer_rows += row_json_bytes(*d->current);
                if (answer_rows > MAX_PUSH_ANSWER_ROW_BYTES)
                    return std::unexpected(RepoError::too_large("push answer too large: push fewer changes"));
            }
            response.rejected.push_back(Rejected{change.idem_key, d->reason, std::move(d->current)});
        }
    }
    return response;
}

}  // namespace

RepoResult<PushResponse> apply_push(const Db& db, std::string_view user, const PushRequest& request) {
    return apply_push(db, user, request, BlobClaims::Trusted);
}

RepoResult<PushResponse> apply_push(const Db& db, std::string_view user, const PushRequest& request,
                                    BlobClaims claims, std::string_view account_id) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto ref = parse_scope(request.scope);
    if (!ref) return std::unexpected(ref.error());

    if (auto b = begin_immediate(*conn); !b) return std::unexpected(b.error());
    // A server's push was let in by a token checked before this transaction: an account
    // deleted since must get nothing, as its name's library goes to whoever takes the name
    // next, and a new account of the name is not the one the token opened. A user scope
    // belongs to its name, so the role below would not tell.
    if (claims == BlobClaims::Checked) {
        auto account = has_account(*conn, user, account_id);
        if (!account || !*account) {
            (void)conn->exec("ROLLBACK");
            if (!account) return std::unexpected(account.error());
            return std::unexpected(RepoError::not_found("user"));
        }
    }
    // The role is read under the write lock: a member removed while this push waited for it
    // writes nothing.
    auto role = member_role(*conn, user, request.scope);
    if (!role || !*role) {
        (void)conn->exec("ROLLBACK");
        if (!role) return std::unexpected(role.error());
        return std::unexpected(RepoError::forbidden("not a member of this scope"));
    }
    RepoResult<PushResponse> result;
    {
        StmtCache cache(*conn);
        PushContext ctx{cache, user, request.scope, ref->is_album(), **role, claims};
        result = apply_changes(ctx, request);
    }  // statements finalised before the transaction ends
    return finish_transaction(*conn, std::move(result));
}

}  // namespace pixoraserver::repo::sync
