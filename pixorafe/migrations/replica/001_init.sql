-- The replica: a scoped mirror of the six syncable tables plus the client's sync bookkeeping.

CREATE TABLE items (
    id            TEXT PRIMARY KEY,
    owner         TEXT NOT NULL,
    scope         TEXT NOT NULL,
    rev           INTEGER NOT NULL,
    kind          TEXT NOT NULL,
    taken_at      INTEGER NOT NULL,
    tz_offset_min INTEGER,
    filename      TEXT,
    orig_hash     TEXT NOT NULL,
    avif_hash     TEXT,
    mkv_hash      TEXT,
    thumb_hash    TEXT,
    preview_hash  TEXT,
    placehash     TEXT NOT NULL,
    width         INTEGER,
    height        INTEGER,
    duration_ms   INTEGER,
    lat           REAL,
    lon           REAL,
    camera        TEXT,
    caption       TEXT,
    favorite      INTEGER NOT NULL DEFAULT 0,
    rotation      INTEGER NOT NULL DEFAULT 0,
    deleted_at    INTEGER
);
CREATE INDEX idx_items_scope_rev ON items (scope, rev);
CREATE INDEX idx_items_taken_at ON items (taken_at DESC);
CREATE INDEX idx_items_orig_hash ON items (orig_hash);

CREATE TABLE albums (
    id         TEXT PRIMARY KEY,
    owner      TEXT NOT NULL,
    title      TEXT NOT NULL,
    scope      TEXT NOT NULL,
    rev        INTEGER NOT NULL,
    deleted_at INTEGER
);
CREATE INDEX idx_albums_scope_rev ON albums (scope, rev);

CREATE TABLE album_items (
    album_id   TEXT,
    item_id    TEXT,
    added_by   TEXT,
    added_at   INTEGER,
    scope      TEXT NOT NULL,
    rev        INTEGER NOT NULL,
    deleted_at INTEGER,
    PRIMARY KEY (album_id, item_id)
);
CREATE INDEX idx_album_items_scope_rev ON album_items (scope, rev);
CREATE INDEX idx_album_items_item ON album_items (item_id);

CREATE TABLE tags (
    id         TEXT PRIMARY KEY,
    owner      TEXT,
    name       TEXT,
    color      TEXT,
    rev        INTEGER,
    deleted_at INTEGER
);

CREATE TABLE item_tags (
    tag_id     TEXT,
    item_id    TEXT,
    added_at   INTEGER,
    removed_at INTEGER,
    rev        INTEGER,
    PRIMARY KEY (tag_id, item_id)
);

CREATE TABLE activity (
    scope      TEXT NOT NULL,
    rev        INTEGER NOT NULL,
    author     TEXT,
    action     TEXT,
    item_id    TEXT,
    detail     TEXT,
    created_at INTEGER,
    PRIMARY KEY (scope, rev)
);

CREATE TABLE meta (
    key   TEXT PRIMARY KEY,
    value TEXT
);

CREATE TABLE cursors (
    scope      TEXT,
    table_name TEXT,
    last_rev   INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (scope, table_name)
);

CREATE TABLE outbox (
    seq_local  INTEGER PRIMARY KEY AUTOINCREMENT,
    scope      TEXT NOT NULL,
    table_name TEXT NOT NULL,
    row_id     TEXT NOT NULL,
    body       TEXT NOT NULL,
    if_null    TEXT,
    idem_key   TEXT NOT NULL,
    attempts   INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_outbox_row ON outbox (scope, table_name, row_id);

CREATE TABLE blob_cache (
    hash      TEXT PRIMARY KEY,
    class     TEXT NOT NULL,
    path      TEXT NOT NULL,
    bytes     INTEGER NOT NULL,
    last_used INTEGER NOT NULL
);
