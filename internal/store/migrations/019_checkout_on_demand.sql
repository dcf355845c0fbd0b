-- 1 when the item is made to order: no stock tracking, always available.
ALTER TABLE checkout_products ADD COLUMN on_demand INTEGER DEFAULT 0;
