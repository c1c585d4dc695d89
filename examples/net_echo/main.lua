-- net_echo: Ethernet over the W5500 and one line through a TCP echo server.
-- The board leases an address, connects to the gateway, sends a line and
-- prints what comes back. On the virtual board the gateway 10.44.0.1 of the
-- user-mode network is the host's 127.0.0.1, so start an echo server there:
--
--   socat TCP4-LISTEN:7777,bind=127.0.0.1,reuseaddr,fork PIPE &
--   build/dev/sim/vexora-sim --script examples/net_echo --w5500 0,29,10,11 \
--       --net user --max-time 30
--
-- The W5500 sits on SPI bus 0 with chip select 29, INTn on 10 and RSTn on 11.
PROJECT = "net_echo"
VERSION = "1.0.0"

local sys = require "sys"

local SERVER, PORT = "10.44.0.1", 7777

sys.subscribe("W5500_IND", function(what) log.info("net_echo", "ethernet", what) end)

sys.taskInit(function()
    w5500.init(0, 20000000, 29, 10, 11)
    w5500.bind(socket.ETH0)
    local ok, ip = sys.waitUntil("IP_READY", 20000)
    if not ok then
        log.error("net_echo", "no address")
        return
    end
    log.info("net_echo", "address", ip, socket.localIP())

    local s = socket.create(nil, function(_, event, result) sys.publish("ECHO", event, result) end)
    socket.config(s)
    socket.connect(s, SERVER, PORT)
    local _, event, result = sys.waitUntil("ECHO", 10000)
    if event ~= socket.ON_LINE or result ~= 0 then
        log.error("net_echo", "cannot connect to", SERVER, PORT)
        socket.release(s)
        return
    end

    local line = "hello from " .. ip .. "\n"
    socket.tx(s, line)
    local answer = ""
    while not answer:find("\n") do
        if not sys.waitUntil("ECHO", 5000) then break end
        local _, data = socket.read(s)
        answer = answer .. (data or "")
    end
    log.info("net_echo", "echo", answer == line and "ok" or "wrong", answer)
    socket.discon(s)
    sys.waitUntil("ECHO", 2000)
    socket.release(s)
end)

sys.run()
