#!/usr/bin/env python3
"""skerrow's round trips beside the two floors on loopback, as one table.

Runs `client_load --accuracy N --seconds S` (one skerrow server; the user-space floor, the
kernel-stamped floor and a skerrow client, each at 1000 packets/s per session) REPEATS times for
each session count, and prints p50, p90, p99 and max of the three side by side, with skerrow's
ratios to both floors, the client's CPU time per packet sent, and the median ratio of the repeats against the targets (skerrow at most
1.0x the user-space floor, at most 1.15x the kernel-stamped floor, for p50 and p99).

    bench/rtt_table.py --client-load build/bench/client_load            # 3 x (1 and 32 sessions), about 4 min
    bench/rtt_table.py --client-load build/bench/client_load --sessions 1 --repeats 5
    bench/rtt_table.py --client-load build/bench/client_load --placement cross,same   # pinned: see client_load
    SKERROW_CLIENT_BINARY=/path/to/older/skerrow bench/rtt_table.py ...  # an older client, same floors
"""
import argparse
import json
import statistics
import subprocess
import sys

KINDS = (("user_floor", "user-space floor"), ("kernel_floor", "kernel-stamped floor"), ("skerrow", "skerrow"))
FIELDS = ("p50_ns", "p90_ns", "p99_ns", "max_ns")


def run_once(client_load, sessions, seconds, placement):
    done = subprocess.run([client_load, "--accuracy", str(sessions), "--seconds", str(seconds),
                           "--placement", placement],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=seconds * 3 + 120,
                          check=False)
    if done.returncode != 0:
        sys.exit(f"client_load failed ({done.returncode}): {done.stderr.strip()}")
    lines = [l for l in done.stdout.splitlines() if l.startswith("{")]
    if not lines:
        sys.exit(f"client_load printed no figures: {done.stdout!r}")
    return json.loads(lines[-1])


def us(ns):
    return f"{ns / 1000:8.1f}"


def ratio(a, b):
    return a / b if b else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--client-load", default="build/bench/client_load")
    parser.add_argument("--sessions", default="1,32", help="session counts, comma-separated (1..32)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--placement", default="free",
                        help="comma-separated: free (the scheduler's choice), cross (server on CPU 1, the "
                             "rest on CPU 0), same (all on CPU 0)")
    args = parser.parse_args()

    head = " | ".join(f"{title:^39}" for _, title in KINDS)
    sub = " | ".join("     p50      p90      p99      max" + "    " for _ in KINDS)
    for sessions, placement in [(int(s), p) for s in args.sessions.split(",") for p in args.placement.split(",")]:
        print(f"\n{sessions} session(s) x 1000 packets/s, {args.seconds} s per run, placement {placement}; microseconds")
        print(f"run | {head} | skerrow/user   p50   p99 | skerrow/kernel  p50   p99")
        print(f"    | {sub} |")
        ratios = {"user": ([], []), "kernel": ([], [])}
        for run in range(1, args.repeats + 1):
            r = run_once(args.client_load, sessions, args.seconds, placement)
            if min(r[k]["count"] for k, _ in KINDS) == 0:
                print(f"{run:>3} | no echoes in one of the three (left out): {json.dumps(r)}", flush=True)
                continue
            cells = " | ".join(" ".join(us(r[k][f]) for f in FIELDS) + "    " for k, _ in KINDS)
            sk = r["skerrow"]
            ru = (ratio(sk["p50_ns"], r["user_floor"]["p50_ns"]), ratio(sk["p99_ns"], r["user_floor"]["p99_ns"]))
            rk = (ratio(sk["p50_ns"], r["kernel_floor"]["p50_ns"]), ratio(sk["p99_ns"], r["kernel_floor"]["p99_ns"]))
            for i in range(2):
                ratios["user"][i].append(ru[i])
                ratios["kernel"][i].append(rk[i])
            note = "" if r.get("kernel_floor_fallbacks", 0) == 0 else f"  ({r['kernel_floor_fallbacks']} unstamped)"
            cpu = r.get("skerrow_cpu_us_per_packet", 0.0)
            print(f"{run:>3} | {cells} |              {ru[0]:5.2f} {ru[1]:5.2f} |                {rk[0]:5.2f} {rk[1]:5.2f}"
                  f"   (n={sk['count']}, client CPU {cpu:.2f} us/packet){note}", flush=True)
        if not ratios["user"][0]:
            continue
        med = {k: (statistics.median(v[0]), statistics.median(v[1])) for k, v in ratios.items()}
        ok_user = med["user"][0] <= 1.0 and med["user"][1] <= 1.0
        ok_kernel = med["kernel"][0] <= 1.15 and med["kernel"][1] <= 1.15
        print(f"median ratios: skerrow/user-space floor p50 {med['user'][0]:.2f}x p99 {med['user'][1]:.2f}x "
              f"(target <= 1.0x: {'met' if ok_user else 'NOT met'}); skerrow/kernel-stamped floor "
              f"p50 {med['kernel'][0]:.2f}x p99 {med['kernel'][1]:.2f}x (target <= 1.15x: "
              f"{'met' if ok_kernel else 'NOT met'})")


if __name__ == "__main__":
    main()
