-- hello: the smallest Vexora application. A task counts the seconds, a loop
-- timer publishes a heartbeat every two seconds and a subscriber logs it.
PROJECT = "hello"
VERSION = "1.0.0"

local sys = require "sys"

log.info("hello", "start", PROJECT, VERSION)

sys.subscribe("HEARTBEAT", function(beat)
    log.info("hello", "heartbeat", beat)
end)

local beats = 0
sys.timerLoopStart(function()
    beats = beats + 1
    sys.publish("HEARTBEAT", beats)
end, 2000)

sys.taskInit(function()
    local seconds = 0
    while true do
        sys.wait(1000)
        seconds = seconds + 1
        log.info("hello", "seconds", seconds)
    end
end)

-- The main loop: never returns.
sys.run()
