-- The (status, next_retry_at) index of each job table answers every look-up
-- by status that the status index alone did. Each status change had to move
-- the job's entry in both, so every commit of a job wrote their pages twice.
DROP INDEX IF EXISTS idx_print_jobs_status;
DROP INDEX IF EXISTS idx_receipt_jobs_status;
