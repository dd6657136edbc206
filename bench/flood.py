#!/usr/bin/env python3
"""Floods on loopback that check the books, not the speed.

  flood.py server [--seconds N]   the server under a mix of valid Glimmets, wrong keys, short,
                                  over-long and random datagrams from many source ports, as fast as
                                  this generator goes; then its final report must balance and what
                                  came back must equal what it says it sent, less the kernel's drops.
  flood.py client [--seconds N]   the client against a fake server that answers the probe and then
                                  misbehaves (replays, foreign keys, wrong payloads, random bytes,
                                  over-long datagrams, echoes far ahead, silence); the client's final
                                  counters must equal what was sent to it.

Both print their figures and OK or MISMATCH (exit 0 or 1). Loopback only; every process started
here is stopped here, by its PID; the runs are bounded by --seconds and by --duration on skerrow.
"""

import argparse
import json
import os
import random
import re
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.join(HERE, "..", "build-hard", "skerrow")
SO_RXQ_OVFL = getattr(socket, "SO_RXQ_OVFL", 40)
GLIMMET = struct.Struct(">QQQHHI")


def glimmet(seq, key, payload, first=0, last=0):
    return GLIMMET.pack(seq, key, payload, first, last, 0)


def free_port_range(count):
    """A base port with `count` free UDP ports above it on 127.0.0.1."""
    for _ in range(200):
        base = random.randint(20000, 60000 - count)
        probes = []
        try:
            for p in range(base, base + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                probes.append(s)
                s.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for s in probes:
                s.close()
    raise SystemExit("no free port range")


def udp_snmp():
    """Udp InErrors and RcvbufErrors from /proc/net/snmp (whole machine)."""
    with open("/proc/net/snmp") as f:
        lines = [l.split() for l in f if l.startswith("Udp:")]
    fields = dict(zip(lines[0][1:], map(int, lines[1][1:])))
    return fields.get("InErrors", 0), fields.get("RcvbufErrors", 0)


def final_report(stdout_text):
    for line in reversed(stdout_text.splitlines()):
        try:
            obj = json.loads(line)
        except ValueError:
            continue
        if obj.get("event") == "final":
            return obj
    return None


def report_and_errors(stdout_text, err_file, who):
    """The final JSON report and the standard error text of a stopped process; without a report it
    says so, with the end of standard error, and the report is None."""
    err_file.seek(0)
    err = err_file.read()
    report = final_report(stdout_text)
    if report is None:
        print(f"MISMATCH: no final report from the {who}; stderr:\n" + err[-2000:])
    return report, err


def stop(proc, grace):
    """SIGINT, a second SIGINT to end the server's drain, then wait; SIGKILL only as the last resort."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return out, err


def error_lines(stderr_text):
    return [l for l in stderr_text.splitlines() if "ERROR" in l or l.startswith("Error:")]


def error_summary(errors):
    """Error lines grouped by their text without addresses and numbers."""
    groups = {}
    for l in errors:
        text = re.sub(r"\x1b\[[0-9;]*m", "", l)
        text = re.sub(r"^\S+Z\s+", "", text)
        text = re.sub(r"[0-9.:\[\]]+:\d+", "ADDR", text)
        groups[text] = groups.get(text, 0) + 1
    return "; ".join(f"{n} x {t}" for t, n in sorted(groups.items(), key=lambda x: -x[1])[:3])


# ------------------------------------------------------------------------------------------------
# Server flood

def run_server_flood(args):
    key = random.getrandbits(64)
    base = free_port_range(args.ports)
    cmd = [args.binary, "--server", "--key", str(key), "--base-port", str(base), "--num-sessions",
           str(args.ports), "--output", "json", "--interval", "3600", "--duration", str(args.seconds + 120),
           "127.0.0.1"]
    env = {k: v for k, v in os.environ.items() if k != "SKERROW_LOG"}
    # Over-long datagrams are receive errors, each logged at ERROR: stderr goes to a file, since an
    # unread pipe would fill and stall the server.
    err_file = tempfile.TemporaryFile("w+")
    server = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err_file, text=True, env=env)
    time.sleep(0.5)

    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(args.sources):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
        s.bind(("127.0.0.1", 0))
        s.setblocking(False)
        socks.append(s)
        sel.register(s, selectors.EVENT_READ)
    drops_seen = {s: 0 for s in socks}

    kinds = ["valid", "wrong_key", "short", "over_long", "random"]
    weights = [40, 15, 15, 15, 15]
    sent = dict.fromkeys(kinds, 0)
    # What the server must count for each datagram, by its class.
    expect = {"packets_sent": 0, "invalid_key": 0, "decode_error": 0, "recv_error": 0}
    payload = random.getrandbits(64)
    echoes = 0
    bad_echoes = 0
    send_failures = 0
    seq = 0
    snmp_before = udp_snmp()

    def receive_ready(timeout):
        nonlocal echoes, bad_echoes
        for sk, _ in sel.select(timeout):
            s = sk.fileobj
            while True:
                try:
                    data, anc, _, _ = s.recvmsg(64, socket.CMSG_SPACE(4))
                except BlockingIOError:
                    break
                for level, kind, value in anc:
                    if level == socket.SOL_SOCKET and kind == SO_RXQ_OVFL and len(value) >= 4:
                        drops_seen[s] = struct.unpack("I", value[:4])[0]
                if data == b"flush":
                    continue
                g = GLIMMET.unpack(data) if len(data) == 32 else None
                if g and g[1] == key and g[2] == payload and g[3] == base and g[4] == base + args.ports - 1:
                    echoes += 1
                else:
                    bad_echoes += 1

    deadline = time.monotonic() + args.seconds
    i = 0
    while time.monotonic() < deadline:
        for _ in range(256):
            kind = random.choices(kinds, weights)[0]
            if kind == "valid":
                seq += 1
                data = glimmet(seq, key, payload)
                cls = "packets_sent"
            elif kind == "wrong_key":
                data = glimmet(seq, key ^ (1 + random.getrandbits(16)), payload)
                cls = "invalid_key"
            elif kind == "short":
                data = os.urandom(random.randint(0, 31))
                cls = "decode_error"
            elif kind == "over_long":
                data = os.urandom(random.randint(33, 1400))
                cls = "recv_error"
            else:
                data = os.urandom(random.randint(0, 64))
                n = len(data)
                cls = ("decode_error" if n < 32 else "recv_error" if n > 32 else
                       "packets_sent" if data[8:16] == key.to_bytes(8, "big") else "invalid_key")
            s = socks[i % len(socks)]
            port = base + (i // len(socks)) % args.ports
            i += 1
            try:
                s.sendto(data, ("127.0.0.1", port))
            except (BlockingIOError, OSError):
                send_failures += 1
                continue
            sent[kind] += 1
            expect[cls] += 1
        receive_ready(0)

    # The last echoes, then one datagram to every socket from itself so that a drop counted after
    # its last echo is still reported.
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        receive_ready(0.05)
    for s in socks:
        s.sendto(b"flush", s.getsockname())
    time.sleep(0.1)
    receive_ready(0.1)
    out, _ = stop(server, 30)
    snmp_after = udp_snmp()
    r, err = report_and_errors(out, err_file, "server")
    if r is None:
        return 1
    datagrams = sum(expect.values())
    handled = r["packets_received"] + r["recv_error"]
    kernel_drops_to_server = datagrams - handled
    generator_drops = sum(drops_seen.values())
    snmp_delta = (snmp_after[0] - snmp_before[0], snmp_after[1] - snmp_before[1])

    print(f"flood: {args.seconds} s, {args.ports} server ports, {len(socks)} source ports, "
          f"{datagrams} datagrams ({datagrams / args.seconds:.0f}/s), {send_failures} not sent by the generator")
    print("  sent by class: " + ", ".join(f"{k} {v}" for k, v in sent.items()))
    print("  server's final report: " + ", ".join(f"{k} {r[k]}" for k in
          ("packets_received", "packets_sent", "invalid_key", "decode_error", "recv_error", "send_error")))
    ok = True

    # 1. The server's own books: every datagram it took in is echoed or rejected exactly once.
    lhs = r["packets_received"]
    rhs = r["packets_sent"] + r["invalid_key"] + r["decode_error"] + r["send_error"]
    line1 = lhs == rhs
    ok &= line1
    print(f"  books: packets_received {lhs} == packets_sent + invalid_key + decode_error + send_error {rhs}"
          f"  [{'OK' if line1 else 'MISMATCH'}]  (recv_error {r['recv_error']} counts over-long datagrams,"
          f" which are not in packets_received)")

    # 2. What reached the server: what was sent less the kernel's drops on the way in.
    print(f"  datagrams sent {datagrams} - reached the server {handled} = {kernel_drops_to_server} dropped"
          f" on the way in; machine-wide Udp InErrors +{snmp_delta[0]}, RcvbufErrors +{snmp_delta[1]}")
    line2 = 0 <= kernel_drops_to_server <= snmp_delta[0]
    ok &= line2
    if kernel_drops_to_server == 0:
        exact = (r["packets_sent"] + r["send_error"] == expect["packets_sent"] and
                 r["invalid_key"] == expect["invalid_key"] and r["decode_error"] == expect["decode_error"] and
                 r["recv_error"] == expect["recv_error"])
        ok &= exact
        print(f"  no drops on the way in: every class counted exactly as sent  [{'OK' if exact else 'MISMATCH'}]"
              f"  (expected {expect})")
    else:
        print(f"  drops on the way in are within the kernel's count  [{'OK' if line2 else 'MISMATCH'}]"
              " (per-class counts cannot be exact when the kernel drops)")

    # 3. What came back: the server's packets_sent less the drops counted on the generator's sockets.
    line3 = echoes == r["packets_sent"] - generator_drops and bad_echoes == 0
    ok &= line3
    print(f"  echoes back {echoes} == packets_sent {r['packets_sent']} - drops on the generator's sockets"
          f" (SO_RXQ_OVFL) {generator_drops}; malformed echoes {bad_echoes}  [{'OK' if line3 else 'MISMATCH'}]")
    errors = error_lines(err)
    print(f"  error lines on the server's stderr: {len(errors)}" + (f" ({error_summary(errors)})" if errors else "")
          + f"; {len(err.encode())} bytes of stderr")
    print("OK" if ok else "MISMATCH")
    return 0 if ok else 1


# ------------------------------------------------------------------------------------------------
# Hostile echo source for the client

def run_client_flood(args):
    key = random.getrandbits(64)
    port = free_port_range(1)
    fake = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    fake.bind(("127.0.0.1", port))
    fake.settimeout(0.05)
    rate = args.rate
    timeout = 1
    capacity = rate * timeout
    cmd = [args.binary, "--key", str(key), "--base-port", str(port), "--num-sessions", "1", "--rate", str(rate),
           "--timeout", str(timeout), "--duration", str(args.seconds), "--interval", "3600", "--output", "json",
           "127.0.0.1"]
    env = {k: v for k, v in os.environ.items() if k != "SKERROW_LOG"}
    err_file = tempfile.TemporaryFile("w+")
    client = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err_file, text=True, env=env)

    # What the client must count, by what it was sent.
    expect = dict(first=0, duplicate=0, too_low=0, too_high=0, over_long=0, ignored=0, withheld=0)
    answered = []  # sequences answered, in order
    highest = 0
    session_addr = None
    deadline = time.monotonic() + args.seconds + timeout + 15
    while time.monotonic() < deadline and client.poll() is None:
        try:
            data, addr = fake.recvfrom(64)
        except socket.timeout:
            continue
        if len(data) != 32:
            continue
        seq, k, payload, _, _, _ = GLIMMET.unpack(data)
        if seq == 0:  # the probe: answered properly, every time
            fake.sendto(glimmet(0, k, payload, port, port), addr)
            continue
        session_addr = addr
        highest = max(highest, seq)
        echo = glimmet(seq, k, payload, port, port)
        roll = random.random()
        if roll < 0.10:
            expect["withheld"] += 1  # silence: lost or in flight
        else:
            fake.sendto(echo, addr)
            expect["first"] += 1
            answered.append(seq)
        # Then one act of hostility in three.
        act = random.randrange(24)
        if act == 0 and answered:
            fake.sendto(glimmet(answered[-1], k, payload, port, port), addr)  # replay in the window
            expect["duplicate"] += 1
        elif act == 1 and highest > capacity + 2:
            old = random.randint(1, highest - capacity - 1)  # replay from before the window
            fake.sendto(glimmet(old, k, payload, port, port), addr)
            expect["too_low"] += 1
        elif act == 2:
            fake.sendto(glimmet(highest + 1_000_000 + random.getrandbits(20), k, payload, port, port), addr)
            expect["too_high"] += 1
        elif act == 3:
            fake.sendto(glimmet(seq, k ^ (1 + random.getrandbits(8)), payload, port, port), addr)  # foreign key
            expect["ignored"] += 1
        elif act == 4:
            fake.sendto(glimmet(seq, k, payload ^ 1, port, port), addr)  # another session's payload
            expect["ignored"] += 1
        elif act == 5:
            fake.sendto(os.urandom(random.randint(0, 31)), addr)  # short random bytes
            expect["ignored"] += 1
        elif act == 6:
            fake.sendto(os.urandom(random.randint(33, 600)), addr)  # over-long: a receive error
            expect["over_long"] += 1
        elif act == 7:
            fake.sendto(glimmet(0, k, payload, port, port), addr)  # sequence 0
            expect["too_low"] += 1
    out, _ = stop(client, 30) if client.poll() is None else client.communicate()
    fake.close()
    r, err = report_and_errors(out, err_file, "client")
    if r is None:
        return 1
    print(f"hostile echo source: {args.seconds} s at {rate}/s, client exit code {client.returncode}")
    print("  sent to the client: " + ", ".join(f"{k} {v}" for k, v in expect.items()))
    print("  client's final report: " + ", ".join(f"{k} {r[k]}" for k in
          ("sent", "received", "duplicated", "lost", "too_low", "too_high", "recv_error", "send_error",
           "reordered")))
    in_flight = r["sent"] - (r["received"] - r["duplicated"]) - r["lost"]
    checks = [
        ("first answers", r["received"] - r["duplicated"], expect["first"]),
        ("duplicated", r["duplicated"], expect["duplicate"]),
        ("too_low", r["too_low"], expect["too_low"]),
        ("too_high", r["too_high"], expect["too_high"]),
        ("recv_error (over-long)", r["recv_error"], expect["over_long"]),
        ("sent = packets the fake saw", r["sent"], expect["first"] + expect["withheld"]),
    ]
    ok = client.returncode == 0
    for name, got, want in checks:
        good = got == want
        ok &= good
        print(f"  {name}: {got} == {want}  [{'OK' if good else 'MISMATCH'}]")
    good = 0 <= in_flight <= capacity and r["lost"] + in_flight == expect["withheld"]
    ok &= good
    print(f"  lost {r['lost']} + in flight {in_flight} == withheld {expect['withheld']}, in flight <= capacity"
          f" {capacity}  [{'OK' if good else 'MISMATCH'}]")
    errors = error_lines(err)
    print(f"  error lines on the client's stderr: {len(errors)}" + (f" ({error_summary(errors)})" if errors else ""))
    print("OK" if ok else "MISMATCH")
    return 0 if ok else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=["server", "client"])
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--binary", default=os.environ.get("SKERROW_BINARY", DEFAULT_BINARY))
    p.add_argument("--ports", type=int, default=4, help="server ports (server mode)")
    p.add_argument("--sources", type=int, default=64, help="generator source ports (server mode)")
    p.add_argument("--rate", type=int, default=1000, help="client send rate (client mode)")
    args = p.parse_args()
    if not os.access(args.binary, os.X_OK):
        raise SystemExit(f"{args.binary}: not an executable; build it (see bench/README.md) or pass --binary")
    return run_server_flood(args) if args.mode == "server" else run_client_flood(args)


if __name__ == "__main__":
    sys.exit(main())
