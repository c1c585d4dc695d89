-- dashboard: a small status screen on a 240 x 320 TFT panel: a title, a few
-- readings, a JPEG picture from the script image, a QR code, and an uptime
-- counter redrawn every second.
--
-- On the virtual board the panel is the TFT controller model on SPI bus 5
-- (chip select PC0, data/command PC1, reset PC2); its glass is written as a
-- PNG when the run ends:
--
--   build/dev/sim/vexora-sim --script examples/dashboard \
--       --lcd nv3037:dashboard.png --max-time 5
PROJECT = "dashboard"
VERSION = "1.0.0"

local sys = require "sys"

local WHITE, BLACK = 0xFFFF, 0x0000
local BLUE, GREY = lcd.rgb565(0x1F4FA0, false), lcd.rgb565(0xD0D0D0, false)
local URL = "https://example.org/vexora/dashboard"

local function show()
    local dev = spi.deviceSetup(5, 32, 0, 0, 8, 40000000, spi.MSB, 1, 1)
    if not lcd.init("nv3037", {port = "device", pin_dc = 33, pin_rst = 34, w = 240, h = 320}, dev) then
        log.error("dashboard", "no panel")
        return false
    end
    lcd.setColor(WHITE, BLACK)
    lcd.clear(WHITE)
    -- title bar
    lcd.fill(0, 0, 239, 36, BLUE)
    lcd.setFont(lcd.font_opposansm24)
    lcd.drawStr(10, 27, "Vexora status", WHITE)
    -- readings
    lcd.setFont(lcd.font_opposansm16)
    lcd.drawStr(10, 60, "Temperature 21.5 C")
    lcd.drawStr(10, 82, "Humidity 48 %")
    lcd.drawRectangle(4, 42, 235, 90, GREY)
    -- picture and code
    lcd.showImage(4, 100, "/luadb/photo.jpg")
    lcd.drawRectangle(3, 99, 116, 184, GREY)
    lcd.drawQrcode(124, 96, URL, 112)
    lcd.setFont(lcd.font_opposansm12)
    lcd.drawStr(10, 230, "Scan the code for the manual")
    return true
end

sys.taskInit(function()
    if not show() then return end
    log.info("dashboard", "drawn")
    local seconds = 0
    while true do
        lcd.fill(10, 250, 239, 275, WHITE)
        lcd.setFont(lcd.font_opposansm16)
        lcd.drawStr(10, 268, string.format("Uptime %d s", seconds))
        sys.wait(1000)
        seconds = seconds + 1
    end
end)

sys.run()
