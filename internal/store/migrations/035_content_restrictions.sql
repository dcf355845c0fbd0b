-- Age and content restrictions; content_classes holds a JSON list of texts.
ALTER TABLE products ADD COLUMN content_classes TEXT;

ALTER TABLE products ADD COLUMN min_age INTEGER;

ALTER TABLE products ADD COLUMN is_explicit INTEGER NOT NULL DEFAULT 0;

ALTER TABLE checkout_products ADD COLUMN content_classes TEXT;

ALTER TABLE checkout_products ADD COLUMN min_age INTEGER;

ALTER TABLE checkout_products ADD COLUMN is_explicit INTEGER NOT NULL DEFAULT 0;
