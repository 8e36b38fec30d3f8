-- wrk script: every write sends DEPTH GET /hello requests back to back on a kept-alive
-- connection (wrk counts each response). DEPTH is the script's first argument, 16 if none:
--   wrk -s bench/pipeline.lua http://127.0.0.1:PORT/hello -- 16
init = function(args)
    local depth = tonumber(args[1]) or 16
    local requests = {}
    for i = 1, depth do
        requests[i] = wrk.format(nil, "/hello")
    end
    pipelined = table.concat(requests)
end

request = function()
    return pipelined
end
