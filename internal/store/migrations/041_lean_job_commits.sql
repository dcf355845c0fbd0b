-- Fewer pages written by each commit of a print job.
--
-- The printed keys are only ever looked up by key: kept in the key's own
-- b-tree, an insert writes one b-tree instead of a rowid table and its key
-- index.
CREATE TABLE printed_keys_by_key (
    idempotency_key TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    printed_at DATETIME DEFAULT (datetime('now'))
) WITHOUT ROWID;
INSERT INTO printed_keys_by_key (idempotency_key, job_id, printed_at)
SELECT idempotency_key, job_id, printed_at FROM printed_keys;
DROP TABLE printed_keys;
ALTER TABLE printed_keys_by_key RENAME TO printed_keys;

CREATE TABLE receipt_printed_keys_by_key (
    idempotency_key TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    printed_at DATETIME DEFAULT (datetime('now'))
) WITHOUT ROWID;
INSERT INTO receipt_printed_keys_by_key (idempotency_key, job_id, printed_at)
SELECT idempotency_key, job_id, printed_at FROM receipt_printed_keys;
DROP TABLE receipt_printed_keys;
ALTER TABLE receipt_printed_keys_by_key RENAME TO receipt_printed_keys;

-- The ledger rows the cloud has not seen yet. The index on both revisions
-- moved a row's entry at every change; this one holds only the unsent rows,
-- whose entry stays where it is while the row changes, and the reads of
-- unsent rows no longer pass over every sent one.
DROP INDEX print_activity_sync;
CREATE INDEX print_activity_unsynced ON print_activity(job_id)
    WHERE revision > synced_revision;
