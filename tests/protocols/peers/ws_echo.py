# A WebSocket echo server on python3-websockets for the board's client:
# every message comes back as it was sent; "ping-me" has the server ping the
# board and answer "pong-ok" once the pong came back with the ping's payload;
# "close-me" has it close. Request paths and header lines go to the log.
#   ws_echo.py PORT LOG [CERT KEY]
import asyncio
import ssl
import sys

import websockets

port = int(sys.argv[1])
log = open(sys.argv[2], "a", buffering=1)
ctx = None
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])


async def handler(ws, path):
    log.write("path %s\n" % path)
    for name, value in ws.request_headers.raw_items():
        log.write("header %s: %s\n" % (name, value))
    async for m in ws:
        if m == "ping-me":
            waiter = await ws.ping(b"vx-ping")
            await asyncio.wait_for(waiter, 20)
            await ws.send("pong-ok")
        elif m == "close-me":
            await ws.close()
            return
        else:
            log.write("echo %s %d\n" % (type(m).__name__, len(m)))
            await ws.send(m)


async def main():
    async with websockets.serve(handler, "127.0.0.1", port, ssl=ctx, ping_interval=None, max_size=None):
        log.write("listening\n")
        await asyncio.Future()


asyncio.run(main())
