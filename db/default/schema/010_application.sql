-- Key-value tables of the application, the supported locales, and the
-- read-mostly tables of the front end's screens.

-- Exactly two columns, key then value: rows are read by position.
CREATE TABLE application_metadata (
  key   TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);

CREATE TABLE application_settings (
  key   TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);

-- language is a key of the localisation files that names the language.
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
