#!/usr/bin/env python3
"""Writes NMEA 0183 sentences of a receiver moving north-east at 10 knots:
one epoch a second of RMC, GGA, GSA, GSV (GPS, BeiDou and GLONASS), VTG, GLL,
ZDA and TXT, each with its checksum. Usage: nmea_gen.py EPOCHS > file"""
import sys
from datetime import datetime, timedelta, timezone


def sentence(body):
    check = 0
    for ch in body.encode("ascii"):
        check ^= ch
    return "$%s*%02X\r\n" % (body, check)


def ddmm(deg, lat):
    hemi = ("N" if deg >= 0 else "S") if lat else ("E" if deg >= 0 else "W")
    deg = abs(deg)
    whole = int(deg)
    minutes = (deg - whole) * 60
    width = 2 if lat else 3
    return "%0*d%08.5f" % (width, whole, minutes), hemi


GPS = [(3, 45, 120, 42), (7, 60, 45, 45), (8, 30, 300, 38), (11, 15, 200, 30), (16, 75, 10, 47),
       (18, 20, 250, 33), (22, 50, 90, 41), (27, 10, 330, 25), (30, 35, 160, 36)]
BEIDOU = [(6, 40, 100, 39), (9, 55, 220, 43), (14, 25, 310, 31)]
GLONASS = [(65, 30, 30, 35), (72, 44, 140, 40)]


def gsv(talker, sats):
    out = []
    total = (len(sats) + 3) // 4
    for i in range(total):
        fields = ["%sGSV" % talker, str(total), str(i + 1), "%02d" % len(sats)]
        for prn, el, az, snr in sats[i * 4:i * 4 + 4]:
            fields += ["%02d" % prn, "%02d" % el, "%03d" % az, "%02d" % snr]
        out.append(sentence(",".join(fields)))
    return out


def epochs(count):
    start = datetime(2024, 3, 1, 12, 0, 0, tzinfo=timezone.utc)
    lat0, lon0 = 31.2186875, 121.4261302
    for k in range(count):
        t = start + timedelta(seconds=k)
        # 10 knots at 45 degrees: 5.144 m/s, ~3.64 m north and east a second.
        lat = lat0 + k * 3.6376 / 111320.0
        lon = lon0 + k * 3.6376 / (111320.0 * 0.8549)
        la, ns = ddmm(lat, True)
        lo, ew = ddmm(lon, False)
        hms = t.strftime("%H%M%S") + ".00"
        dmy = t.strftime("%d%m%y")
        used = [p[0] for p in GPS[:7]]
        lines = [
            sentence("GPRMC,%s,A,%s,%s,%s,%s,10.00,45.50,%s,,,A" % (hms, la, ns, lo, ew, dmy)),
            sentence("GPGGA,%s,%s,%s,%s,%s,1,%02d,0.90,12.3,M,8.1,M,," % (hms, la, ns, lo, ew, len(used))),
            sentence("GPGSA,A,3,%s,1.60,0.90,1.30" % ",".join(["%02d" % p for p in used] + [""] * (12 - len(used)))),
            *gsv("GP", GPS),
            *gsv("GB", BEIDOU),
            *gsv("GL", GLONASS),
            sentence("GPVTG,45.50,T,,M,10.00,N,18.52,K,A"),
            sentence("GPGLL,%s,%s,%s,%s,%s,A,A" % (la, ns, lo, ew, hms)),
            sentence("GPZDA,%s,%02d,%02d,%04d,00,00" % (hms, t.day, t.month, t.year)),
            sentence("GPTXT,01,01,02,ANTSTATUS=OK"),
        ]
        yield "".join(lines)


if __name__ == "__main__":
    sys.stdout.write("".join(epochs(int(sys.argv[1]) if len(sys.argv) > 1 else 5)))
