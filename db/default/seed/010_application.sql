-- The application's pre-filled metadata, the locales on offer, and the
-- sequences and feature screens of the front end.

INSERT INTO application_metadata (key, value) VALUES
  ('SCHEMA_VERSION_MAJOR', '1'),
  ('SCHEMA_VERSION_MINOR', '0');

INSERT INTO supported_locales (iso, language) VALUES
  ('en_US', 'nativeLanguage.language.en_US'),
  ('de', 'nativeLanguage.language.de'),
  ('fr', 'nativeLanguage.language.fr'),
  ('es', 'nativeLanguage.language.es'),
  ('it', 'nativeLanguage.language.it'),
  ('pt_br', 'nativeLanguage.language.pt_br'),
  ('ru_RU', 'nativeLanguage.language.ru_RU'),
  ('ja', 'nativeLanguage.language.ja'),
  ('ko', 'nativeLanguage.language.ko'),
  ('zh_hans', 'nativeLanguage.language.zh_hans'),
  ('zh_hant', 'nativeLanguage.language.zh_hant');

INSERT INTO color_sequences (sequence_id, background_image, data, custom_gradient_data, type) VALUES
  (1, 'sequence_spectrum.png',
   '{"gradient":[{"color":"#FF0000","offset":0},{"color":"#00FF00","offset":33},{"color":"#0000FF","offset":66},{"color":"#FF0000","offset":100}],"period":5000}',
   '', 'color_sequence'),
  (2, 'sequence_fire.png',
   '{"gradient":[{"color":"#FF3300","offset":0},{"color":"#FFCC00","offset":50},{"color":"#FF3300","offset":100}],"period":2000}',
   '', 'color_sequence'),
  (3, 'sequence_breathe_white.png',
   '{"gradient":[{"color":"#000000","offset":0},{"color":"#FFFFFF","offset":50},{"color":"#000000","offset":100}],"period":4000}',
   '', 'breathe_sequence'),
  (4, 'sequence_custom.png', '{"gradient":[],"period":3000}',
   '{"stops":[{"color":"#00FFFF","offset":0},{"color":"#FF00FF","offset":100}]}', 'color_sequence');

INSERT INTO feature_splash_info (feature, shown, version) VALUES
  ('cloud_profiles', 0, ''),
  ('game_events', 0, '');
