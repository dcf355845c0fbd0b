ALTER TABLE print_jobs ADD COLUMN voided_at DATETIME;

ALTER TABLE print_jobs ADD COLUMN void_reason TEXT;

ALTER TABLE print_jobs ADD COLUMN voided_copies INTEGER NOT NULL DEFAULT 0;
