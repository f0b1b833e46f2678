-- The tables of a Tally database. The service reads every table with
-- "SELECT *", so each must keep exactly these columns in this order.

CREATE TABLE activities (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  points INTEGER NOT NULL
);

-- No key column of its own: a completion is a plain ledger line.
CREATE TABLE history (
  uid INTEGER NOT NULL,
  taskid INTEGER NOT NULL,
  time TEXT NOT NULL,
  pointsGained INTEGER NOT NULL
);

CREATE TABLE users (
  name TEXT NOT NULL UNIQUE,
  password TEXT NOT NULL,
  uid INTEGER PRIMARY KEY,
  role TEXT NOT NULL
);
