-- The default user, current from the first start.
INSERT INTO users (name, username, avatar, email, encrypted_password, salt, current) VALUES
  ('Default User', 'default', 'default_user.png', '', '', '', 1);
