-- The till that hosts each station.
ALTER TABLE stations ADD COLUMN host_device_id TEXT NOT NULL DEFAULT '';

ALTER TABLE stations ADD COLUMN host_device_name TEXT NOT NULL DEFAULT '';
