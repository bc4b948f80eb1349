-- Built-in games whose state integration this service writes (reserved,
-- with their internal events), and a demo game with a fancy event, presets
-- and a template for the simulated keyboard (product 0x1038F002).

INSERT INTO game_integration_games (id, game_name, game_display_name, enabled, icon_color_id,
                                    deinitialize_timer_length, user_visible, zel3_reserved) VALUES
  ('5a0c1d3e-7f24-4b8a-9c61-2e3f4a5b6c01', 'CSGO', 'Counter-Strike: Global Offensive', 1, 2, 15000, 1, 1),
  ('5a0c1d3e-7f24-4b8a-9c61-2e3f4a5b6c02', 'DOTA2', 'Dota 2', 1, 3, 15000, 1, 1),
  ('5a0c1d3e-7f24-4b8a-9c61-2e3f4a5b6c03', 'ZEL_DEMO', 'Demo Game', 1, 5, 15000, 1, 0);

INSERT INTO game_integration_registered_events (id, game_id, event, zel3_reserved, user_visible, min_value,
                                                max_value, icon_id, event_name_localization_key, is_fancy) VALUES
  ('7b1d2e4f-8a35-4c9b-8d72-3f4a5b6c7d01', '5a0c1d3e-7f24-4b8a-9c61-2e3f4a5b6c01', 'STATE-UPDATE', 1, 0, 0, 100, 0, '', 0),
  ('7b1d2e4f-8a35-4c9b-8d72-3f4a5b6c7d02', '5a0c1d3e-7f24-4b8a-9c61-2e3f4a5b6c01', 'HEARTBEAT', 1, 0, 0, 100, 0, '', 0),
  ('7b1d2e4f-8a35-4c9b-8d72-3f4a5b6c7d03', '5a0c1d3e-7f24-4b8a-9c61-2e3f4a5b6c02', 'STATE-UPDATE', 1, 0, 0, 100, 0, '', 0),
  ('7b1d2e4f-8a35-4c9b-8d72-3f4a5b6c7d04', '5a0c1d3e-7f24-4b8a-9c61-2e3f4a5b6c02', 'HEARTBEAT', 1, 0, 0, 100, 0, '', 0),
  ('7b1d2e4f-8a35-4c9b-8d72-3f4a5b6c7d05', '5a0c1d3e-7f24-4b8a-9c61-2e3f4a5b6c03', 'HEALTH', 0, 1, 0, 100, 3,
   'gameEvents.demo.health', 1),
  ('7b1d2e4f-8a35-4c9b-8d72-3f4a5b6c7d06', '5a0c1d3e-7f24-4b8a-9c61-2e3f4a5b6c03', 'AMMO', 0, 1, 0, 30, 4,
   'gameEvents.demo.ammo', 0);

INSERT INTO game_integration_presets (id, preset) VALUES
  (1, '{"mode":"percent","color":{"gradient":{"zero":{"red":255,"green":0,"blue":0},"hundred":{"red":0,"green":255,"blue":0}}}}'),
  (2, '{"mode":"color","color":{"red":255,"green":255,"blue":255}}');

INSERT INTO game_integration_preset_bindings (event_id, preset_id) VALUES
  ('7b1d2e4f-8a35-4c9b-8d72-3f4a5b6c7d05', 1),
  ('7b1d2e4f-8a35-4c9b-8d72-3f4a5b6c7d05', 2);

INSERT INTO game_integration_templates (id, game_id, label, event_names) VALUES
  (1, '5a0c1d3e-7f24-4b8a-9c61-2e3f4a5b6c03', 'Health bar on the function keys',
   '[{"event":"HEALTH","handler":{"mode":"percent","device-type":"keyboard","zone":"function-keys"}}]');

INSERT INTO game_integration_templates_per_device (product_id, template_id) VALUES
  (272166914, 1);
