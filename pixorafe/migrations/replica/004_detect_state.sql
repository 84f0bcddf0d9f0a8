-- Detection progress per item and model revision: "done" is skipped, "failed" is not retried in a loop.

CREATE TABLE detect_state (
    item_id     TEXT NOT NULL,
    model_rev   TEXT NOT NULL,
    status      TEXT NOT NULL,
    detected_at INTEGER NOT NULL,
    PRIMARY KEY (item_id, model_rev)
);
