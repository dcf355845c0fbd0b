-- Whether the cloud confirms a payment method at once (cash, a card taken at
-- the till) or later (a bank transfer), kept with the cached methods so an
-- offline till offers only those it can take without the cloud. NULL on rows
-- cached before it was kept.
ALTER TABLE payment_methods_cache ADD COLUMN is_instant_confirmation INTEGER;
