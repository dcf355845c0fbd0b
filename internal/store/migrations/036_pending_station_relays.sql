-- Station tickets relayed to another till whose outcome the cloud has not
-- confirmed yet; kept so that a restart still fails them over when they
-- stay unconfirmed. deadline is RFC 3339 text in UTC.
CREATE TABLE IF NOT EXISTS pending_station_relays (
    relay_key TEXT PRIMARY KEY,
    ticket TEXT NOT NULL,
    host_name TEXT NOT NULL DEFAULT '',
    deadline TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
