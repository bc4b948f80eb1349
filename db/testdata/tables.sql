-- Tables of the key-value stores, the supported locales, the colour
-- sequences, the feature splash screens, and the user commands and
-- bindings of the start-up clean-up, as the tests use them. The database
-- the service ships is built from db/default; a test checks that these
-- tables have the same columns there.

CREATE TABLE application_metadata (
  key   TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);

CREATE TABLE application_settings (
  key   TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);

CREATE TABLE supported_locales (
  iso      TEXT NOT NULL PRIMARY KEY,
  language TEXT NOT NULL
);

CREATE TABLE color_sequences (
  sequence_id          INTEGER NOT NULL PRIMARY KEY,
  background_image     TEXT NOT NULL DEFAULT '',
  data                 TEXT NOT NULL DEFAULT '',
  custom_gradient_data TEXT NOT NULL DEFAULT '',
  type                 TEXT NOT NULL CHECK (type IN ('color_sequence', 'breathe_sequence'))
);

CREATE TABLE feature_splash_info (
  feature TEXT NOT NULL PRIMARY KEY,
  shown   INTEGER NOT NULL DEFAULT 0,
  version TEXT NOT NULL DEFAULT ''
);

CREATE TABLE zel_commands (
  id                    TEXT NOT NULL PRIMARY KEY,
  user_id               INTEGER NOT NULL DEFAULT 0,
  command_type          TEXT NOT NULL,
  display_name          TEXT NOT NULL DEFAULT '',
  path                  TEXT NOT NULL DEFAULT '',
  params                TEXT NOT NULL DEFAULT '',
  linked_application_id TEXT NOT NULL DEFAULT ''
);

CREATE TABLE bindings (
  id                     INTEGER NOT NULL PRIMARY KEY,
  config_id              TEXT NOT NULL DEFAULT '',
  trigger                TEXT NOT NULL DEFAULT '',
  type                   TEXT NOT NULL DEFAULT '',
  macro_id               TEXT,
  zel_command_id         TEXT,
  transparent_macro_data TEXT NOT NULL DEFAULT '',
  playback_options_data  TEXT NOT NULL DEFAULT '',
  os_macro_type          TEXT NOT NULL DEFAULT '',
  is_passthrough         INTEGER NOT NULL DEFAULT 0
);

-- A table for the statement functions' own tests: a NOT NULL and a UNIQUE
-- constraint, a text id for InsertUID, and columns of every kind.
CREATE TABLE kinds (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  name    TEXT NOT NULL UNIQUE,
  number  INTEGER,
  real    REAL,
  flag    INTEGER,
  payload BLOB
);

CREATE TABLE named (
  id   TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT ''
);
