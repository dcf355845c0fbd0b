-- First page of each status filter of each store's incoming orders.
CREATE TABLE IF NOT EXISTS incoming_order_cache (
    store_id TEXT NOT NULL,
    status_filter TEXT NOT NULL,
    entry_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    payload TEXT NOT NULL,
    total_count INTEGER NOT NULL,
    synced_at TEXT NOT NULL,
    PRIMARY KEY (store_id, status_filter, entry_id)
);

CREATE INDEX IF NOT EXISTS idx_incoming_order_cache_view
    ON incoming_order_cache(store_id, status_filter, position);
