-- Printers configured on this till.
CREATE TABLE IF NOT EXISTS printers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    driver TEXT NOT NULL DEFAULT 'os_driver',
    address TEXT NOT NULL,
    label_width_mm REAL NOT NULL DEFAULT 60,
    label_height_mm REAL NOT NULL DEFAULT 40,
    dpi INTEGER DEFAULT 203,
    default_layout TEXT DEFAULT 'column',
    has_cutter BOOLEAN DEFAULT FALSE,
    station_id TEXT,
    is_default BOOLEAN DEFAULT FALSE,
    status TEXT DEFAULT 'unknown',
    last_error TEXT,
    last_seen DATETIME,
    created_at DATETIME DEFAULT (datetime('now'))
);
