-- Configurations of device models, per user. Every user's copy of one
-- immutable factory configuration has the template's uid as its id, so a
-- configuration is identified by (id, user_id).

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
