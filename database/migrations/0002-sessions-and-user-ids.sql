-- Sign-ins that outlive a restart of the service, and uids that are never
-- handed out twice.
--
-- sessions: one row per live session. The token itself is never stored:
--   digest:   BLAKE2b-256 of the token's 32 bytes, in hexadecimal
--   handle:   a short public name of the session, for listing and ending it
--   uid:      whose session it is
--   started:  the login, in milliseconds since 1970 (UTC)
--   last_use: the last noted use, in the same unit; the service writes it at
--             most once a minute per session, so it may lag that much
--   device:   a short label of the browser that signed in
-- Expiry is the service's own rule (idle and absolute limits from its
-- settings), measured from started and last_use.
CREATE TABLE sessions (
  digest TEXT PRIMARY KEY,
  handle TEXT NOT NULL,
  uid INTEGER NOT NULL,
  started INTEGER NOT NULL,
  last_use INTEGER NOT NULL,
  device TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID;
CREATE INDEX sessions_by_uid ON sessions (uid, last_use);

-- user_ids: one row, the highest uid ever used, by a user or by a line of
-- the history whose user is gone. A new user gets a uid above it.
CREATE TABLE user_ids (
  high INTEGER NOT NULL
);
INSERT INTO user_ids (high)
  SELECT max(coalesce((SELECT max(uid) FROM users), 0), coalesce((SELECT max(uid) FROM history), 0));

-- Whoever adds a user, the mark stays exact: a uid at or below it (which
-- SQLite picks when the highest user was removed) is moved above it.
CREATE TRIGGER users_uid_once AFTER INSERT ON users
BEGIN
  UPDATE users SET uid = (SELECT high FROM user_ids) + 1
    WHERE uid = NEW.uid AND NEW.uid <= (SELECT high FROM user_ids);
  UPDATE user_ids SET high = max(high + (NEW.uid <= high), NEW.uid);
END;
