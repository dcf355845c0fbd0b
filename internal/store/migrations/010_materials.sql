-- Local mirror of the store's materials for label printing.
CREATE TABLE IF NOT EXISTS materials (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    label_title TEXT,
    label_description TEXT,
    price TEXT,
    price_currency TEXT,
    barcode TEXT,
    category_name TEXT,
    unit TEXT,
    headline_image_url TEXT,
    enabled INTEGER DEFAULT 1,
    updated_at DATETIME,
    synced_at DATETIME DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_materials_updated ON materials(updated_at);

CREATE INDEX IF NOT EXISTS idx_materials_name ON materials(name);
