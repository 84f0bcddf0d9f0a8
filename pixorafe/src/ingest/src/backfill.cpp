#include "pixorafe/ingest/backfill.hpp"

#include <new>
#include <span>
#include <string>
#include <vector>

#include "media/video/encode.hpp"
#include "pixorafe/ingest/decode_memory.hpp"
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
bool fill_item(rep::Replica& replica, repo::BlobStore& store, CandidateLoader& loader, const std::string& id) {
    auto reloaded = rep::get_item(replica, id);
    if (!reloaded || !*reloaded) return false;
    rep::ItemRow item = std::move(**reloaded);
    auto located = store.locate(item.orig_hash);
    if (!located || !*located) return false;
    const auto path = (*located)->first;
    // As in the import: a picture too large to hold is read only for its head (its metadata), and
    // ffmpeg decodes it from the file.
    ImportCandidate candidate;
    candidate.path = path.string();
    candidate.file = path;
    auto picture = loader.load(candidate);
    if (!picture) return false;
    auto meta = read_metadata(path, picture->bytes);
    if (!meta) return false;
    const auto ref = picture->in_memory() ? thumbs::PictureRef::on_disk(path)
                                          : thumbs::PictureRef::large_file(path.string(), *picture->file);
    std::span<const std::uint8_t> bytes;
    if (picture->in_memory()) bytes = picture->bytes;
    // One picture at a time here, but an import may be decoding beside it.
    auto hold = DecodeMemory::process().reserve(thumbs::decoded_memory(ref, bytes, true));
    auto thumbs = thumbs::make_thumbnails(ref, bytes, meta->mirror ? 1 : 0, meta->quarter_turns);
    hold.release();
    if (!thumbs) return false;
    picture->bytes = {};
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

// The pass over every candidate, once ffmpeg is known to be there.
std::expected<std::uint64_t, ImportError> backfill_candidates(rep::Replica& replica, repo::BlobStore& store,
                                                              std::uint64_t in_memory_limit) {
    auto rows = rep::load_table_rows(replica, rep::SyncTable::Items);
    if (!rows) return std::unexpected(ImportError::replica(rows.error()));
    std::vector<std::string> candidates;
    for (const auto& row : *rows)
        if (const auto* item = row.get_if<rep::ItemRow>())
            if (!item->deleted_at && (empty(item->thumb_hash) || empty(item->preview_hash)))
                candidates.push_back(item->id);
    rows->clear();
    std::uint64_t count = 0;
    CandidateLoader loader(in_memory_limit);
    for (const auto& id : candidates) {
        // Memory that runs out on one picture ends only that item, never the worker thread.
        try {
            if (fill_item(replica, store, loader, id)) ++count;
        } catch (const std::bad_alloc&) {
        }
    }
    return count;
}

}  // namespace

std::expected<std::uint64_t, ImportError> backfill_derivatives(rep::Replica& replica, repo::BlobStore& store,
                                                               std::uint64_t in_memory_limit) {
    if (!media::video::ffmpeg_available()) return 0;
    try {
        return backfill_candidates(replica, store, in_memory_limit);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ImportError::unsupported("not enough memory to list the items to back-fill"));
    }
}

}  // namespace pixorafe::ingest
