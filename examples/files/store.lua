-- store: small helpers over whole files.
local store = {}

-- Counts in a file: reads the number (0 when missing), writes it plus one.
function store.bump(path)
    local n = tonumber(io.readFile(path) or "") or 0
    n = n + 1
    io.writeFile(path, tostring(n))
    return n
end

function store.append(path, line)
    local f = assert(io.open(path, "a"))
    f:write(line, "\n")
    f:close()
end

return store
