-- The assistant's text search reads a user's items newest first and judges each by its
-- caption, file name and camera. With those and the filtered columns in the index, the
-- items it passes over are read from the index alone, and the table only for the items it
-- returns. The index it replaces is its leading part.

CREATE INDEX idx_items_search ON items (scope, taken_at, deleted_at, kind, favorite, camera, caption, filename);

DROP INDEX idx_items_scope_taken;
