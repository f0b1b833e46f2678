-- The household's settings: at most one row (id 1). time_zone: the IANA
-- name of the zone whose days, weeks and months the household counts in
-- ("Europe/Berlin"); week_start: the first day of its week, 'monday' to
-- 'sunday'. Each is NULL until an admin sets it, and a missing row is every
-- setting unset: the zone is then the machine's, and the week starts on
-- Monday. Times stay UTC instants everywhere else.
CREATE TABLE household_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  time_zone TEXT,
  week_start TEXT
);
