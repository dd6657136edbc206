#!/usr/bin/env python3
"""The log file under load: no line lost, doubled, torn or interleaved across rotations.

A server runs with SKERROW_LOG=debug and --log-file P in a temporary directory. The generator sends
Glimmets with a wrong key whose key field carries a running number (1, 2, 3, ...), so that every
rejection writes one DEBUG line "invalid key N from ..." that names its datagram. The rotation
thread checks the size every 30 seconds and moves P to P.1 once it has reached 10 MiB; the rate
is chosen so that every check finds more than 10 MiB. Afterwards every line of P, P.1 .. P.5 must
parse as one complete log line, every number must appear exactly once, and the numbers found must
be exactly the invalid keys the server counted in its final report (lines of a P.5 dropped by a
later rotation are accounted for: only a run of the oldest numbers may be missing, and only when
more than five rotations happened).

  rotation.py [--seconds 100] [--rate 4000] [--binary build-hard/skerrow]
  rotation.py --wine build-win/skerrow.exe [...]   the Windows build under Wine (throwaway prefix)
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.join(HERE, "..", "build-hard", "skerrow")
TIMESTAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"
LOG_LINE = re.compile(rf"^{TIMESTAMP}\s+(TRACE|DEBUG|INFO|WARN|ERROR)\s+skerrow(::\w+)?: .*$")
INVALID_KEY = re.compile(rf"^{TIMESTAMP}\s+DEBUG\s+skerrow::server: invalid key (\d+) from 127\.0\.0\.1:\d+, "
                         r"expected (\d+)$")


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=int, default=100, help="length of the flood (rotation checks every 30 s)")
    p.add_argument("--rate", type=int, default=4000, help="rejected datagrams per second")
    p.add_argument("--binary", default=os.environ.get("SKERROW_BINARY", DEFAULT_BINARY))
    p.add_argument("--wine", metavar="SKERROW_EXE", help="run this Windows build under Wine instead")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = p.parse_args()

    tmp = tempfile.mkdtemp(prefix="skerrow-rotation.")
    log_path = os.path.join(tmp, "logs", "server.log")
    key = random.getrandbits(63) | (1 << 63)  # above every running number
    port = free_port()
    env = dict(os.environ, SKERROW_LOG="debug")
    server_args = ["--server", "--key", str(key), "--base-port", str(port), "--num-sessions", "1",
                   "--output", "json", "--interval", "3600", "--duration", str(args.seconds + 120)]
    if args.wine:
        prefix = os.path.join(tmp, "wineprefix")
        env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        # Wine maps the Linux root to drive Z:.
        cmd = ["wine", os.path.abspath(args.wine)] + server_args + ["--log-file", "Z:" + log_path.replace("/", "\\"),
                                                                    "127.0.0.1"]
        subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    else:
        if not os.access(args.binary, os.X_OK):
            raise SystemExit(f"{args.binary}: not an executable; build it (see bench/README.md)")
        cmd = [args.binary] + server_args + ["--log-file", log_path, "127.0.0.1"]
    server = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    time.sleep(3 if args.wine else 0.5)

    gen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    gen.bind(("127.0.0.1", 0))
    sent = 0
    start = time.monotonic()
    next_report = start + 10
    while True:
        now = time.monotonic()
        if now - start >= args.seconds:
            break
        due = int((now - start) * args.rate)
        while sent < due:
            sent += 1
            gen.sendto(struct.pack(">QQQQ", sent, sent, 0, 0), ("127.0.0.1", port))
        if now >= next_report:
            files = sorted(f for f in os.listdir(os.path.dirname(log_path)))
            print(f"  {now - start:5.0f} s: {sent} sent, files {files}", flush=True)
            next_report += 10
        time.sleep(0.002)
    time.sleep(1)
    server.send_signal(signal.SIGINT)
    time.sleep(0.3)
    if server.poll() is None:
        server.send_signal(signal.SIGINT)
    try:
        _, err = server.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        server.kill()
        _, err = server.communicate()
    if args.wine:
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)

    directory = os.path.dirname(log_path)
    names = [log_path + s for s in ("", ".1", ".2", ".3", ".4", ".5")]
    present = [n for n in names if os.path.exists(n)]
    seen = {}
    torn = []
    final = None
    lines_total = 0
    sizes = []
    for n in present:
        with open(n, "rb") as f:
            data = f.read()
        sizes.append((os.path.basename(n), len(data)))
        if data and not data.endswith(b"\n"):
            torn.append((os.path.basename(n), "no final line feed"))
        for raw in data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n"):
            lines_total += 1
            line = raw.decode("utf-8", "replace")
            if line.endswith("\r"):
                torn.append((os.path.basename(n), "carriage return: " + line[:80]))
                line = line[:-1]
            m = INVALID_KEY.match(line)
            if m:
                if int(m.group(2)) != key:
                    torn.append((os.path.basename(n), line[:120]))
                number = int(m.group(1))
                seen[number] = seen.get(number, 0) + 1
                continue
            if LOG_LINE.match(line):
                continue
            try:
                obj = json.loads(line)
                if obj.get("event") == "final":
                    final = obj
                continue
            except ValueError:
                torn.append((os.path.basename(n), line[:120]))

    doubled = sum(1 for c in seen.values() if c > 1)
    counted = final["invalid_key"] if final else None
    rotations = len(present) - 1
    lowest = min(seen) if seen else 0
    highest = max(seen) if seen else 0
    gaps = (highest - lowest + 1 - len(seen)) if seen else 0
    # The numbers the server counted but the files do not hold, oldest first, are allowed only as
    # what a dropped P.5 took with it.
    missing = (counted - len(seen)) if counted is not None else None
    oldest_dropped = len(present) == 6 and lowest > 1
    print(f"rotation: {args.seconds} s at {args.rate}/s, {sent} datagrams sent, "
          f"{'Wine ' if args.wine else ''}server exit code {server.returncode}")
    print("  files: " + ", ".join(f"{n} {s / 1048576:.1f} MiB" for n, s in sizes))
    print(f"  lines: {lines_total} in all, {len(seen)} distinct numbered lines ({lowest}..{highest}), "
          f"{doubled} doubled, {gaps} gaps inside that span, {len(torn)} torn or unparsable")
    print(f"  server's invalid_key (final report): {counted}; found {len(seen)}; missing {missing}"
          + (" (the oldest, dropped with P.5)" if oldest_dropped else ""))
    for name, line in torn[:5]:
        print(f"    {name}: {line!r}")
    kernel_dropped = sent - (counted or 0) - (lowest - 1 if oldest_dropped else 0)
    print(f"  datagrams the kernel dropped before the server saw them: {sent - (counted or 0)}")
    ok = (final is not None and doubled == 0 and not torn and gaps <= max(kernel_dropped, 0) and rotations >= 2 and
          (missing == 0 or (oldest_dropped and 0 <= missing <= lowest - 1)))
    errors = [l for l in err.splitlines() if "ERROR" in l or l.startswith("Error:")]
    if errors:
        print(f"  error lines on the console: {errors[:3]}")
    print(f"  old files kept: {rotations} ({'enough' if rotations >= 2 else 'too few rotations: run longer'})")
    print("OK" if ok else "MISMATCH")
    if args.keep or not ok:
        print(f"  files kept in {directory}")
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
