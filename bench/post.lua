-- POST /completeTask with one completion, counting every reply that is not 200.
-- The session cookie, when the service needs one, comes from wrk's -H option.
wrk.method = "POST"
wrk.body = string.format('{"uid": %s, "tid": 2, "time": "2024-05-01T18:30:00Z", "pointsGained": 5}',
  os.getenv("TALLY_BENCH_UID") or "1")
wrk.headers["Content-Type"] = "application/json"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  not200 = 0
end

function response(status, headers, body)
  if status ~= 200 then
    not200 = not200 + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("not200")
  end
  io.write(string.format("NOT200 %d\n", total))
end
