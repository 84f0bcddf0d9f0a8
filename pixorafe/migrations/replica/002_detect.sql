-- Results of on-device detection; local to this client, never synchronised.

CREATE TABLE item_faces (
    item_id   TEXT NOT NULL,
    model_rev TEXT NOT NULL,
    face_idx  INTEGER NOT NULL,
    box       TEXT NOT NULL,
    embedding BLOB NOT NULL,
    person_id TEXT,
    rev       INTEGER,
    PRIMARY KEY (item_id, model_rev, face_idx)
);

CREATE TABLE item_labels (
    item_id   TEXT NOT NULL,
    model_rev TEXT NOT NULL,
    label     TEXT NOT NULL,
    score     REAL NOT NULL,
    rev       INTEGER,
    PRIMARY KEY (item_id, model_rev, label)
);

CREATE TABLE item_text (
    item_id   TEXT NOT NULL,
    model_rev TEXT NOT NULL,
    block_idx INTEGER NOT NULL,
    box       TEXT NOT NULL,
    text      TEXT NOT NULL,
    rev       INTEGER,
    PRIMARY KEY (item_id, model_rev, block_idx)
);
