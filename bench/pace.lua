-- Paces each wrk connection to one request every 10 ms: two connections make about 200 requests
-- per second, the load at which the latency percentiles are read.
function delay()
  return 10
end
