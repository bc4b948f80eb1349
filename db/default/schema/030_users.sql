-- Local users, account tokens and the cloud bookkeeping, all keyed by the
-- id of a users row.

CREATE TABLE users (
  id                 INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  name               TEXT NOT NULL DEFAULT '',
  username           TEXT NOT NULL DEFAULT '',
  avatar             TEXT NOT NULL DEFAULT '',
  email              TEXT NOT NULL DEFAULT '',
  encrypted_password TEXT NOT NULL DEFAULT '',
  salt               TEXT NOT NULL DEFAULT '',
  current            INTEGER NOT NULL DEFAULT 0 CHECK (current IN (0, 1))
);

CREATE TABLE central_auth_tokens (
  access_token  TEXT NOT NULL,
  refresh_token TEXT NOT NULL,
  expires_in    INTEGER NOT NULL DEFAULT 0,
  user_id       INTEGER NOT NULL
);

CREATE TABLE cloud_settings (
  key     TEXT NOT NULL,
  value   TEXT NOT NULL DEFAULT '',
  user_id INTEGER NOT NULL
);

CREATE TABLE cloud_sync_info (
  user_id               INTEGER NOT NULL PRIMARY KEY,
  last_sync_at          TEXT NOT NULL DEFAULT '',
  last_sync_error_msg   TEXT NOT NULL DEFAULT '',
  last_sync_error_at    TEXT NOT NULL DEFAULT '',
  full_sync             INTEGER NOT NULL DEFAULT 0,
  cloud_last_updated_at TEXT NOT NULL DEFAULT ''
);
