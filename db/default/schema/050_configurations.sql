-- Configurations, bindings, macros, user commands and applications, with
-- the factory tables a user's first configurations are made from.
--
-- Every column a store reads is scanned into a plain value, so none may be
-- NULL; the stores write every column they name, the defaults cover the
-- rest.
--
-- Every user's copy of one immutable factory configuration has the
-- template's uid as its id, so a configuration is identified by
-- (id, user_id), and the rows that hang off a configuration (bindings,
-- application associations) carry their owner too.

CREATE TABLE configurations (
  id                                 TEXT NOT NULL,
  device_id                          INTEGER NOT NULL,
  user_id                            INTEGER NOT NULL,
  name                               TEXT NOT NULL DEFAULT '',
  active                             INTEGER NOT NULL DEFAULT 0,
  settings                           TEXT NOT NULL DEFAULT '{}',
  undeployedSettings                 TEXT NOT NULL DEFAULT '{}',
  last_deployed                      INTEGER NOT NULL DEFAULT 0,
  mutable                            INTEGER NOT NULL DEFAULT 1,
  cloud_last_updated_at              TEXT NOT NULL DEFAULT '',
  is_deleted                         INTEGER NOT NULL DEFAULT 0,
  on_deploy_zel_command_id           TEXT NOT NULL DEFAULT '',
  config_page_modal_localization_key TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (id, user_id)
);

CREATE INDEX configurations_user_device ON configurations (user_id, device_id);

CREATE TABLE immutable_configurations (
  id                                 INTEGER NOT NULL PRIMARY KEY,
  device_id                          INTEGER NOT NULL,
  name                               TEXT NOT NULL DEFAULT '',
  settings                           TEXT NOT NULL DEFAULT '{}',
  undeployedSettings                 TEXT NOT NULL DEFAULT '{}',
  config_page_modal_localization_key TEXT NOT NULL DEFAULT '',
  uid                                TEXT NOT NULL UNIQUE
);

CREATE TABLE initial_configurations (
  id                                 INTEGER NOT NULL PRIMARY KEY,
  device_id                          INTEGER NOT NULL,
  name                               TEXT NOT NULL DEFAULT '',
  settings                           TEXT NOT NULL DEFAULT '{}',
  undeployedSettings                 TEXT NOT NULL DEFAULT '{}',
  config_page_modal_localization_key TEXT NOT NULL DEFAULT '',
  added_later_and_unprocessed        INTEGER NOT NULL DEFAULT 0 CHECK (added_later_and_unprocessed IN (0, 1))
);

-- Row ids are never reused: a replaced binding's id names nothing.
CREATE TABLE bindings (
  id                     INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  config_id              TEXT NOT NULL DEFAULT '',
  user_id                INTEGER NOT NULL DEFAULT 0,
  trigger_data           TEXT NOT NULL DEFAULT '',
  type                   TEXT NOT NULL DEFAULT '',
  macro_id               TEXT NOT NULL DEFAULT '',
  zel_command_id         TEXT NOT NULL DEFAULT '',
  transparent_macro_data TEXT NOT NULL DEFAULT '',
  playback_options_data  TEXT NOT NULL DEFAULT '',
  os_macro_type          TEXT NOT NULL DEFAULT '',
  is_passthrough         INTEGER NOT NULL DEFAULT 0 CHECK (is_passthrough IN (0, 1))
);

CREATE INDEX bindings_config ON bindings (config_id, user_id);
CREATE INDEX bindings_macro ON bindings (macro_id);
CREATE INDEX bindings_zel_command ON bindings (zel_command_id);

CREATE TABLE initial_bindings (
  id                       INTEGER NOT NULL PRIMARY KEY,
  trigger_data             TEXT NOT NULL DEFAULT '',
  type                     TEXT NOT NULL DEFAULT '',
  initial_zel_command_id   INTEGER NOT NULL DEFAULT 0,
  transparent_macro_data   TEXT NOT NULL DEFAULT '',
  playback_options_data    TEXT NOT NULL DEFAULT '',
  is_passthrough           INTEGER NOT NULL DEFAULT 0 CHECK (is_passthrough IN (0, 1)),
  default_config_device_id INTEGER NOT NULL DEFAULT 0,
  immutable_config_id      INTEGER NOT NULL DEFAULT 0,
  initial_config_id        INTEGER NOT NULL DEFAULT 0,
  add_to_new_configs       INTEGER NOT NULL DEFAULT 0 CHECK (add_to_new_configs IN (0, 1))
);

CREATE TABLE macros (
  id                    TEXT NOT NULL PRIMARY KEY,
  user_id               INTEGER NOT NULL,
  name                  TEXT NOT NULL DEFAULT '',
  events                TEXT NOT NULL DEFAULT '[]',
  recording_options     TEXT NOT NULL DEFAULT '',
  cloud_last_updated_at TEXT NOT NULL DEFAULT '',
  is_deleted            INTEGER NOT NULL DEFAULT 0 CHECK (is_deleted IN (0, 1)),
  is_new                INTEGER NOT NULL DEFAULT 0 CHECK (is_new IN (0, 1))
);

-- local_id is what a device holds in its command bindings and reports back
-- when a bound key fires; AUTOINCREMENT never reuses one, so a device still
-- holding a deleted command's binding cannot fire another command.
CREATE TABLE zel_commands (
  local_id              INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  id                    TEXT NOT NULL UNIQUE,
  user_id               INTEGER NOT NULL DEFAULT 0,
  command_type          TEXT NOT NULL,
  display_name          TEXT NOT NULL DEFAULT '',
  path                  TEXT NOT NULL DEFAULT '',
  params                TEXT NOT NULL DEFAULT '',
  linked_application_id INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX zel_commands_user ON zel_commands (user_id);

CREATE TABLE initial_zel_commands (
  id           INTEGER NOT NULL PRIMARY KEY,
  command_type TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  path         TEXT NOT NULL DEFAULT '',
  params       TEXT NOT NULL DEFAULT ''
);

CREATE TABLE applications (
  id         INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  name       TEXT NOT NULL DEFAULT '',
  path       TEXT NOT NULL DEFAULT '',
  image_path TEXT NOT NULL DEFAULT '',
  user_id    INTEGER NOT NULL,
  last_pid   INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX applications_user ON applications (user_id);

-- At most one association per application and device. Shares no column
-- name with applications but app_id/config_id/device_id/user_id: a join
-- reads the application's columns unqualified.
CREATE TABLE apps_configs (
  app_id    INTEGER NOT NULL,
  config_id TEXT NOT NULL,
  device_id INTEGER NOT NULL,
  user_id   INTEGER NOT NULL DEFAULT 0,
  UNIQUE (app_id, device_id)
);

CREATE INDEX apps_configs_config ON apps_configs (config_id, user_id);
