-- Accounts, tokens, passkeys, revision counters, scope membership and the syncable tables.
-- Syncable rows are never deleted (tombstones only) and no table declares a foreign key:
-- a push may bring a row before the row it refers to.

CREATE TABLE users (
    username   TEXT PRIMARY KEY,
    pw_hash    TEXT NOT NULL,
    created_at INTEGER DEFAULT (unixepoch())
);

CREATE TABLE device_tokens (
    token_hash   TEXT PRIMARY KEY,
    username     TEXT NOT NULL,
    kind         TEXT NOT NULL,
    device_name  TEXT,
    scopes       TEXT,
    created_at   INTEGER,
    last_used_at INTEGER,
    revoked_at   INTEGER
);

CREATE TABLE passkeys (
    cred_id      TEXT PRIMARY KEY,
    username     TEXT NOT NULL,
    passkey_json TEXT NOT NULL,
    label        TEXT,
    created_at   INTEGER,
    last_used_at INTEGER
);

CREATE TABLE scope_revs (
    scope      TEXT,
    table_name TEXT,
    next_rev   INTEGER,
    PRIMARY KEY (scope, table_name)
);

CREATE TABLE scope_members (
    scope    TEXT,
    username TEXT,
    role     TEXT,
    PRIMARY KEY (scope, username)
);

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
CREATE INDEX idx_items_orig_hash ON items (orig_hash);
CREATE INDEX idx_items_avif_hash ON items (avif_hash) WHERE avif_hash IS NOT NULL;
CREATE INDEX idx_items_mkv_hash ON items (mkv_hash) WHERE mkv_hash IS NOT NULL;
CREATE INDEX idx_items_thumb_hash ON items (thumb_hash) WHERE thumb_hash IS NOT NULL;
CREATE INDEX idx_items_preview_hash ON items (preview_hash) WHERE preview_hash IS NOT NULL;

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
CREATE INDEX idx_tags_owner_rev ON tags (owner, rev);

CREATE TABLE item_tags (
    tag_id     TEXT,
    item_id    TEXT,
    added_at   INTEGER,
    removed_at INTEGER,
    rev        INTEGER,
    PRIMARY KEY (tag_id, item_id)
);
CREATE INDEX idx_item_tags_rev ON item_tags (rev);

CREATE TABLE activity (
    scope      TEXT NOT NULL,
    rev        INTEGER NOT NULL,
    author     TEXT,
    action     TEXT,
    item_id    TEXT,
    detail     TEXT,
    created_at INTEGER DEFAULT (unixepoch()),
    PRIMARY KEY (scope, rev)
);
