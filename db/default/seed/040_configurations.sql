-- Factory configurations of the simulated mouse (model 1): one immutable
-- configuration, two initial ones (templates 1 and 12), and factory
-- bindings, one of them running a command that deploys configurations by
-- placeholder until a user's own configurations exist. The simulated
-- keyboard (model 2) has one immutable and one initial configuration: every
-- key white. Each settings text is one its device's description accepts
-- (packaging/install/deviceSpecifications).

INSERT INTO immutable_configurations (id, device_id, name, settings, undeployedSettings,
                                      config_page_modal_localization_key, uid) VALUES
  (1, 1, 'Factory Default', '{"cpi":{"stages":[800,1600]}}', '{}', 'configuration.modal.factory',
   '8f0e2c4a-3b6d-4e1f-9a7c-5d2b1e0f6a31'),
  (2, 2, 'Factory Default', '{"brightness":{"level":80},"keys":{"colors":[16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215]},"macro-keys":{"macros":[0,0,0,0,0,0]}}', '{}',
   'configuration.modal.factory', '2b7d9e41-6c0a-4f58-8e3b-1a9c7d5e2f60');

INSERT INTO initial_configurations (id, device_id, name, settings, undeployedSettings,
                                    config_page_modal_localization_key, added_later_and_unprocessed) VALUES
  (1, 1, 'Gaming', '{"cpi":{"stages":[1600,3200]}}', '{}', '', 0),
  (12, 1, 'Office', '{"cpi":{"stages":[800]}}', '{}', '', 0),
  (2, 2, 'Typing', '{"brightness":{"level":60},"keys":{"colors":[16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215,16777215]},"macro-keys":{"macros":[0,0,0,0,0,0]}}', '{}', '', 0);

INSERT INTO initial_zel_commands (id, command_type, display_name, path, params) VALUES
  (1, 'deploy_configs', 'Cycle configurations', '',
   '{"configIds":["#INITIALCONFIG_1","#INITIALCONFIG_12","#DEFAULTCONFIG_DEVICE_1"]}');

INSERT INTO initial_bindings (id, trigger_data, type, initial_zel_command_id, transparent_macro_data,
                              playback_options_data, is_passthrough, default_config_device_id,
                              immutable_config_id, initial_config_id, add_to_new_configs) VALUES
  (1, '{"hidCode":4,"page":1,"type":0,"direction":1}', 'zel_command', 1, '',
   '{ "type": 0, "num_repeat": 1, "repeat_delay": 15}', 0, 1, 0, 0, 1),
  (2, '{"hidCode":5,"page":1,"type":0,"direction":1}', 'transparent_macro', 0, '{"hidCode":30,"page":1,"type":2}',
   '{ "type": 0, "num_repeat": 1, "repeat_delay": 15}', 0, 0, 1, 0, 0),
  (3, '{"hidCode":4,"page":1,"type":0,"direction":1}', 'zel_command', 1, '',
   '{ "type": 0, "num_repeat": 1, "repeat_delay": 15}', 0, 0, 0, 1, 0),
  (4, '{"hidCode":5,"page":1,"type":0,"direction":1}', 'transparent_macro', 0, '{"hidCode":31,"page":1,"type":2}',
   '{ "type": 0, "num_repeat": 1, "repeat_delay": 15}', 1, 0, 0, 12, 0);
