-- The idempotency key of a one-shot print (a carrier label), so a press
-- again after no answer finds the print its first press made instead of
-- printing again. Empty on earlier rows and for callers that pass none.
ALTER TABLE print_activity ADD COLUMN idempotency_key TEXT NOT NULL DEFAULT '';
CREATE INDEX print_activity_idempotency ON print_activity (idempotency_key)
    WHERE idempotency_key != '';
