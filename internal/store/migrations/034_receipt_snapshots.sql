-- The first stored form of every customer receipt, for faithful reprints. Never changed.
CREATE TABLE IF NOT EXISTS receipt_snapshots (
    store_id TEXT NOT NULL,
    sale_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (store_id, sale_id)
);
