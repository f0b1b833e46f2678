-- Rewards to spend points on, what people spent, and the completions that
-- wait for an admin's approval. Times are UTC ISO-8601 with milliseconds
-- ("2026-12-21T08:00:00.000Z") from the server's clock, so they compare as
-- text in time order.

-- The catalogue. stock: how many are left, NULL for no end; limit_count and
-- limit_period: at most that many per person per 'week' or 'month' (both
-- NULL for no limit); needs_approval and retired: 0 or 1.
CREATE TABLE rewards (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  cost INTEGER NOT NULL,
  stock INTEGER,
  limit_count INTEGER,
  limit_period TEXT,
  needs_approval INTEGER NOT NULL DEFAULT 0,
  retired INTEGER NOT NULL DEFAULT 0
);

-- One line per redemption, with the reward's name and cost as they were.
-- state: 'pending' (waits for an admin; its points are held), 'spent' (no
-- approval needed), 'approved', 'declined', 'undone'. Pending, spent and
-- approved count against the balance, the stock and the limits.
CREATE TABLE redemptions (
  id INTEGER PRIMARY KEY,
  uid INTEGER NOT NULL,
  reward_id INTEGER NOT NULL,
  reward_name TEXT NOT NULL,
  cost INTEGER NOT NULL,
  time TEXT NOT NULL,
  state TEXT NOT NULL,
  decided_by INTEGER,
  decided_time TEXT,
  reason TEXT NOT NULL DEFAULT ''
);
CREATE INDEX redemptions_by_user ON redemptions (uid, reward_id, time);
CREATE INDEX redemptions_by_state ON redemptions (state, id);

-- The activities whose completions by members wait for an admin's approval.
CREATE TABLE activity_approvals (
  activity_id INTEGER PRIMARY KEY
);

-- A member's completion of such an activity, waiting or decided. points:
-- the activity's points when it was claimed. state: 'pending', 'approved'
-- (its history row has the claim's uid, activity, time and points),
-- 'declined'.
CREATE TABLE claims (
  id INTEGER PRIMARY KEY,
  uid INTEGER NOT NULL,
  activity_id INTEGER NOT NULL,
  points INTEGER NOT NULL,
  time TEXT NOT NULL,
  state TEXT NOT NULL,
  decided_by INTEGER,
  decided_time TEXT,
  reason TEXT NOT NULL DEFAULT ''
);
CREATE INDEX claims_by_state ON claims (state, id);
