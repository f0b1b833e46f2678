-- Every route of the service in one mix, for wrk:
--
--   wrk -c 256 -d 60s -s tests/load/mix.lua http://127.0.0.1:PORT -- COOKIE QUIET_FROM PASSWORD
--
-- COOKIE is the Cookie header of a live admin session ("tally_session=...")
-- and PASSWORD that of the user "loader", which the mix logs in as now and
-- then. From QUIET_FROM seconds into the run no more completions and logins
-- are sent: no completion is cut off by the end of the run, so that the 200
-- replies counted here are exactly the rows stored, and no password check
-- (64 MiB each) still runs when the run ends and memory is measured.
--
-- A reply does not say which request it answers, so the status of each
-- route is checked from the server's log; here each reply is checked against
-- the statuses of the whole mix, and the completions are told by their echo.
-- HEAD is left to the caller: wrk would wait for the body that a reply to
-- HEAD announces and never sends.
-- done() prints
--   COMPLETED n      the 200 replies to /completeTask
--   STATUS code n    for each status seen
--   UNEXPECTED n     replies with a status that no route of the mix answers
--   ERRORS connect=n read=n write=n timeout=n

local cookie, quietFrom, password = "", math.huge, ""

-- name, share of every 10000 requests, method, path, body (a session cookie
-- is sent where the body is marked with `session`). The history grows with
-- every completion, so its whole list, whose reply grows with it, is left to
-- a test of its own; here the history is read for one user, which still
-- reads through every row.
local routes = {
  {"getTasks", 1081, "GET", "/getTasks"},
  {"getHistoryOfOne", 1500, "GET", "/getHistory?uid=424242"},
  {"index", 1200, "GET", "/"},
  {"script", 1000, "GET", "/scripts/tally.js"},
  {"styles", 600, "GET", "/scripts/tally.css"},
  {"scriptRange", 400, "GET", "/scripts/tally.js", nil, {["Range"] = "bytes=0-99,200-299"}},
  {"scriptMissing", 200, "GET", "/scripts/none.js"},
  {"completeTask", 300, "POST", "/completeTask",
   '{"uid": 1, "tid": 1, "time": "2026-01-01T00:00:00.000Z", "pointsGained": 5}', "session"},
  {"completeTaskBadBody", 100, "POST", "/completeTask", '{"uid": "one"}', "session"},
  {"completeTaskNoSession", 200, "POST", "/completeTask", '{"uid": 1, "tid": 1}'},
  {"addTask", 1, "POST", "/addTask", '{"name": "Load test", "points": 1}', "session"},
  {"addTaskNoSession", 100, "POST", "/addTask", '{"name": "x", "points": 1}'},
  {"login", 2, "POST", "/login", "PASSWORD"},
  {"loginWrong", 2, "POST", "/login", '{"name": "loader", "password": "wrong"}'},
  {"logout", 200, "POST", "/logout", ""},
  {"redirect", 200, "GET", "/getTasks/"},
  {"fallback", 204, "GET", "/nowhere"},
  {"getSession", 300, "GET", "/getSession", nil, "session"},
  -- The export for the loader, an admin: its users only, as the whole
  -- history grows with every completion (as the history's list above).
  {"exportUsers", 20, "GET", "/export?what=users", nil, "session"},
  -- Undos that store nothing, so that the rows still match the completions:
  -- one of a completion too old to undo, and one of a recent completion that
  -- was never made, which looks for it in a write transaction.
  {"undoStale", 100, "POST", "/undoCompletion", '{"uid": 1, "tid": 1, "time": "2030-01-01T00:00:00.000Z"}',
   "session"},
  {"undoMissing", 100, "POST", "/undoCompletion", "NOW", "session"},
  {"apiDocument", 100, "GET", "/openapi.json"},
  {"apiDocumentKept", 100, "GET", "/openapi.json", nil, {["If-None-Match"] = "*"}},
  -- The page's history: its first page, and a later one by a cursor.
  {"getHistoryPage", 150, "GET", "/getHistory?limit=50"},
  {"getHistoryLaterPage", 50, "GET", "/getHistory?limit=50&before=9223372036854775807.32303330"},
  -- The page's reads of the management routes, and writes that are refused
  -- and so store nothing.
  {"getActivities", 200, "GET", "/getActivities"},
  {"getPeople", 200, "GET", "/getPeople", nil, "session"},
  {"getBonusReasons", 100, "GET", "/getBonusReasons?uid=424242", nil, "session"},
  {"getMySessions", 100, "GET", "/getMySessions", nil, "session"},
  {"getAuditLog", 50, "GET", "/getAuditLog?limit=20", nil, "session"},
  {"giveBonusRefused", 50, "POST", "/giveBonus", '{"uid": 1, "points": 0, "reason": "none"}', "session"},
  {"createTaskNoSession", 50, "POST", "/createTask", '{"name": "x", "points": 1}'},
  -- What monitors poll: the health check (which writes no log line) and a
  -- scrape of the metrics (the load test lets loopback read them).
  {"healthz", 20, "GET", "/healthz"},
  {"metrics", 20, "GET", "/metrics"},
  -- The rewards: the shelf and a balance, which read through the history,
  -- and redemptions that store nothing (no such reward, no session).
  {"getRewards", 150, "GET", "/getRewards", nil, "session"},
  {"getBalance", 150, "GET", "/getBalance", nil, "session"},
  {"redeemMissing", 100, "POST", "/redeemReward", '{"rewardId": 424242}', "session"},
  {"redeemNoSession", 100, "POST", "/redeemReward", '{"rewardId": 1}'},
  -- A member's withdrawal of a claim, refused so that it stores nothing: of
  -- no such claim (looked for in a write transaction), and without a session.
  {"withdrawMissing", 60, "POST", "/withdrawClaim", '{"id": 424242}', "session"},
  {"withdrawNoSession", 40, "POST", "/withdrawClaim", '{"id": 1}'},
  -- The page's chart: a week's series, and all time's, which reads every row.
  {"getSeriesWeek", 90, "GET", "/getSeries?most=100&from=2026-12-14", nil, "session"},
  {"getSeriesAll", 10, "GET", "/getSeries?most=100", nil, "session"},
  -- The lists that grow with use, a page at a time as the page asks for
  -- them: the latest spending, what waits for an admin, a later page by a
  -- cursor, the open suggestions and the reasons of a page of the history.
  {"getRedemptionsPage", 60, "GET", "/getRedemptions?limit=12", nil, "session"},
  {"getRedemptionsWaiting", 40, "GET", "/getRedemptions?state=pending&limit=50", nil, "session"},
  {"getClaimsWaiting", 40, "GET", "/getClaims?state=pending&limit=50&before=9223372036854775807.", nil, "session"},
  {"getSuggestionsPage", 20, "GET", "/getSuggestions?limit=50", nil, "session"},
  {"getBonusReasonsPage", 40, "GET", "/getBonusReasons?limit=50&from=2026-12-14", nil, "session"},
  -- The household's calendar as the page reads it, the periods of now, and
  -- a change refused for its zone, so that it stores nothing.
  {"getHousehold", 40, "GET", "/getHousehold", nil, "session"},
  {"getPeriods", 40, "GET", "/getPeriods", nil, "session"},
  {"updateHouseholdRefused", 20, "POST", "/updateHousehold", '{"timeZone": "Europe/Berln", "weekStart": "monday"}',
   "session"},
}
local completeTask = 8  -- its index above
local quiet = {[8] = true, [13] = true, [14] = true}  -- completeTask, login, loginWrong
local undoMissing = 19  -- its index above, built anew with the time of each request
local answers = {[200] = true, [204] = true, [206] = true, [301] = true, [304] = true, [400] = true, [401] = true,
                 [404] = true, [422] = true, [429] = true}

local requests, schedule = {}, {}
local started, sent = 0, 0
completed, unexpected, statuses = 0, 0, {}

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local function build(route)
  local method, path, body, extra = route[3], route[4], route[5], route[6]
  local headers = {}
  if type(extra) == "table" then
    for name, value in pairs(extra) do headers[name] = value end
  end
  if body ~= nil then headers["Content-Type"] = "application/json" end
  if extra == "session" then headers["Cookie"] = cookie end
  if body == "PASSWORD" then body = '{"name": "loader", "password": "' .. password .. '"}' end
  if body == "NOW" then
    body = '{"uid": 1, "tid": 424242, "time": "' .. os.date("!%Y-%m-%dT%H:%M:%S.000Z") .. '"}'
  end
  return wrk.format(method, path, headers, body)
end

function init(args)
  cookie = args[1] or ""
  quietFrom = tonumber(args[2] or "") or math.huge
  password = args[3] or ""
  for index, route in ipairs(routes) do
    requests[index] = build(route)
    -- Spread each route's share evenly over the cycle of 10000.
    for k = 1, route[2] do
      table.insert(schedule, {position = (k - 0.5) / route[2], route = index})
    end
  end
  table.sort(schedule, function(a, b) return a.position < b.position end)
  started = os.time()
end

function request()
  sent = sent + 1
  local index = schedule[(sent - 1) % #schedule + 1].route
  if quiet[index] and os.time() - started >= quietFrom then index = 1 end
  if index == undoMissing then return build(routes[index]) end
  return requests[index]
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  if not answers[status] then unexpected = unexpected + 1 end
  -- Only a completion's echo holds "pointsGained" without being a list.
  if status == 200 and body:find('"pointsGained"', 1, true) and not body:find('"history"', 1, true) then
    completed = completed + 1
  end
end

function done(summary, latency, requestsDone)
  local total = {completed = 0, unexpected = 0, statuses = {}}
  for _, thread in ipairs(threads) do
    total.completed = total.completed + thread:get("completed")
    total.unexpected = total.unexpected + thread:get("unexpected")
    for status, count in pairs(thread:get("statuses")) do
      total.statuses[status] = (total.statuses[status] or 0) + count
    end
  end
  io.write(string.format("COMPLETED %d\n", total.completed))
  local codes = {}
  for status in pairs(total.statuses) do table.insert(codes, status) end
  table.sort(codes)
  for _, status in ipairs(codes) do io.write(string.format("STATUS %d %d\n", status, total.statuses[status])) end
  io.write(string.format("UNEXPECTED %d\n", total.unexpected))
  local e = summary.errors
  io.write(string.format("ERRORS connect=%d read=%d write=%d timeout=%d\n", e.connect, e.read, e.write, e.timeout))
end
