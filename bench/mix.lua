-- Nine GET /getTasks for every POST /completeTask. Replies are told apart by
-- their bodies, so that reads and writes are counted on their own.
local body = string.format('{"uid": %s, "tid": 2, "time": "2024-05-01T18:30:00Z", "pointsGained": 5}',
  os.getenv("TALLY_BENCH_UID") or "1")

-- A copy of the headers given with -H (the session cookie), so that both
-- requests carry them and neither changes the other's.
local function headers(extra)
  local h = {}
  for name, value in pairs(wrk.headers) do
    h[name] = value
  end
  for name, value in pairs(extra) do
    h[name] = value
  end
  return h
end

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  read = wrk.format("GET", "/getTasks", headers({}))
  write = wrk.format("POST", "/completeTask", headers({["Content-Type"] = "application/json"}), body)
  sent = 0
  reads = 0
  writes = 0
  not200 = 0
end

function request()
  sent = sent + 1
  if sent % 10 == 0 then
    return write
  end
  return read
end

function response(status, headers, body)
  if status ~= 200 then
    not200 = not200 + 1
  elseif string.find(body, '"tasks"', 1, true) then
    reads = reads + 1
  else
    writes = writes + 1
  end
end

function done(summary, latency, requests)
  local r, w, n = 0, 0, 0
  for _, thread in ipairs(threads) do
    r = r + thread:get("reads")
    w = w + thread:get("writes")
    n = n + thread:get("not200")
  end
  local seconds = summary.duration / 1e6
  io.write(string.format("READS_PER_S %.1f\nWRITES_PER_S %.1f\nNOT200 %d\n", r / seconds, w / seconds, n))
end
