ALTER TABLE checkout_products ADD COLUMN minimum_price_point TEXT;

ALTER TABLE checkout_products ADD COLUMN maximum_price_point TEXT;

ALTER TABLE checkout_products ADD COLUMN allow_fractions INTEGER NOT NULL DEFAULT 0;

-- Checkout category tree; child_ids is a JSON list of category ids.
CREATE TABLE IF NOT EXISTS checkout_categories (
    category_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    slug TEXT,
    child_ids TEXT NOT NULL DEFAULT '[]',
    synced_at DATETIME NOT NULL DEFAULT (datetime('now'))
);

-- Option groups of a product, as one JSON object.
CREATE TABLE IF NOT EXISTS checkout_product_options (
    product_id TEXT PRIMARY KEY,
    options_json TEXT NOT NULL,
    synced_at DATETIME NOT NULL DEFAULT (datetime('now'))
);
