-- Durable queue of blobs waiting to be uploaded to the server.

CREATE TABLE upload_queue (
    seq        INTEGER PRIMARY KEY AUTOINCREMENT,
    path       TEXT NOT NULL,
    hash       TEXT NOT NULL,
    class      TEXT NOT NULL,
    state      TEXT NOT NULL DEFAULT 'pending',
    attempts   INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER,
    UNIQUE (hash, class)
);
CREATE INDEX idx_upload_queue_pending ON upload_queue (state, seq);
