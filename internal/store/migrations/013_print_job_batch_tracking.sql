-- item_type: 'product', 'material' or 'manual'.
ALTER TABLE print_jobs ADD COLUMN batch_id TEXT;

ALTER TABLE print_jobs ADD COLUMN item_type TEXT;

ALTER TABLE print_jobs ADD COLUMN item_public_id TEXT;

ALTER TABLE print_jobs ADD COLUMN print_date TEXT;

CREATE INDEX IF NOT EXISTS idx_print_jobs_batch ON print_jobs(batch_id);

CREATE INDEX IF NOT EXISTS idx_print_jobs_item ON print_jobs(item_type, item_public_id);
