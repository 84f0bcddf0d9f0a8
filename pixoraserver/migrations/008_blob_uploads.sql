-- Who holds a blob: one row per user who uploaded its bytes (checked against the hash at
-- commit) or could read it when naming it. An item makes a blob readable only when the
-- owner of its scope holds it, so knowing a hash grants nothing.
--
-- Every hash an existing item names counts as uploaded by the owner of the item's scope,
-- so no library loses access to what it already holds.

CREATE TABLE blob_uploads (
    hash     TEXT NOT NULL,
    username TEXT NOT NULL,
    PRIMARY KEY (hash, username)
) WITHOUT ROWID;

INSERT OR IGNORE INTO blob_uploads (hash, username)
SELECT orig_hash, substr(scope, 6) FROM items WHERE substr(scope, 1, 5) = 'user/'
UNION SELECT avif_hash, substr(scope, 6) FROM items WHERE avif_hash IS NOT NULL AND substr(scope, 1, 5) = 'user/'
UNION SELECT mkv_hash, substr(scope, 6) FROM items WHERE mkv_hash IS NOT NULL AND substr(scope, 1, 5) = 'user/'
UNION SELECT thumb_hash, substr(scope, 6) FROM items WHERE thumb_hash IS NOT NULL AND substr(scope, 1, 5) = 'user/'
UNION SELECT preview_hash, substr(scope, 6) FROM items WHERE preview_hash IS NOT NULL AND substr(scope, 1, 5) = 'user/';
