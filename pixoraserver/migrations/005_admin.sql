-- The administrator flag: the oldest account present (the bootstrap account) becomes the first administrator.

ALTER TABLE users ADD COLUMN is_admin INTEGER NOT NULL DEFAULT 0;

UPDATE users SET is_admin = 1 WHERE rowid = (SELECT MIN(rowid) FROM users);
