# A WebSocket peer that writes its frames by hand, for what a real server
# never sends: the request path picks the case. Each request and each frame
# the board sends goes to the log ("frame PATH fin op head len masked").
#   ws_raw.py PORT LOG
import base64
import hashlib
import socket
import socketserver
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
port = int(sys.argv[1])
log = open(sys.argv[2], "a", buffering=1)
lock = threading.Lock()


def note(text):
    with lock:
        log.write(text + "\n")


def frame(op, payload, fin=True, mask=None):
    head = bytes([(0x80 if fin else 0) | op])
    n = len(payload)
    mbit = 0x80 if mask else 0
    if n < 126:
        head += bytes([mbit | n])
    else:
        head += bytes([mbit | 126]) + struct.pack(">H", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


class Handler(socketserver.BaseRequestHandler):
    def read_exact(self, n):
        data = b""
        while len(data) < n:
            got = self.request.recv(n - len(data))
            if not got:
                raise EOFError
            data += got
        return data

    def read_frame(self):
        b0, b1 = self.read_exact(2)
        n = b1 & 0x7F
        head = 2
        if n == 126:
            n = struct.unpack(">H", self.read_exact(2))[0]
            head = 4
        elif n == 127:
            n = struct.unpack(">Q", self.read_exact(8))[0]
            head = 10
        mask = self.read_exact(4) if b1 & 0x80 else None
        if mask:
            head += 4
        data = self.read_exact(n)
        if mask:
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        note("frame %s %d %d %d %d %d" % (self.path, b0 >> 7, b0 & 0x0F, head, n, 1 if mask else 0))
        return b0 & 0x0F, data

    def handle(self):
        req = b""
        while b"\r\n\r\n" not in req:
            got = self.request.recv(4096)
            if not got:
                return
            req += got
        head = req.split(b"\r\n\r\n")[0].decode("latin-1")
        lines = head.split("\r\n")
        self.path = lines[0].split(" ")[1]
        note("request %s" % lines[0])
        for line in lines[1:]:
            note("line %s" % line)
        key = ""
        for line in lines[1:]:
            if line.lower().startswith("sec-websocket-key:"):
                key = line.split(":", 1)[1].strip()
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        case = self.path.strip("/")
        if case == "notws":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            time.sleep(2)
            return
        if case == "badaccept":
            accept = base64.b64encode(b"0123456789abcdefghij").decode()
        ok = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "sec-websocket-accept: %s\r\n\r\n" % accept).encode()
        try:
            if case == "frames":
                # A frame in the 101's segment, two in one, one split in two
                # writes, then a ping with a payload.
                self.request.sendall(ok + frame(1, b"early"))
                time.sleep(0.2)
                self.request.sendall(frame(1, b"a") + frame(2, b"b"))
                time.sleep(0.2)
                split = frame(1, b"split-" + b"s" * 300)
                self.request.sendall(split[:100])
                time.sleep(0.3)
                self.request.sendall(split[100:])
                self.request.sendall(frame(9, b"pp"))
            elif case == "masked":
                self.request.sendall(ok + frame(1, b"hidden", mask=b"\x01\x02\x03\x04"))
            elif case == "long64":
                self.request.sendall(ok + b"\x82\x7f" + struct.pack(">Q", 5))
            elif case == "cont":
                self.request.sendall(ok + frame(1, b"x"))
                time.sleep(0.2)
                self.request.sendall(frame(0, b"y"))
            else:
                self.request.sendall(ok)
            while True:
                op, data = self.read_frame()
                if op == 10:
                    self.request.sendall(frame(1, b"pong:" + data))
                elif op == 9:
                    self.request.sendall(frame(1, b"got-ping"))
                elif op in (1, 2):
                    self.request.sendall(frame(op, data))
                elif op == 8:
                    return
        except (EOFError, OSError):
            note("closed %s" % self.path)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server(("127.0.0.1", port), Handler)
note("listening")
srv.serve_forever()
