-- Voids this till asked for or took over from the cloud. Times are RFC 3339 text in UTC.
CREATE TABLE IF NOT EXISTS order_voids (
    client_request_id TEXT PRIMARY KEY,
    void_id TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL,
    store_id TEXT NOT NULL DEFAULT '',
    order_id TEXT NOT NULL DEFAULT '',
    order_number TEXT NOT NULL DEFAULT '',
    offline_key TEXT NOT NULL DEFAULT '',
    client_ref TEXT NOT NULL DEFAULT '',
    tab_id TEXT NOT NULL DEFAULT '',
    reason_code TEXT NOT NULL DEFAULT '',
    reason_note TEXT NOT NULL DEFAULT '',
    phase TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT '',
    offline INTEGER NOT NULL DEFAULT 0,
    occurred_at TEXT NOT NULL DEFAULT '',
    requested_by TEXT NOT NULL DEFAULT '',
    requested_email TEXT NOT NULL DEFAULT '',
    requested_id TEXT NOT NULL DEFAULT '',
    target TEXT NOT NULL DEFAULT '{}',
    wire TEXT NOT NULL DEFAULT '',
    slip_key TEXT NOT NULL DEFAULT '',
    slip_printed INTEGER NOT NULL DEFAULT 0,
    error TEXT NOT NULL DEFAULT '',
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_order_voids_phase ON order_voids(phase, updated_at);

CREATE INDEX IF NOT EXISTS idx_order_voids_void ON order_voids(void_id);

-- Refunds that staff confirmed handing back, per void and payment leg.
CREATE TABLE IF NOT EXISTS order_void_returns (
    client_request_id TEXT NOT NULL,
    payment_id TEXT NOT NULL,
    method TEXT NOT NULL DEFAULT '',
    amount TEXT NOT NULL DEFAULT '',
    reference TEXT NOT NULL DEFAULT '',
    local_only INTEGER NOT NULL DEFAULT 0,
    synced INTEGER NOT NULL DEFAULT 0,
    confirmed_at TEXT NOT NULL,
    PRIMARY KEY (client_request_id, payment_id)
);
