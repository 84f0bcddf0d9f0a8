-- Indexes for the library reload: each of its statements reads a narrow index, in the order it
-- needs, instead of scanning a wide table (a face row carries a 2 KB embedding, an item row all
-- its hashes).

-- The people list, one person's items, and the count of a model's faces still without a person.
CREATE INDEX idx_item_faces_person ON item_faces (person_id, model_rev, item_id);

-- The timeline in its order, and the items the memories are made of: the live items alone.
-- deleted_at is stored too, so that a statement naming it can read the index without the table.
CREATE INDEX idx_items_live ON items (
    taken_at DESC, id, tz_offset_min, kind, favorite, rotation, placehash,
    thumb_hash, preview_hash, filename, lat, lon, deleted_at
) WHERE deleted_at IS NULL;

-- The search in file names.
CREATE INDEX idx_items_filename ON items (filename, id);

-- Tags in name order (the tags of each item), and a tag looked up by its name.
CREATE INDEX idx_tags_name ON tags (name, id, deleted_at);

-- The live items of each album.
CREATE INDEX idx_album_items_live ON album_items (album_id, deleted_at);
