#!/usr/bin/env python3
"""Many targets from one client, against one target at the same total rate, on loopback.

A server bound to 0.0.0.0 answers every 127.0.x.y address. Run A: --targets with N targets x 1
session x R packets/s. Run B: one target x 1 session x N*R packets/s. Both write JSON lines to a
file, serve /metrics, and run for SECONDS. Printed per run: CPU seconds and microseconds per probe
(user + system, from /proc), peak resident memory, threads, start-up (startup_ms: the snapshot in
which every target had sent; first_sends_ms: when the last target's first Glimmet was due, from the
client's debug log), 
/metrics scrape time and size (median and worst of the scrapes taken during the run), and whether
every target's final counts are exact (received = sent, lost = 0).

Usage: bench/fleet_load.py [--targets N] [--rate R] [--seconds S] [--binary PATH] [--only fleet|single]
With FLEET_LOAD_RSS_TIMELINE=1 in the environment, the client's resident memory every quarter
second goes to stderr as [[seconds, MiB], ...].
"""
import argparse
import json
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except OSError:
        return None


def status_field(pid, name):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def more_files():
    # Two sockets per target at start-up (its session's and its probe's): as root, room for 30,000
    # targets; otherwise the hard limit the account has.
    import resource
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (65536, 65536))
    except (ValueError, OSError):
        pass


def free_tcp_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def address(i):
    # 127.0.x.y with y in 1..250: the first target is 127.0.0.1.
    return f"127.{(i // 250) // 250}.{(i // 250) % 250}.{i % 250 + 1}"


def scrape(port):
    start = time.perf_counter()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        body = r.read()
    return time.perf_counter() - start, len(body)


def run_client(args, work, name, client_args, expected_targets):
    metrics_port = free_tcp_port()
    slug = name.split()[0]
    out_path = os.path.join(work, f"{slug}.out")
    err_path = os.path.join(work, f"{slug}.err")
    env = dict(os.environ)
    # The client's debug events say when each target's first Glimmet is due.
    env["SKERROW_LOG"] = "info,skerrow::client=debug"
    with open(out_path, "w") as out, open(err_path, "w") as err:
        proc = subprocess.Popen([args.binary, "--key", str(args.key), "--output", "json", "--metrics-listen",
                                 f"127.0.0.1:{metrics_port}", "--duration", str(args.seconds)] + client_args,
                                stdout=out, stderr=err, env=env, preexec_fn=more_files)
    started = time.monotonic()
    cpu = rss = threads = None
    rss_timeline = []
    scrapes = []
    next_scrape = started + 5
    while proc.poll() is None:
        time.sleep(0.25)
        c = cpu_seconds(proc.pid)
        if c is not None:
            cpu = c
            rss = status_field(proc.pid, "VmHWM") or rss
            threads = max(threads or 0, status_field(proc.pid, "Threads") or 0)
            now_rss = status_field(proc.pid, "VmRSS")
            if now_rss:
                rss_timeline.append((round(time.monotonic() - started, 1), now_rss // 1024))
        now = time.monotonic()
        if now >= next_scrape and now < started + args.seconds - 2:
            try:
                scrapes.append(scrape(metrics_port))
            except OSError:
                pass
            next_scrape = now + 5
    proc.wait()
    if os.environ.get("FLEET_LOAD_RSS_TIMELINE"):
        print(json.dumps(rss_timeline), file=sys.stderr)

    finals = {}
    startup_ms = None
    seen_sending = set()
    with open(out_path) as f:
        for line in f:
            try:
                j = json.loads(line)
            except ValueError:
                continue
            target = j.get("target", "single")
            if j["event"] == "final":
                finals[target] = j
            elif j["sent"] > 0 and target not in seen_sending:
                seen_sending.add(target)
                if len(seen_sending) == expected_targets:
                    startup_ms = j["uptime_ms"]
    sent = sum(j["sent"] for j in finals.values())
    exact = len(finals) == expected_targets and all(
        j["received"] == j["sent"] and j["lost"] == 0 and j["sent"] > 0 for j in finals.values())
    bad = [t for t, j in finals.items() if j["received"] != j["sent"] or j["lost"] != 0]
    first_sends = {}
    with open(err_path) as f:
        for line in f:
            m = re.search(r"target (\S+): \d+ sessions measuring, the first Glimmet at (\d+) ms of the run", line)
            if m and m.group(1) not in first_sends:
                first_sends[m.group(1)] = int(m.group(2))
    return {
        "name": name, "exit": proc.returncode, "cpu_s": cpu, "sent": sent,
        "us_per_probe": (cpu / sent * 1e6) if cpu and sent else None,
        "rss_mib": (rss or 0) / 1024, "threads": threads, "startup_ms": startup_ms,
        "first_sends_ms": max(first_sends.values()) if len(first_sends) == expected_targets else None,
        "scrape_ms_median": statistics.median(s[0] for s in scrapes) * 1e3 if scrapes else None,
        "scrape_ms_max": max(s[0] for s in scrapes) * 1e3 if scrapes else None,
        "scrape_bytes": scrapes[-1][1] if scrapes else None,
        "targets_reported": len(finals), "exact": exact, "inexact_targets": bad[:5],
        "lost": sum(j["lost"] for j in finals.values()),
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--targets", type=int, default=1000)
    p.add_argument("--rate", type=int, default=1)
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--binary", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                    "skerrow"))
    p.add_argument("--only", choices=["fleet", "single"])
    args = p.parse_args()
    args.key = random.randrange(1, 2**62)
    base = random.randrange(20000, 50000)
    work = tempfile.mkdtemp(prefix="skerrow-fleet.")
    n = args.targets

    targets = {"targets": [{"name": f"t{i:05d}", "host": address(i)} for i in range(n)]}
    path = os.path.join(work, "targets.json")
    with open(path, "w") as f:
        json.dump(targets, f)

    server_err = open(os.path.join(work, "server.err"), "w")
    # One server socket takes every target's probe at once when the run starts: at 10,000 targets
    # the default receive buffer (about 270 such datagrams) drops some, and with them the first
    # Glimmets of a few targets. A server that answers a fleet gets a larger one (4 MiB, the
    # usual net.core.rmem_max).
    server = subprocess.Popen([args.binary, "--server", "--key", str(args.key), "--base-port", str(base), "-n", "1",
                               "--recv-buffer", "4194304", "--interval", "60", "0.0.0.0"],
                              stdout=subprocess.DEVNULL, stderr=server_err)
    time.sleep(1)
    results = []
    try:
        if args.only != "single":
            results.append(run_client(args, work, f"fleet {n}x{args.rate}/s", [
                "--targets", path, "--base-port", str(base), "--num-sessions", "1", "--rate", str(args.rate)], n))
        if args.only != "fleet":
            results.append(run_client(args, work, f"single 1x{n * args.rate}/s", [
                "--base-port", str(base), "--num-sessions", "1", "--rate", str(n * args.rate), "127.0.0.1"], 1))
    finally:
        server.send_signal(signal.SIGINT)
        server.send_signal(signal.SIGINT)
        server.wait()
    for r in results:
        print(json.dumps(r))
    print(f"files in {work}", file=sys.stderr)


if __name__ == "__main__":
    main()
