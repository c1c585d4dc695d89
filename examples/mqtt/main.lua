-- Publishes the millivolts on ADC input 1 to an MQTT broker once a second
-- and logs every message that arrives on the board's command topic.
-- With `vexora-sim --net user` the broker is the host's own (10.44.0.1 is
-- the host's 127.0.0.1); see README.md beside this file.
local sys = require "sys"

local BROKER, PORT = "10.44.0.1", 1883
local ID = "vexora-example"

sys.taskInit(function()
    w5500.init(0, 20000000, 29, 10, 11)
    w5500.bind(socket.ETH0)
    if not sys.waitUntil("IP_READY", 30000) then
        log.error("example", "no address")
        return
    end
    adc.open(1)
    local c = mqtt.create(nil, BROKER, PORT)
    c:auth(ID)
    c:keepalive(60)
    c:autoreconn(true, 3000)
    c:on(function(client, event, topic, payload, flags)
        if event == "conack" then
            log.info("example", "connected")
            client:subscribe(ID .. "/cmd/#", 1)
        elseif event == "recv" then
            log.info("example", "received", topic, payload, "qos", flags.qos)
        elseif event == "disconnect" then
            log.warn("example", "disconnected", topic)
        end
    end)
    c:connect()
    local n = 0
    while true do
        sys.wait(1000)
        if c:ready() then
            n = n + 1
            local mv = adc.get(1)
            c:publish(ID .. "/sensor/adc1", string.format('{"n":%d,"mv":%d}', n, mv), 0)
        end
    end
end)

sys.run()
