#!/usr/bin/python3
# A person at a serial terminal: starts vexora-sim with the debug UART on a
# pty, opens the pty with pyserial and types at the REPL. Prints one "ok"
# or "FAIL" line per check; exits non-zero when a check failed.
#   shell_client.py VEXORA_SIM WORKDIR SCENARIO
import atexit
import os
import re
import subprocess
import sys
import time

import serial

sim, work, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
failed = False


def check(what, ok, detail=""):
    global failed
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + detail), flush=True)
    failed = failed or not ok


MAIN = {
    "basic": 'local sys = require "sys"\nsys.run()\n',
    # The script feeds the REPL from a 1 ms timer while the terminal floods it.
    "flood": 'local sys = require "sys"\n'
             'sys.timerLoopStart(function() repl.push("n = (n or 0) + 1\\n") end, 5)\n'
             'sys.run()\n',
}
os.makedirs(work, exist_ok=True)
with open(os.path.join(work, "main.lua"), "w") as f:
    f.write(MAIN[scenario])
err_path = os.path.join(work, "stderr.txt")
proc = subprocess.Popen([sim, "--flash", os.path.join(work, "flash.bin"), "--script",
                         os.path.join(work, "main.lua"), "--uart0", "pty",
                         "--max-time", "1000000000"],
                        stdout=subprocess.PIPE, stderr=open(err_path, "w"), cwd=work)
atexit.register(proc.kill)  # whatever happens, the board ends with us
line = proc.stdout.readline().decode()
m = re.search(r"(/dev/pts/\d+)", line)
if not m:
    print("FAIL no pty in: " + line)
    proc.kill()
    sys.exit(1)
# Bounded: a board that stops reading fails the check instead of hanging it.
port = serial.Serial(m.group(1), 1500000, timeout=0.05, write_timeout=20)


def read_until(pattern, limit=5.0):
    got = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got += port.read(4096)
        if re.search(pattern, got):
            break
    return got


def settle(limit=0.3):
    """Reads what the board says until it has been quiet for a moment."""
    got = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        chunk = port.read(4096)
        got += chunk
        if chunk:
            end = time.monotonic() + limit
    return got


# The start-up logs come first; the REPL answers once main runs.
read_until(rb"Vexora@", 10)
settle(0.5)
port.write(b"print('ready')\r\n")
check("the REPL answers", b"ready" in read_until(rb"ready"))

if scenario == "basic":
    port.write(b"print(1+1)\r\n")
    got = read_until(rb"\n")
    check("print(1+1) prints 2", re.search(rb"(^|\n)2\r?\n", got) is not None, repr(got))

    # A 2,000-byte chunk pasted at once: every line must run, as one unit.
    body = "local t = {}\n" + "".join("t[#t + 1] = %d\n" % i for i in range(1, 200))
    body += "local s = 0 for _, v in ipairs(t) do s = s + v end\nprint('sum', #t, s)\n"
    paste = ("<<EOF\n" + body + "EOF\n").encode()
    check("the paste is 2,000 bytes or more", len(paste) >= 2000, str(len(paste)))
    port.write(paste)
    got = read_until(rb"sum\t\d+\t\d+")
    check("the pasted chunk ran whole", b"sum\t199\t19900" in got, repr(got[-80:]))

    port.write(b"x = = 1\r\n")
    got = read_until(rb"\r\n")
    check("a syntax error prints its message and CR LF",
          got.endswith(b"[string \"repl\"]:1: unexpected symbol near '='\r\n"), repr(got))

    port.write(b"print(repl.enable(false))\r\n")
    got = read_until(rb"false")
    check("repl.enable(false) says it was enabled", b"false" in got, repr(got))
    port.write(b"print('still here')\r\n")
    got = settle(1.0)
    check("input is ignored while disabled", b"still here" not in got, repr(got))

if scenario == "flood":
    lines = b"m = (m or 0) + 1\n" * 3000
    for i in range(0, len(lines), 4096):
        port.write(lines[i:i + 4096])
    settle(2.0)
    # A flood overflows the receive cache (the shell task runs below the
    # script task), and the board may still be working through it after the
    # host has gone quiet: a probe sent meanwhile can lose bytes too. Probe
    # until the board answers, bounded.
    got = b""
    end = time.monotonic() + 30
    while time.monotonic() < end and not re.search(rb"alive\t\w+\t\w+", got):
        port.write(b"\r\nprint('alive', n ~= nil, m ~= nil)\r\n")
        got += read_until(rb"alive\t\w+\t\w+", 1.0)
    check("the REPL still runs after the flood", b"alive\ttrue\ttrue" in got, repr(got[-200:]))

port.close()
# Killing vexora-sim ends its boot's process too; the sanitizers report as
# they find a fault, so what the board wrote so far is all there is.
proc.kill()
proc.wait()
with open(err_path, errors="replace") as f:
    err = f.read()
check("no sanitizer report", "Sanitizer" not in err and "runtime error" not in err, err[-2000:])
sys.exit(1 if failed else 0)
