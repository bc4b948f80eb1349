-- The device catalogue and the per-user links to its models. Every column
-- the service reads is scanned into a plain value, so none may be NULL.

CREATE TABLE devices (
  id                   INTEGER NOT NULL PRIMARY KEY,
  product_id           INTEGER NOT NULL UNIQUE,
  name                 TEXT NOT NULL,
  full_name            TEXT NOT NULL,
  type                 INTEGER NOT NULL DEFAULT 0,
  connected_product_id INTEGER NOT NULL DEFAULT 0,
  model_type_id        INTEGER NOT NULL DEFAULT 0,
  hidden               INTEGER NOT NULL DEFAULT 0 CHECK (hidden IN (0, 1)),
  about_page_disabled  INTEGER NOT NULL DEFAULT 0 CHECK (about_page_disabled IN (0, 1)),
  -- Read unqualified in the join with users_devices, so it lives here only.
  persist_changes      INTEGER NOT NULL DEFAULT 0 CHECK (persist_changes IN (0, 1)),
  settings             TEXT NOT NULL DEFAULT '{}',
  undeployedsettings   TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE physical_devices (
  product_id                INTEGER NOT NULL PRIMARY KEY,
  name                      TEXT NOT NULL,
  full_name                 TEXT NOT NULL,
  firmware_version          TEXT NOT NULL DEFAULT '',
  fw_incompatible           INTEGER NOT NULL DEFAULT 0,
  fw_update_required        INTEGER NOT NULL DEFAULT 0,
  fw_update_in_progress     INTEGER NOT NULL DEFAULT 0,
  bootloader_product_id     INTEGER NOT NULL DEFAULT 0,
  bootloader_mode           INTEGER NOT NULL DEFAULT 0,
  cached_main_device_pid    INTEGER NOT NULL DEFAULT 0,
  fw_update_repair_required INTEGER NOT NULL DEFAULT 0,
  is_exclusive              INTEGER NOT NULL DEFAULT 0 CHECK (is_exclusive IN (0, 1)),
  cached_type_id            INTEGER NOT NULL DEFAULT 0 CHECK (cached_type_id BETWEEN 0 AND 255)
);

-- Shares no column name with devices or physical_devices: the joins read
-- their columns unqualified.
CREATE TABLE devices_to_physical_devices (
  main_device_product_id     INTEGER NOT NULL,
  physical_device_product_id INTEGER NOT NULL,
  PRIMARY KEY (main_device_product_id, physical_device_product_id)
);

CREATE TABLE child_devices (
  id               INTEGER NOT NULL PRIMARY KEY,
  name             TEXT NOT NULL,
  full_name        TEXT NOT NULL,
  is_default       INTEGER NOT NULL DEFAULT 0,
  offsets          TEXT NOT NULL DEFAULT '',
  is_cmf           INTEGER NOT NULL DEFAULT 0,
  parent_device_id INTEGER NOT NULL
);

CREATE TABLE lighting_templates (
  id           TEXT NOT NULL PRIMARY KEY,
  englishLabel TEXT NOT NULL DEFAULT '',
  localeSubkey TEXT NOT NULL DEFAULT '',
  settings     TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE lighting_templates_per_device (
  device_id   INTEGER NOT NULL,
  template_id TEXT NOT NULL,
  PRIMARY KEY (device_id, template_id)
);

-- A link is identified by (user_id, device_id). The defaults matter: links
-- inserted with only user_id, device_id and hidden are read back whole.
CREATE TABLE users_devices (
  user_id               INTEGER NOT NULL,
  device_id             INTEGER NOT NULL,
  hidden                INTEGER NOT NULL DEFAULT 0 CHECK (hidden IN (0, 1)),
  optimized_for         INTEGER NOT NULL DEFAULT 0,
  first_plugin          INTEGER NOT NULL DEFAULT 1 CHECK (first_plugin IN (0, 1)),
  cloud_last_updated_at TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (user_id, device_id)
);
