-- The cloud's id of the printer, once registered.
ALTER TABLE printers ADD COLUMN server_id TEXT;
