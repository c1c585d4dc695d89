#!/usr/bin/env python3
"""An RFC 2217 server (pyserial's PortManager) over a loop-back serial port.

Prints the TCP port it listens on (127.0.0.1, chosen by the system), serves one
client, echoing its data, and when the client has gone prints every line
setting the client made, one per line ("baud N", "dtr 0/1", "rts 0/1").
"""
import socket
import sys

import serial
import serial.rfc2217
from serial.urlhandler.protocol_loop import Serial as LoopSerial

events = []


class RecordingLoop(LoopSerial):
    def _reconfigure_port(self):
        super()._reconfigure_port()
        events.append("baud %d" % self._baudrate)

    def _update_dtr_state(self):
        events.append("dtr %d" % int(self._dtr_state))

    def _update_rts_state(self):
        events.append("rts %d" % int(self._rts_state))


class Connection:
    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def main():
    ser = RecordingLoop()
    ser.port = "loop://"
    ser.timeout = 0
    ser.open()
    events.clear()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(20)
    print(srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    conn.settimeout(0.02)
    manager = serial.rfc2217.PortManager(ser, Connection(conn))
    while True:
        try:
            data = conn.recv(4096)
            if not data:
                break
            ser.write(b"".join(manager.filter(data)))
        except socket.timeout:
            pass
        except ConnectionError:
            break
        echoed = ser.read(ser.in_waiting or 1)
        if echoed:
            conn.sendall(b"".join(manager.escape(echoed)))
    conn.close()
    for e in events:
        print(e)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
