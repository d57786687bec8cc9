-- wrk script: each request POSTs {"sha256":"<64 hex>"} with a checksum no
-- other request of any run has sent, and counts the answers that are not 200.
--
--   wrk ... -s post-distinct.lua URL -- TAG [close|keep] [QUOTA THREADS]
--
-- TAG:   8 hex digits, different for every wrk run (bench-collect.sh draws them).
-- close: send "Connection: close", so each request gets a new connection
--        (and a new TLS handshake on https://), as tq-submit's runs do.
-- QUOTA THREADS: when given, the THREADS threads together send exactly QUOTA
--        POSTs; then each thread stops once all its POSTs are answered. Its
--        other connections meanwhile send GET /bench-quota-reached (a 404 that
--        adds nothing and is not counted).
--
-- The checksum is TAG (8) .. thread number (8 digits) .. counter (48 digits).
-- done() prints one line starting with "BENCH" for the calling script.

local threads = {}
local nextId = 0

function setup(thread)
  thread:set("tid", nextId)
  nextId = nextId + 1
  threads[#threads + 1] = thread
end

local head, getRequest
local prefix
local sent, answered, quota = 0, 0, nil
non200 = 0
statuses = {}
quotaPosts = 0

function init(args)
  local tag = args[1] or "00000000"
  local mode = args[2] or "keep"
  local total = tonumber(args[3] or "")
  if total then
    -- Split the quota over the threads: the first (total % n) get one more.
    local n = tonumber(args[4] or "1")
    quota = math.floor(total / n)
    if tid < total % n then quota = quota + 1 end
  end
  prefix = tag .. string.format("%08d", tid)
  -- wrk calls request() once on the first thread to check the request, and
  -- never sends that one: it must not count against the quota.
  if tid == 0 then sent = -1 end
  local headers = { ["Content-Type"] = "application/json" }
  if mode == "close" then headers["Connection"] = "close" end
  -- Every body has the same length (77 bytes), so the request head is built once.
  local sample = '{"sha256":"' .. string.rep("0", 64) .. '"}'
  local whole = wrk.format("POST", nil, headers, sample)
  head = whole:sub(1, #whole - #sample)
  getRequest = wrk.format("GET", "/bench-quota-reached", headers, nil)
end

function request()
  if quota and sent >= quota then return getRequest end
  sent = sent + 1
  return head .. '{"sha256":"' .. prefix .. string.format("%048d", sent) .. '"}'
end

function response(status, headers, body)
  if quota then
    if status == 404 then return end  -- a filler request after the quota
    answered = answered + 1
    if status == 200 then quotaPosts = quotaPosts + 1 end
  end
  if status ~= 200 then
    non200 = non200 + 1
    local key = tostring(status)
    statuses[key] = (statuses[key] or 0) + 1
  end
  if quota and answered >= quota then wrk.thread:stop() end
end

function done(summary, latency, requests)
  local bad, accepted = 0, 0
  local codes = {}
  for _, thread in ipairs(threads) do
    bad = bad + (thread:get("non200") or 0)
    accepted = accepted + (thread:get("quotaPosts") or 0)
    for code, count in pairs(thread:get("statuses") or {}) do
      codes[code] = (codes[code] or 0) + count
    end
  end
  local codeText = {}
  for code, count in pairs(codes) do codeText[#codeText + 1] = code .. "x" .. count end
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d rps=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "mean_us=%.0f non200=%d codes=%s connect_err=%d read_err=%d write_err=%d " ..
    "timeout_err=%d status_err=%d quota_ok=%d\n",
    summary.requests, summary.duration, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    latency.mean, bad, (#codeText > 0 and table.concat(codeText, ",") or "-"),
    e.connect, e.read, e.write, e.timeout, e.status, accepted))
end
