-- Parked carts ("draft tabs").
CREATE TABLE IF NOT EXISTS draft_tabs (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    snapshot TEXT NOT NULL,
    created_at DATETIME NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_draft_tabs_created_at ON draft_tabs(created_at);
