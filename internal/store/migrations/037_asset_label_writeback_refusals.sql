-- An asset label edit the cloud keeps refusing is retired with its reason,
-- so that it no longer holds up the edits queued after it.
ALTER TABLE asset_label_writeback_queue ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE asset_label_writeback_queue ADD COLUMN error_message TEXT;
ALTER TABLE asset_label_writeback_queue ADD COLUMN failed_at DATETIME;
