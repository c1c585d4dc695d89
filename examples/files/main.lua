-- files: a module from the script image, files on the flash root ("/", kept
-- across resets) and in RAM ("/ram/", gone at a reset). The first boot writes
-- its files and resets; the next boot finds the flash ones again.
PROJECT = "files"
VERSION = "1.0.0"

local sys = require "sys"
local store = require "store"

sys.taskInit(function()
    local boots = store.bump("/boots.txt")
    log.info("files", "boot", boots)
    log.info("files", "ram note", io.exists("/ram/note.txt"))

    io.writeFile("/ram/note.txt", "only until the next reset")
    store.append("/log.txt", "boot " .. boots)

    for _, dir in ipairs({"/", "/ram/"}) do
        local ok, entries = io.lsdir(dir, 20)
        if ok then
            for _, e in ipairs(entries) do
                log.info("files", "ls", dir .. e.name, e.size)
            end
        end
    end
    for line in io.lines("/log.txt") do
        log.info("files", "log", line)
    end

    if boots == 1 then
        log.info("files", "resetting")
        sys.wait(100)
        rtos.reboot()
    end
    log.info("files", "done")
end)

sys.run()
