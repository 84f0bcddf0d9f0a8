-- Full-text index over item captions and file names, kept in step with items by triggers.

CREATE VIRTUAL TABLE items_fts USING fts5(caption, filename, content='items', content_rowid='rowid');

INSERT INTO items_fts (rowid, caption, filename) SELECT rowid, caption, filename FROM items;

CREATE TRIGGER items_fts_ai AFTER INSERT ON items BEGIN
    INSERT INTO items_fts (rowid, caption, filename) VALUES (new.rowid, new.caption, new.filename);
END;

CREATE TRIGGER items_fts_ad AFTER DELETE ON items BEGIN
    INSERT INTO items_fts (items_fts, rowid, caption, filename) VALUES ('delete', old.rowid, old.caption, old.filename);
END;

CREATE TRIGGER items_fts_au AFTER UPDATE ON items BEGIN
    INSERT INTO items_fts (items_fts, rowid, caption, filename) VALUES ('delete', old.rowid, old.caption, old.filename);
    INSERT INTO items_fts (rowid, caption, filename) VALUES (new.rowid, new.caption, new.filename);
END;
