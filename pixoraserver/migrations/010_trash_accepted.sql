-- When the library first accepted each item's current trash, by its own clock. An item's
-- deleted_at is its device's clock, which may be months behind (or 0): the blob sweep
-- counts the grace from the later of the two (a deleted_at ahead of the library's clock
-- does not count), so a trash is never swept before the library has held it for the grace
-- period. Written with the push that trashes a live item, removed
-- with the one that makes it live again; never synced.
--
-- Items already in the trash count as accepted now: their grace can only grow.

CREATE TABLE trash_accepted (
    item_id     TEXT PRIMARY KEY,
    accepted_at INTEGER NOT NULL
) WITHOUT ROWID;

INSERT INTO trash_accepted (item_id, accepted_at)
SELECT id, unixepoch() FROM items WHERE deleted_at IS NOT NULL;
