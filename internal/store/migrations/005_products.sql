-- Local mirror of the store's product catalogue for label printing.
CREATE TABLE IF NOT EXISTS products (
    id TEXT PRIMARY KEY,
    public_id TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    label_title TEXT,
    label_description TEXT,
    price TEXT,
    price_currency TEXT,
    barcode TEXT,
    category_name TEXT,
    headline_image_url TEXT,
    enabled INTEGER DEFAULT 1,
    updated_at DATETIME,
    synced_at DATETIME DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_products_updated ON products(updated_at);

CREATE INDEX IF NOT EXISTS idx_products_name ON products(name);
