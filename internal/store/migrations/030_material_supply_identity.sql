ALTER TABLE materials ADD COLUMN canonical_id TEXT;

ALTER TABLE materials ADD COLUMN canonical_name TEXT;

ALTER TABLE materials ADD COLUMN canonical_aliases TEXT NOT NULL DEFAULT '[]';

ALTER TABLE materials ADD COLUMN canonical_version INTEGER NOT NULL DEFAULT 0;

ALTER TABLE materials ADD COLUMN canonical_preferred INTEGER NOT NULL DEFAULT 1;

ALTER TABLE materials ADD COLUMN requires_store_association INTEGER NOT NULL DEFAULT 0;

CREATE INDEX idx_materials_canonical ON materials(canonical_id);

-- Pull cursors of snapshot syncs, one row per feed ('materials').
CREATE TABLE supply_sync_state (
    name TEXT PRIMARY KEY,
    cursor TEXT NOT NULL
);
