/*
 * Builds the rows that library tests read back. item() makes a plain live photo for a test to
 * alter, put() and its thin wrappers enqueue rows, and detections() goes round the outbox to store
 * labels, texts and faces for one item. A failed write is reported by a gtest assertion that
 * returns from the helper only, so the calling test runs on.
 */
#pragma once
// Real replica files filled through the project's own writers: rows through the outbox, detection
// results through the detection store.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pixorafe/ingest/detect.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "vision/models.hpp"

namespace pixorafe::testing {

using sync::replica::AlbumItemRow;
using sync::replica::AlbumRow;
using sync::replica::ItemRow;
using sync::replica::ItemTagRow;
using sync::replica::Replica;
using sync::replica::Row;
using sync::replica::TagRow;

// The owner also decides the scope: item("x", 1, "bob") gets "user/bob", and put_item() writes it
// there.
inline ItemRow item(std::string id, std::int64_t taken_at, std::string owner = "ann") {
    ItemRow r;
    r.id = std::move(id);
    r.owner = owner;
    r.scope = "user/" + owner;
    r.kind = sync::replica::ItemKind::Photo;
    r.taken_at = taken_at;
    r.orig_hash = std::string(64, 'a');
    r.placehash = "";
    return r;
}

// The default scope suits rows of "ann"; rows kept elsewhere need their scope passed in.
inline void put(Replica& r, const Row& row, std::string scope = "user/ann") {
    auto done = sync::replica::outbox_enqueue(r, scope, row);
    ASSERT_TRUE(done) << done.error().message();
}

inline void put_item(Replica& r, const ItemRow& row) { put(r, Row(row), row.scope); }

// A value in deleted writes the tag as a tombstone, a row that exists but counts as deleted.
inline void put_tag(Replica& r, std::string id, std::string name, std::optional<std::int64_t> deleted = {}) {
    put(r, Row(TagRow{std::move(id), "ann", std::move(name), std::nullopt, 0, deleted}));
}

inline void link_tag(Replica& r, std::string tag, std::string item_id, std::optional<std::int64_t> removed = {}) {
    put(r, Row(ItemTagRow{std::move(tag), std::move(item_id), 1, removed, 0}));
}

// Detection results under the installed model set's revision.
inline void detections(Replica& r, std::string item_id, std::vector<std::string> labels,
                       std::vector<std::string> texts, std::vector<std::vector<float>> faces = {}) {
    ingest::detect::ItemDetections d;
    d.item_id = std::move(item_id);
    d.model_rev = vision::models::model_pack_revision();
    for (auto& l : labels) d.labels.push_back({std::move(l), 0.9f});
    std::uint32_t i = 0;
    for (auto& t : texts) d.texts.push_back({i++, "0,0,1,1", std::move(t)});
    // Faces count from 0 again instead of going on from the texts, so an item's first face can be
    // selected with face_idx = 0.
    i = 0;
    for (auto& f : faces) d.faces.push_back({i++, "0,0,1,1", std::move(f)});
    auto done = ingest::detect::store_detections(r, d);
    ASSERT_TRUE(done) << done.error().message();
}

}  // namespace pixorafe::testing
