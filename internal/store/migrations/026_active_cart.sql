-- The cart in progress ('current') and app payment recovery records ('pos-pay:...').
CREATE TABLE IF NOT EXISTS active_cart (
    id TEXT PRIMARY KEY,
    snapshot TEXT NOT NULL,
    updated_at DATETIME DEFAULT (datetime('now'))
);
