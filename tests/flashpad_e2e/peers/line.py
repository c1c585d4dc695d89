"""The serial line the peers sit on: an RFC 2217 server (pyserial's
PortManager) on 127.0.0.1 that hands a peer its data bytes, DTR/RTS changes
and baud changes in the order the client sent them, and lets it send bytes
back and run timers.

A peer has on_lines(dtr, rts), on_baud(baud), on_byte(b), and is given
line.send(bytes), line.after(seconds, fn) and line.now().
"""
import heapq
import itertools
import socket
import sys
import time

import serial.rfc2217
from serial.urlhandler.protocol_loop import Serial as LoopSerial


class _Hooked(LoopSerial):
    """A port object whose settings go to the peer instead of a device."""

    peer = None

    def _reconfigure_port(self):
        super()._reconfigure_port()
        if self.peer:
            self.peer.on_baud(self._baudrate)

    def _update_dtr_state(self):
        if self.peer:
            self.peer.on_lines(bool(self._dtr_state), bool(self._rts_state))

    def _update_rts_state(self):
        if self.peer:
            self.peer.on_lines(bool(self._dtr_state), bool(self._rts_state))


class _Connection:
    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


class Line:
    def __init__(self):
        self._timers = []
        self._order = itertools.count()
        self._conn = None
        self._manager = None

    def now(self):
        return time.monotonic()

    def after(self, seconds, fn):
        heapq.heappush(self._timers, (self.now() + seconds, next(self._order), fn))

    def send(self, data):
        self._conn.sendall(b"".join(self._manager.escape(bytes(data))))

    def serve(self, peer, idle_limit=60.0):
        """Serves one client until it goes (or idle_limit seconds without a byte)."""
        port = _Hooked()
        port.port = "loop://"
        port.timeout = 0
        port.open()
        port.peer = peer
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        srv.settimeout(20)
        print(srv.getsockname()[1], flush=True)
        self._conn, _ = srv.accept()
        self._conn.settimeout(0.002)
        self._manager = serial.rfc2217.PortManager(port, _Connection(self._conn))
        last = self.now()
        while self.now() - last < idle_limit:
            try:
                data = self._conn.recv(65536)
                if not data:
                    break
                last = self.now()
                # Byte by byte, so that line changes and data keep their order.
                for b in self._manager.filter(data):
                    peer.on_byte(b[0])
            except socket.timeout:
                pass
            except ConnectionError:
                break
            while self._timers and self._timers[0][0] <= self.now():
                heapq.heappop(self._timers)[2]()
        self._conn.close()


    @staticmethod
    def report(flash_path, peer):
        """Writes the peer's flash and prints its refusals, one line each."""
        with open(flash_path, "wb") as f:
            f.write(peer.flash)
        for r in peer.refusals:
            print("refused " + r)
        sys.stdout.flush()


def unstuff(body, esc, esc_flag, esc_esc, flag):
    """A frame body without its flags, unescaped; None when an escape is bad."""
    out = bytearray()
    it = iter(body)
    for b in it:
        if b == esc:
            n = next(it, None)
            if n == esc_flag:
                out.append(flag)
            elif n == esc_esc:
                out.append(esc)
            else:
                return None
        else:
            out.append(b)
    return bytes(out)


def stuff(body, flag, esc, esc_flag, esc_esc):
    out = bytearray([flag])
    for b in body:
        if b == flag:
            out += bytes([esc, esc_flag])
        elif b == esc:
            out += bytes([esc, esc_esc])
        else:
            out.append(b)
    out.append(flag)
    return bytes(out)
