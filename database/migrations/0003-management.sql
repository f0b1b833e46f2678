-- What an admin manages from the page, beside the three first tables, which
-- keep their columns. A row missing here means the plain case: an activity
-- offered in id order, a person who may sign in.

-- An activity's place in the list the page offers, and whether it is
-- retired (kept for the history, no longer offered for "Done").
--   position: smaller first; NULL after every placed one, by id
CREATE TABLE activity_settings (
  activity_id INTEGER PRIMARY KEY,
  retired INTEGER NOT NULL DEFAULT 0 CHECK (retired IN (0, 1)),
  position INTEGER
);

-- A person who may no longer sign in; their history and points stay.
CREATE TABLE person_settings (
  uid INTEGER PRIMARY KEY,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1))
);

-- Why a bonus or penalty was given, and by whom. The points themselves are
-- a history row (taskid 0) with exactly this uid and time.
CREATE TABLE bonus_reasons (
  uid INTEGER NOT NULL,
  time TEXT NOT NULL,
  reason TEXT NOT NULL,
  giver INTEGER NOT NULL,
  PRIMARY KEY (uid, time)
);

-- Activities members proposed, waiting for an admin.
--   state: 'open', then 'accepted' (activity_id set) or 'declined'
CREATE TABLE activity_suggestions (
  id INTEGER PRIMARY KEY,
  time TEXT NOT NULL,
  uid INTEGER NOT NULL,
  name TEXT NOT NULL,
  points INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'accepted', 'declined')),
  activity_id INTEGER
);
CREATE INDEX activity_suggestions_by_state ON activity_suggestions (state, id);

-- One-time links that let a person choose their own password. Only a
-- digest of the link's token is kept; a link is good once, until expires.
CREATE TABLE sign_in_links (
  digest TEXT PRIMARY KEY,
  uid INTEGER NOT NULL,
  created TEXT NOT NULL,
  expires TEXT NOT NULL,
  used TEXT
);
CREATE INDEX sign_in_links_by_uid ON sign_in_links (uid);
