-- Device credentials of the paired till.
-- Only one auth row should exist at a time.
CREATE TABLE IF NOT EXISTS viza_auth (
    id INTEGER PRIMARY KEY,
    device_id TEXT NOT NULL,
    store_id TEXT NOT NULL,
    access_token TEXT NOT NULL,
    refresh_token TEXT NOT NULL,
    expires_at DATETIME NOT NULL,
    paired_at DATETIME DEFAULT (datetime('now')),
    updated_at DATETIME DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_viza_auth_single ON viza_auth(id);
