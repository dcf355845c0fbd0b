-- E-mail addresses that signed in recently, for suggestions; last_used in Unix seconds.
CREATE TABLE IF NOT EXISTS recent_emails (
    email TEXT PRIMARY KEY NOT NULL,
    last_used INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);

-- Per staff member: last window mode and last store; updated_at in Unix seconds.
CREATE TABLE IF NOT EXISTS user_preferences (
    email TEXT PRIMARY KEY NOT NULL,
    last_mode TEXT NOT NULL DEFAULT 'checkout',
    last_store_id TEXT NOT NULL DEFAULT '',
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);
