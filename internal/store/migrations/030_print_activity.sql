-- One row per piece of print work handed, or meant to be handed, to the print system.
-- Kept apart from the job tables so pruning them never loses an unsent report.
CREATE TABLE print_activity (
    job_id TEXT PRIMARY KEY,
    queue TEXT NOT NULL,
    attribution TEXT NOT NULL DEFAULT '{}',
    kind TEXT NOT NULL,
    copies INTEGER NOT NULL DEFAULT 1,
    order_id TEXT NOT NULL DEFAULT '',
    station_id TEXT NOT NULL DEFAULT '',
    printer_id TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    reason TEXT NOT NULL DEFAULT '',
    os_ref TEXT NOT NULL DEFAULT '',
    printer_address TEXT NOT NULL DEFAULT '',
    completion_source TEXT NOT NULL DEFAULT '',
    submission_confirmed INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    synced_revision INTEGER NOT NULL DEFAULT 0,
    reviewed_until DATETIME DEFAULT NULL,
    checked_at DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00'
);

CREATE INDEX print_activity_sync ON print_activity(synced_revision, revision);

-- Paused or resumed printer queues, keyed by the printer's local id.
CREATE TABLE print_queue_controls (
    printer_id TEXT PRIMARY KEY,
    paused INTEGER NOT NULL DEFAULT 0
);

-- Append-only audit trail of staff queue controls.
CREATE TABLE print_queue_actions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL DEFAULT '',
    printer_id TEXT NOT NULL DEFAULT '',
    action TEXT NOT NULL,
    actor TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (datetime('now'))
);

-- Existing jobs join the ledger without attribution, so old history is never uploaded.
-- A payload that is not valid JSON is read as an empty object rather than failing the migration.
INSERT OR IGNORE INTO print_activity (
    job_id, queue, kind, copies, printer_id, status, attempts, created_at, updated_at
)
SELECT
    id,
    'label',
    'label',
    copies,
    printer_id,
    CASE status
        WHEN 'printed' THEN 'unconfirmed'
        WHEN 'pending' THEN 'queued'
        ELSE status
    END,
    attempts,
    COALESCE(created_at, datetime('now')),
    COALESCE(updated_at, created_at, datetime('now'))
FROM print_jobs;

INSERT OR IGNORE INTO print_activity (
    job_id, queue, kind, order_id, station_id, printer_id, status, attempts, created_at, updated_at
)
SELECT
    id,
    'receipt',
    CASE
        WHEN json_extract(CASE WHEN json_valid(payload) THEN payload ELSE '{}' END,
                          '$.is_station_ticket') = 1 THEN 'station_ticket'
        ELSE 'receipt'
    END,
    COALESCE(json_extract(CASE WHEN json_valid(payload) THEN payload ELSE '{}' END,
                          '$.order_id'), ''),
    COALESCE(station_id, ''),
    printer_id,
    CASE
        WHEN status IN ('printed', 'synced') THEN 'unconfirmed'
        ELSE status
    END,
    attempts,
    COALESCE(created_at, datetime('now')),
    COALESCE(updated_at, created_at, datetime('now'))
FROM receipt_jobs;

-- Every stored label job gets its ledger row.
CREATE TRIGGER print_activity_label_insert
AFTER INSERT ON print_jobs
FOR EACH ROW
BEGIN
    INSERT INTO print_activity (
        job_id, queue, attribution, kind, copies, printer_id, status, created_at, updated_at
    )
    VALUES (
        NEW.id,
        'label',
        CASE
            WHEN json_type(CASE WHEN json_valid(NEW.payload) THEN NEW.payload ELSE '{}' END,
                           '$._print') = 'object'
                THEN json_extract(NEW.payload, '$._print')
            ELSE '{}'
        END,
        COALESCE(json_extract(CASE WHEN json_valid(NEW.payload) THEN NEW.payload ELSE '{}' END,
                              '$._print.kind'), 'label'),
        NEW.copies,
        NEW.printer_id,
        CASE WHEN NEW.status = 'printed' THEN 'submitted' ELSE 'queued' END,
        COALESCE(NEW.created_at, datetime('now')),
        COALESCE(NEW.updated_at, NEW.created_at, datetime('now'))
    );
END;

-- A label job's status and attempts are carried into its ledger row. A job marked printed
-- moves the row to submitted only while the ledger has not moved on by itself.
CREATE TRIGGER print_activity_label_update
AFTER UPDATE OF status, attempts ON print_jobs
FOR EACH ROW
BEGIN
    UPDATE print_activity
    SET
        status = CASE
            WHEN NEW.status = 'printed' THEN
                CASE
                    WHEN status IN ('submitting', 'queued', 'rendering', 'printing')
                        THEN 'submitted'
                    ELSE status
                END
            WHEN NEW.status = 'pending' THEN 'queued'
            ELSE NEW.status
        END,
        attempts = NEW.attempts,
        reason = COALESCE(NEW.last_error, ''),
        updated_at = datetime('now'),
        revision = revision + 1
    WHERE job_id = NEW.id;
END;

-- Every stored receipt job gets its ledger row.
CREATE TRIGGER print_activity_receipt_insert
AFTER INSERT ON receipt_jobs
FOR EACH ROW
BEGIN
    INSERT INTO print_activity (
        job_id, queue, attribution, kind, order_id, station_id, printer_id, status,
        created_at, updated_at
    )
    VALUES (
        NEW.id,
        'receipt',
        CASE
            WHEN json_type(CASE WHEN json_valid(NEW.payload) THEN NEW.payload ELSE '{}' END,
                           '$._print') = 'object'
                THEN json_extract(NEW.payload, '$._print')
            ELSE '{}'
        END,
        CASE
            WHEN json_extract(CASE WHEN json_valid(NEW.payload) THEN NEW.payload ELSE '{}' END,
                              '$.is_station_ticket') = 1 THEN 'station_ticket'
            ELSE 'receipt'
        END,
        COALESCE(json_extract(CASE WHEN json_valid(NEW.payload) THEN NEW.payload ELSE '{}' END,
                              '$.order_id'), ''),
        COALESCE(NEW.station_id, ''),
        NEW.printer_id,
        'queued',
        COALESCE(NEW.created_at, datetime('now')),
        COALESCE(NEW.updated_at, NEW.created_at, datetime('now'))
    );
END;

-- As for label jobs; 'synced' counts as printed too.
CREATE TRIGGER print_activity_receipt_update
AFTER UPDATE OF status, attempts ON receipt_jobs
FOR EACH ROW
BEGIN
    UPDATE print_activity
    SET
        status = CASE
            WHEN NEW.status IN ('printed', 'synced') THEN
                CASE
                    WHEN status IN ('submitting', 'queued', 'rendering', 'printing')
                        THEN 'submitted'
                    ELSE status
                END
            ELSE NEW.status
        END,
        attempts = NEW.attempts,
        reason = COALESCE(NEW.last_error, ''),
        updated_at = datetime('now'),
        revision = revision + 1
    WHERE job_id = NEW.id;
END;
