#include "pixorafe/ingest/backfill.hpp"

#include <string>
#include <vector>

#include "media/video/encode.hpp"
#include "pixorafe/ingest/metadata.hpp"
#include "pixorafe/ingest/sources.hpp"
#include "pixorafe/ingest/thumbs.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixoraserver_repo/util.hpp"

namespace pixorafe::ingest {

namespace {

namespace repo = pixoraserver::repo;
namespace rep = pixorafe::sync::replica;

bool empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// Fills what the item lacks; true when a change was queued. Every failure just ends this item.
bool fill_item(rep::Replica& replica, repo::BlobStore& store, const std::string& id) {
    auto reloaded = rep::get_item(replica, id);
    if (!reloaded || !*reloaded) return false;
    rep::ItemRow item = std::move(**reloaded);
    auto located = store.locate(item.orig_hash);
    if (!located || !*located) return false;
    const auto path = (*located)->first;
    auto bytes = read_whole_file(path);
    if (!bytes) return false;
    auto meta = read_metadata(path, *bytes);
    if (!meta) return false;
    auto thumbs = thumbs::make_thumbnails(thumbs::PictureRef::on_disk(path), *bytes, meta->mirror ? 1 : 0,
                                          meta->quarter_turns);
    if (!thumbs) return false;
    std::vector<std::string> guard;
    auto fill = [&](std::optional<std::string>& column, const std::optional<std::vector<std::uint8_t>>& blob,
                    repo::BlobClass cls, const char* name) {
        if (!empty(column) || !blob) return true;
        const auto hash = repo::blobs::sha256_hex(std::span<const unsigned char>(blob->data(), blob->size()));
        if (!store.put(cls, hash, std::span<const unsigned char>(blob->data(), blob->size()))) return false;
        column = hash;
        guard.emplace_back(name);
        return true;
    };
    if (!fill(item.thumb_hash, thumbs->thumb, repo::BlobClass::Thumb, "thumb_hash")) return false;
    if (!fill(item.preview_hash, thumbs->preview, repo::BlobClass::Preview, "preview_hash")) return false;
    if (guard.empty()) return false;
    const std::string scope = item.scope;
    return rep::outbox_enqueue(replica, scope, rep::Row(std::move(item)), guard).has_value();
}

}  // namespace

std::expected<std::uint64_t, ImportError> backfill_derivatives(rep::Replica& replica, repo::BlobStore& store) {
    if (!media::video::ffmpeg_available()) return 0;
    auto rows = rep::load_table_rows(replica, rep::SyncTable::Items);
    if (!rows) return std::unexpected(ImportError::replica(rows.error()));
    std::vector<std::string> candidates;
    for (const auto& row : *rows)
        if (const auto* item = row.get_if<rep::ItemRow>())
            if (!item->deleted_at && (empty(item->thumb_hash) || empty(item->preview_hash)))
                candidates.push_back(item->id);
    rows->clear();
    std::uint64_t count = 0;
    for (const auto& id : candidates)
        if (fill_item(replica, store, id)) ++count;
    return count;
}

}  // namespace pixorafe::ingest
