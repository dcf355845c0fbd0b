-- The kitchen station that prepares the item.
ALTER TABLE checkout_products ADD COLUMN station_id TEXT;

CREATE INDEX IF NOT EXISTS idx_checkout_products_station ON checkout_products(station_id);
