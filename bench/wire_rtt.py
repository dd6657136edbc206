#!/usr/bin/env python3
"""skerrow's round trips against the wire's, on loopback.

    python3 bench/wire_rtt.py [--skerrow PATH] [--seconds 20] [--runs 3]      (as root: tcpdump)

Each run captures lo with tcpdump (nanosecond stamps, a filter on the server's port), starts a server
and a client (1 session x 1,000/s for --seconds, -o json), pairs each request with its echo in the
capture by (client port, server port, sequence), and takes the wire's round trip as the echo's stamp
minus the request's. The wire's round trips go through the same 256-bucket histogram and percentile
rule as skerrow's, so that the two sets of percentiles differ by what was measured, not by how it
was read. Prints per run p50, p90 and p99 of skerrow's final report and of the wire, their ratios
(skerrow / wire), the client's CPU per packet sent (utime + stime of /proc/PID/stat at its exit), and
at the end the median ratio over the runs.
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "wire"))
from capture import Capture, read_pcap  # noqa: E402

KEY = 4242
RATE = 1000
PERCENTILES = (50, 90, 99)

# ---- skerrow's histogram and percentile rule (src/client/counters.hpp, src/stats/client_stats.cpp) ----

BUCKETS = 256
LAST_BUCKET_LOWER = 15 << 30


def histogram_bucket(v):
    if v < 8:
        return v
    m = v.bit_length() - 1
    if m >= 34:
        return 255
    return 8 * (m - 2) + ((v >> (m - 3)) & 7)


def bucket_lower(i):
    if i < 8:
        return i
    return (8 + i % 8) << (i // 8 - 1)


def bucket_width(i):
    if i == 0 or i >= BUCKETS - 1:
        return 0
    if i < 8:
        return 1
    return 1 << (i // 8 - 1)


def percentile(h, p):
    total = sum(h)
    if total == 0:
        return 0
    target = min(max((total * p + 99) // 100, 1), total)
    before = 0
    for i in range(BUCKETS):
        if before + h[i] >= target:
            if i == BUCKETS - 1:
                return LAST_BUCKET_LOWER
            return bucket_lower(i) + (target - before) * bucket_width(i) // h[i]
        before += h[i]
    return LAST_BUCKET_LOWER


def read_like_skerrow(samples):
    """{p: value} of round trips (ns, each > 0) as skerrow reads its own: bucketed, interpolated in
    the bucket, and kept within the smallest and largest sample."""
    h = [0] * BUCKETS
    for v in samples:
        h[histogram_bucket(v)] += 1
    lo, hi = (min(samples), max(samples)) if samples else (0, 0)
    ranged = hi != 0 and lo <= hi
    out = {}
    for p in PERCENTILES:
        v = percentile(h, p)
        out[p] = v if v == 0 or not ranged else min(max(v, lo), hi)
    return out


def check_buckets():
    """Every value lands in a bucket whose bounds hold it: a slip in the transcription shows here."""
    for v in list(range(1, 5000)) + [(1 << k) + d for k in range(12, 34) for d in (-1, 0, 1, 12345)]:
        i = histogram_bucket(v)
        assert 0 < i < BUCKETS - 1 and bucket_lower(i) <= v < bucket_lower(i) + bucket_width(i), (v, i)
    assert histogram_bucket(1 << 34) == 255 and bucket_lower(255) == LAST_BUCKET_LOWER


# ---- one run ------------------------------------------------------------------------------------

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_bound(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


def stop(proc):
    """SIGINT, and a second one that ends a server's drain at once."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def cpu_seconds_at_exit(proc, bound):
    """Waits for proc to end without reaping it, reads its utime + stime (the zombie's stat keeps
    the whole process's times), then reaps it. None if it did not end within bound seconds."""
    deadline = time.time() + bound
    while time.time() < deadline:
        if os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG) is not None:
            with open(f"/proc/{proc.pid}/stat") as f:
                stat = f.read()
            fields = stat[stat.rfind(")") + 2:].split()  # fields[0] is the state, field 3 of stat(5)
            ticks = int(fields[11]) + int(fields[12])
            proc.wait()
            return ticks / os.sysconf("SC_CLK_TCK")
        time.sleep(0.05)
    return None


def final_report(text):
    for line in reversed(text.splitlines()):
        try:
            obj = json.loads(line)
        except ValueError:
            continue
        if obj.get("event") == "final":
            return obj
    return None


def wire_round_trips(datagrams, port):
    """Round trips (ns) of the capture: each request's first echo, by (client port, server port,
    sequence); the probe's sequence 0 is not a measurement."""
    sent_at = {}
    echoed_at = {}
    for d in datagrams:
        if d.sequence == 0:
            continue
        if d.dport == port:
            sent_at.setdefault((d.sport, d.dport, d.sequence), d.stamp_ns)
        elif d.sport == port:
            echoed_at.setdefault((d.dport, d.sport, d.sequence), d.stamp_ns)
    rtts = [echoed_at[k] - t for k, t in sent_at.items() if k in echoed_at]
    return rtts, len(sent_at), sum(1 for d in datagrams if d.sport == port)


def one_run(binary, seconds, work, n):
    port = free_port()
    pcap = os.path.join(work, f"run{n}.pcap")
    cap = Capture(pcap, port, port)
    server = client = None
    cap.start()
    try:
        server = subprocess.Popen([binary, "--server", "--key", str(KEY), "--base-port", str(port), "-n", "1",
                                   "-o", "json", "127.0.0.1"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not port_bound(port):
            if time.time() > deadline or server.poll() is not None:
                raise RuntimeError("the server did not start")
            time.sleep(0.05)
        out_path = os.path.join(work, f"run{n}.client.json")
        with open(out_path, "wb") as out:
            client = subprocess.Popen([binary, "--key", str(KEY), "--base-port", str(port), "-n", "1", "--no-probe",
                                       "--rate", str(RATE), "--duration", str(seconds), "-T", "1", "-o", "json",
                                       "127.0.0.1"],
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
            cpu = cpu_seconds_at_exit(client, seconds + 30)
        if cpu is None:
            raise RuntimeError("the client did not end")
    finally:
        for p in (client, server):
            if p is not None:
                stop(p)
        captured, dropped = cap.stop()
    with open(out_path) as f:
        report = final_report(f.read())
    if report is None:
        raise RuntimeError("the client printed no final report")
    rtts, requests, echoes = wire_round_trips(read_pcap(pcap), port)
    os.remove(pcap)
    return {"report": report, "rtts": rtts, "requests": requests, "echoes": echoes,
            "dropped": dropped, "cpu": cpu}


# ---- main -----------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--skerrow", default=os.path.join(ROOT, "build", "skerrow"))
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    binary = os.path.abspath(args.skerrow)
    if os.geteuid() != 0:
        sys.exit("wire_rtt: tcpdump needs root")
    check_buckets()

    print(f"wire_rtt: {binary}, 1 session x {RATE}/s for {args.seconds} s, {args.runs} runs; "
          f"ratio = skerrow / wire; ns", flush=True)
    head = " ".join(f"{'sk p' + str(p):>9} {'wire p' + str(p):>9} {'ratio':>6}" for p in PERCENTILES)
    print(f"{'run':>3} {head} {'pairs':>7} {'received':>8} {'cpu/pkt':>8}", flush=True)
    ratios = {p: [] for p in PERCENTILES}
    cpus = []
    notes = []
    with tempfile.TemporaryDirectory(prefix="skerrow-wire-rtt-") as work:
        for n in range(1, args.runs + 1):
            r = one_run(binary, args.seconds, work, n)
            report, rtts = r["report"], r["rtts"]
            wire = read_like_skerrow(rtts)
            cells = []
            for p in PERCENTILES:
                mine = report[f"rtt_p{p}_ns"]
                ratio = mine / wire[p] if wire[p] else float("nan")
                ratios[p].append(ratio)
                cells.append(f"{mine:>9} {wire[p]:>9} {ratio:>6.2f}")
            answered = report["received"] - report["duplicated"]
            cpu_ns = r["cpu"] * 1e9 / report["sent"] if report["sent"] else float("nan")
            cpus.append(cpu_ns)
            print(f"{n:>3} {' '.join(cells)} {len(rtts):>7} {report['received']:>8} {cpu_ns:>8.0f}", flush=True)
            if len(rtts) != answered:
                notes.append(f"run {n}: the capture pairs {len(rtts)} requests with an echo, skerrow answered "
                             f"{answered} (received {report['received']}, duplicated {report['duplicated']})")
            if r["requests"] != report["sent"]:
                notes.append(f"run {n}: the capture holds {r['requests']} requests, skerrow sent {report['sent']}")
            if r["dropped"]:
                notes.append(f"run {n}: tcpdump says the kernel dropped {r['dropped']} packets of the capture")
    print("median ratio: " + ", ".join(f"p{p} {statistics.median(ratios[p]):.2f}" for p in PERCENTILES)
          + f"; client CPU per packet sent: median {statistics.median(cpus):.0f} ns", flush=True)
    for note in notes:
        print("note: " + note, flush=True)
    if not notes:
        print("the capture pairs exactly the echoes skerrow counted, in every run", flush=True)


if __name__ == "__main__":
    main()
