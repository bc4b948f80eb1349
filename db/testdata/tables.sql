-- Tables of the key-value stores, the supported locales, the colour
-- sequences and the feature splash screens, as the tests use them. The database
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
