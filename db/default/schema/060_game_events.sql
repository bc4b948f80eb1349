-- The game-event interface: known games, the events they registered, the
-- handler bindings of events, handler templates per product, handler
-- presets per event, and per-device nameplates. Built-in games and events
-- are marked zel3_reserved and are never removed.
--
-- The unique indexes make a name registered from two tasks at once one row.

CREATE TABLE game_integration_games (
  id                        TEXT NOT NULL PRIMARY KEY,
  game_name                 TEXT NOT NULL,
  game_display_name         TEXT NOT NULL DEFAULT '',
  enabled                   INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  icon_color_id             INTEGER NOT NULL DEFAULT 0,
  deinitialize_timer_length INTEGER NOT NULL DEFAULT 15000,
  user_visible              INTEGER NOT NULL DEFAULT 1 CHECK (user_visible IN (0, 1)),
  zel3_reserved             INTEGER NOT NULL DEFAULT 0 CHECK (zel3_reserved IN (0, 1))
);

CREATE UNIQUE INDEX game_integration_games_name ON game_integration_games (game_name);

CREATE TABLE game_integration_registered_events (
  id                          TEXT NOT NULL PRIMARY KEY,
  game_id                     TEXT NOT NULL,
  event                       TEXT NOT NULL,
  zel3_reserved               INTEGER NOT NULL DEFAULT 0 CHECK (zel3_reserved IN (0, 1)),
  user_visible                INTEGER NOT NULL DEFAULT 1 CHECK (user_visible IN (0, 1)),
  min_value                   INTEGER NOT NULL DEFAULT 0,
  max_value                   INTEGER NOT NULL DEFAULT 100,
  icon_id                     INTEGER NOT NULL DEFAULT 0,
  event_name_localization_key TEXT NOT NULL DEFAULT '',
  is_fancy                    INTEGER NOT NULL DEFAULT 0
);

CREATE UNIQUE INDEX game_integration_registered_events_game_event
  ON game_integration_registered_events (game_id, event);

CREATE TABLE game_integration_event_bindings (
  id                  INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  registered_event_id TEXT NOT NULL,
  level               TEXT NOT NULL,
  json                TEXT NOT NULL DEFAULT '',
  user_id             INTEGER NOT NULL DEFAULT 0,
  product_id          INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX game_integration_event_bindings_event ON game_integration_event_bindings (registered_event_id, level);

-- A product is offered the templates its rows name.
CREATE TABLE game_integration_templates (
  id          INTEGER NOT NULL PRIMARY KEY,
  game_id     TEXT NOT NULL,
  label       TEXT NOT NULL DEFAULT '',
  event_names TEXT NOT NULL DEFAULT '[]'
);

CREATE TABLE game_integration_templates_per_device (
  product_id  INTEGER NOT NULL,
  template_id INTEGER NOT NULL,
  PRIMARY KEY (product_id, template_id)
);

CREATE TABLE game_integration_presets (
  id     INTEGER NOT NULL PRIMARY KEY,
  preset TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE game_integration_preset_bindings (
  event_id  TEXT NOT NULL,
  preset_id INTEGER NOT NULL
);

CREATE TABLE game_integration_screen_backgrounds (
  id         INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  product_id INTEGER NOT NULL,
  game_id    TEXT NOT NULL,
  zone_name  TEXT NOT NULL,
  data       TEXT NOT NULL DEFAULT '{}'
);

CREATE INDEX game_integration_screen_backgrounds_device
  ON game_integration_screen_backgrounds (product_id, game_id, zone_name);
