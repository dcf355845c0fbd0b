-- The rendered image of a print job, in a row of its own. SQLite rewrites a
-- whole row on every update, so an image inside the job's row was written
-- again by each of its status changes. Rows stored before this keep their
-- image in rendered_image, which reads still fall back to.
CREATE TABLE IF NOT EXISTS print_job_images (
    job_id TEXT PRIMARY KEY REFERENCES print_jobs(id) ON DELETE CASCADE,
    image BLOB NOT NULL
);

CREATE TABLE IF NOT EXISTS receipt_job_images (
    job_id TEXT PRIMARY KEY REFERENCES receipt_jobs(id) ON DELETE CASCADE,
    image BLOB NOT NULL
);
