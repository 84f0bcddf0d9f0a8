-- Single-use invitations to a shared album. Only the token's SHA-256 is stored.

CREATE TABLE invites (
    token_hash  TEXT PRIMARY KEY,
    album_id    TEXT NOT NULL,
    scope       TEXT NOT NULL,
    created_by  TEXT,
    role        TEXT NOT NULL DEFAULT 'contributor',
    created_at  INTEGER,
    redeemed_by TEXT,
    redeemed_at INTEGER,
    revoked_at  INTEGER
);
CREATE INDEX idx_invites_album ON invites (album_id, scope);
