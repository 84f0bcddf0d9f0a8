-- The album counts leave out entries whose item is in the trash, so the index of each album's
-- live entries also carries the item, to be read without the table.
DROP INDEX idx_album_items_live;
CREATE INDEX idx_album_items_live ON album_items (album_id, deleted_at, item_id);
