-- The store's stations and their printer assignments, as last synced.
CREATE TABLE IF NOT EXISTS stations (
    station_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    printers TEXT NOT NULL,
    synced_at DATETIME DEFAULT (datetime('now'))
);
