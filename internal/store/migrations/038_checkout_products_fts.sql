-- Trigrams of the product names, so a search text of three characters or
-- more finds the names that contain it without reading every product; kept
-- in step with checkout_products by the triggers below.
CREATE VIRTUAL TABLE IF NOT EXISTS checkout_products_fts USING fts5(
    name,
    content = 'checkout_products',
    content_rowid = 'rowid',
    tokenize = 'trigram'
);

CREATE TRIGGER IF NOT EXISTS checkout_products_fts_insert
AFTER INSERT ON checkout_products
FOR EACH ROW
BEGIN
    INSERT INTO checkout_products_fts (rowid, name) VALUES (NEW.rowid, NEW.name);
END;

CREATE TRIGGER IF NOT EXISTS checkout_products_fts_delete
AFTER DELETE ON checkout_products
FOR EACH ROW
BEGIN
    INSERT INTO checkout_products_fts (checkout_products_fts, rowid, name)
    VALUES ('delete', OLD.rowid, OLD.name);
END;

CREATE TRIGGER IF NOT EXISTS checkout_products_fts_update
AFTER UPDATE OF name ON checkout_products
FOR EACH ROW
BEGIN
    INSERT INTO checkout_products_fts (checkout_products_fts, rowid, name)
    VALUES ('delete', OLD.rowid, OLD.name);
    INSERT INTO checkout_products_fts (rowid, name) VALUES (NEW.rowid, NEW.name);
END;

INSERT INTO checkout_products_fts (checkout_products_fts) VALUES ('rebuild');
