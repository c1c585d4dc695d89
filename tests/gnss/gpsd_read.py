#!/usr/bin/env python3
"""Feeds an NMEA file to Debian's gpsd over a pty and prints what gpspipe -w
reports last: "TPV lat lon altMSL time" and one "SAT gnssid svid el az ss"
line per satellite. Usage: gpsd_read.py FILE. Exit 2 when gpsd is missing,
1 when it reported nothing within the time limit."""
import json, os, pty, select, shutil, socket, subprocess, sys, time, tty

if not shutil.which("gpsd") or not shutil.which("gpspipe"):
    sys.exit(2)
data = open(sys.argv[1], "rb").read()
epochs = [b"$GPRMC" + e for e in data.split(b"$GPRMC") if e]

master, slave = pty.openpty()
tty.setraw(slave)
name = os.ttyname(slave)
os.chmod(name, 0o666)
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
gpsd = subprocess.Popen(["gpsd", "-N", "-n", "-b", "-S", str(port), name],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
pipe = None
tpv = sky = None
try:
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            break
        except OSError:
            time.sleep(0.05)
    pipe = subprocess.Popen(["gpspipe", "-w", "127.0.0.1:%d" % port], stdout=subprocess.PIPE)
    # gpsd may flush the line when it opens the device: nothing is sent
    # before it lists the device as active, and a round that brought no
    # report of the last epoch is sent again.
    last = "2024-03-01T12:00:%02d" % (len(epochs) - 1)
    active = False
    buf = b""
    deadline = time.monotonic() + 40
    sent, round_end = 0, None
    while time.monotonic() < deadline:
        if active and sent < len(epochs):
            os.write(master, epochs[sent])
            sent += 1
            if sent == len(epochs):
                round_end = time.monotonic() + 3
        if round_end and time.monotonic() > round_end:
            sent, round_end = 0, None
        r, _, _ = select.select([pipe.stdout, master], [], [], 0.2)
        if master in r:
            os.read(master, 4096)
        if pipe.stdout in r:
            chunk = os.read(pipe.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                try:
                    msg = json.loads(line)
                except ValueError:
                    continue
                if msg.get("class") in ("DEVICES", "DEVICE"):
                    devs = msg.get("devices", [msg])
                    active |= any(d.get("path") == name for d in devs)
                if msg.get("class") == "TPV" and "lat" in msg:
                    tpv = msg
                if msg.get("class") == "SKY" and msg.get("satellites"):
                    sky = msg
        if tpv and sky and tpv.get("time", "").startswith(last):
            break
    if not tpv or not tpv.get("time", "").startswith(last):
        tpv = None
finally:
    for p in (pipe, gpsd):
        if p:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
if not tpv or not sky:
    sys.exit(1)
print("TPV %.9f %.9f %s %s" % (tpv["lat"], tpv["lon"], tpv.get("altMSL", tpv.get("alt", 0)), tpv["time"]))
for sat in sky["satellites"]:
    print("SAT %s %s %s %s %s" % (sat.get("gnssid", -1), sat.get("svid", sat.get("PRN")), sat.get("el"),
                                  sat.get("az"), sat.get("ss")))
