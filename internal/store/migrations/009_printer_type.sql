-- What a printer may print: 'label', 'receipt' or 'both'.
ALTER TABLE printers ADD COLUMN printer_type TEXT NOT NULL DEFAULT 'label';
