-- The runs of eight or more digits in the product names, by the product's
-- rowid, so that a scanned code finds the names holding it without the name
-- trigrams of its digit groups, which many names share. The catalogue sync
-- keeps it with the products and marks it complete in settings; until then
-- a code is searched through the trigrams as before.
CREATE TABLE IF NOT EXISTS checkout_name_digits (
    product_rowid INTEGER NOT NULL,
    digits TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_checkout_name_digits_product
    ON checkout_name_digits(product_rowid);
