-- A small catalogue of our own: the simulated devices of the tests and of
-- scripts/run. Product ids are combined, (0x1038 << 16) | USB product id, as
-- the device runtime reports a connected unit; the USB product ids
-- (0xF001.., bootloaders 0xF101..) are in a block no real product uses here.

INSERT INTO devices (id, product_id, name, full_name, type, model_type_id, hidden, about_page_disabled,
                     settings, undeployedsettings) VALUES
  (1, 272166913, 'sim_mouse', 'Simulated Mouse', 1, 1, 0, 0, '{}', '{}'),
  (2, 272166914, 'sim_keyboard', 'Simulated Keyboard', 2, 2, 0, 0, '{}', '{}'),
  (3, 272166915, 'sim_headset', 'Simulated Headset', 3, 3, 0, 0, '{}', '{}');

INSERT INTO physical_devices (product_id, name, full_name, firmware_version, bootloader_product_id) VALUES
  (272166913, 'sim_mouse', 'Simulated Mouse', '1.0.0', 272167169),
  (272166914, 'sim_keyboard', 'Simulated Keyboard', '1.0.0', 272167170),
  (272166915, 'sim_headset', 'Simulated Headset', '1.0.0', 0),
  (272166916, 'sim_headset_dongle', 'Simulated Headset Dongle', '1.0.0', 0);

INSERT INTO devices_to_physical_devices (main_device_product_id, physical_device_product_id) VALUES
  (272166913, 272166913),
  (272166914, 272166914),
  (272166915, 272166915),
  (272166915, 272166916);

INSERT INTO child_devices (id, name, full_name, is_default, offsets, is_cmf, parent_device_id) VALUES
  (1, 'sim_keyboard_full', 'Simulated Keyboard', 1, '', 0, 2),
  (2, 'sim_keyboard_tkl', 'Simulated Keyboard TKL', 0, '', 0, 2);

INSERT INTO lighting_templates (id, englishLabel, localeSubkey, settings) VALUES
  ('solid_white', 'Solid White', 'solidWhite', '{"color":"#FFFFFF"}');

INSERT INTO lighting_templates_per_device (device_id, template_id) VALUES
  (1, 'solid_white'),
  (2, 'solid_white');
