-- Trigrams of the product names, so a search text of three characters or
-- more finds the names that contain it without reading every product. The
-- catalogue sync, the only writer of checkout_products, rebuilds it in the
-- transaction that replaces the products (per-row triggers would make the
-- sync several times slower); a search checks each hit against the name
-- again, so the index only ever narrows the rows read.
CREATE VIRTUAL TABLE IF NOT EXISTS checkout_products_fts USING fts5(
    name,
    content = 'checkout_products',
    content_rowid = 'rowid',
    tokenize = 'trigram'
);

INSERT INTO checkout_products_fts (checkout_products_fts) VALUES ('rebuild');

-- A category's products in name order: a category page reads only its rows.
CREATE INDEX IF NOT EXISTS idx_checkout_products_category_name
    ON checkout_products(category_id, name);
