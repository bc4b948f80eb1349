-- User commands and key bindings: the columns the start-up clean-up and the
-- command stores rely on. The configuration stores extend these tables.

CREATE TABLE zel_commands (
  id                    TEXT NOT NULL PRIMARY KEY,
  user_id               INTEGER NOT NULL DEFAULT 0,
  command_type          TEXT NOT NULL,
  display_name          TEXT NOT NULL DEFAULT '',
  path                  TEXT NOT NULL DEFAULT '',
  params                TEXT NOT NULL DEFAULT '',
  linked_application_id TEXT NOT NULL DEFAULT ''
);

-- zel_command_id is NULL when the binding runs no user command.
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
