// Local edits: each writes its row into the replica through the outbox (one transaction), then
// syncs and reloads: the screen shows the change at once, and on a server the sync worker
// pushes it. A failure ends the edit silently, leaving the fields as
// they were so that the user can try again.

#include <algorithm>

#include "common/uuid.hpp"
#include "encoding/encoding.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/sync/replica/outbox.hpp"

namespace pixorafe::app {

namespace {

using sync::replica::AlbumItemRow;
using sync::replica::AlbumRow;
using sync::replica::ItemRow;
using sync::replica::ItemTagRow;
using sync::replica::TagRow;

constexpr char ALBUM_SCOPE_SQL[] = "SELECT scope FROM albums WHERE id = ?";

// The album's scope as the replica stores it; none when unknown, null or unreadable.
std::optional<std::string> album_scope(sync::replica::Replica& r, std::string_view album_id) {
    auto st = r.cached(ALBUM_SCOPE_SQL);
    if (!st) return std::nullopt;
    if (!(*st)->bind(1, album_id)) return std::nullopt;
    auto row = (*st)->step();
    if (!row || !*row) return std::nullopt;
    return (*st)->get_opt_text("scope");
}

}  // namespace

// Reads the selected item, changes one field and writes the row back under its own scope; the
// read and the write share one transaction, so a pull stored meanwhile is not undone.
// `leaves` says the edit takes the item out of the live library (the trash), which also changes
// the album counts and what the memories and the people are made of.
template <typename Change>
static void edit_selected_item(App& app, bool leaves, Change change) {
    const state::TimelineItem* item = app.selected_item();
    if (!item) return;
    const App::LocalWrite wrote = app.local_write(
        {.item_id = item->id, .item_row = true, .albums = leaves, .memories = leaves, .people = leaves, .rows = 1});
    auto edited = sync::replica::outbox_edit_item(app.replica, item->id, change);
    if (!edited || !*edited) return;
    app.sync_and_reload(wrote);
}

void App::toggle_favorite() {
    edit_selected_item(*this, false, [](ItemRow& row) { row.favorite = !row.favorite; });
}

void App::rotate_selected() {
    edit_selected_item(*this, false, [](ItemRow& row) { row.rotation = static_cast<std::uint8_t>((row.rotation + 1) % 4); });
}

void App::trash_selected(std::int64_t now) {
    edit_selected_item(*this, true, [now](ItemRow& row) { row.deleted_at = now; });
}

void App::create_album() {
    const std::string title(encoding::trim_white_space(album_title));
    if (title.empty()) return;
    const LocalWrite wrote = local_write({.albums = true, .rows = 1});
    AlbumRow row{common::new_uuid_v4(), user, title, user_scope(), 0, std::nullopt};
    if (!sync::replica::outbox_enqueue(replica, user_scope(), sync::replica::Row(std::move(row)))) return;
    album_title.clear();
    sync_and_reload(wrote);
}

void App::add_tag() {
    const std::string name(encoding::trim_white_space(tag_input));
    if (name.empty()) return;
    const state::TimelineItem* item = selected_item();
    if (!item) return;
    const std::string item_id = item->id;
    const std::string scope = user_scope();
    LocalWrite wrote = local_write({.item_id = item_id, .item_tags = true, .rows = 1});
    std::optional<std::string> tag_id = state::tag_id_by_name(replica, user, name);
    if (!tag_id) {
        TagRow tag{common::new_uuid_v4(), user, name, std::nullopt, 0, std::nullopt};
        const std::string id = tag.id;
        if (!sync::replica::outbox_enqueue(replica, scope, sync::replica::Row(std::move(tag)))) return;
        tag_id = id;
        ++wrote.rows;
    }
    ItemTagRow link{*tag_id, item_id, now_seconds(), std::nullopt, 0};
    if (!sync::replica::outbox_enqueue(replica, scope, sync::replica::Row(std::move(link)))) return;
    tag_input.clear();
    sync_and_reload(wrote);
}

void App::remove_tag(std::string_view tag_id) {
    const state::TimelineItem* item = selected_item();
    if (!item) return;
    const std::int64_t now = now_seconds();
    // Two devices that add a new name while apart each make a tag of it, and the viewer shows the
    // name once: the removal takes every live tag of that name off the item, else the other one
    // would show again at once.
    std::vector<std::string> ids{std::string(tag_id)};
    if (auto tags = state::tags_of_item(replica, item->id)) {
        const auto named = std::find_if(tags->begin(), tags->end(), [&](const auto& t) { return t.first == tag_id; });
        if (named != tags->end())
            for (const auto& [id, name] : *tags)
                if (name == named->second && id != tag_id) ids.push_back(id);
    }
    const LocalWrite wrote = local_write({.item_id = item->id, .item_tags = true, .rows = ids.size()});
    for (const std::string& id : ids) {
        ItemTagRow link{id, item->id, now, now, 0};
        if (!sync::replica::outbox_enqueue(replica, user_scope(), sync::replica::Row(std::move(link)))) return;
    }
    sync_and_reload(wrote);
}

void App::add_to_album(std::string_view album_id) {
    const state::TimelineItem* item = selected_item();
    if (!item) return;
    // An album shared from another account lives in its own scope.
    const std::string scope = album_scope(replica, album_id).value_or(user_scope());
    const LocalWrite wrote = local_write({.albums = true, .rows = 1});
    AlbumItemRow row{std::string(album_id), item->id, user, now_seconds(), scope, 0, std::nullopt};
    if (!sync::replica::outbox_enqueue(replica, scope, sync::replica::Row(std::move(row)))) return;
    album_picker = false;
    sync_and_reload(wrote);
}

}  // namespace pixorafe::app
