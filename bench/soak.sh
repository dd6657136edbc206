#!/usr/bin/env bash
# Soak: a server and a client on loopback at SESSIONS sessions x RATE packets/s for SECONDS
# (default 32 x 1000 for 600 s). Samples both processes' resident memory (VmRSS) every 10 s and
# prints the curve, its start (first sample after the first minute) and end, the final counters'
# consistency, and every "ERROR" / "Error:" line. Exit 0 when the books hold and no error line
# appeared; the memory figures are for the reader to judge.
# Usage: bench/soak.sh [SECONDS] [--binary PATH] [--sessions N] [--rate R]
set -uo pipefail

seconds=600
binary=${SKERROW_BINARY:-$(cd "$(dirname "$0")/.." && pwd)/build-hard/skerrow}
sessions=32
rate=1000
while [ $# -gt 0 ]; do
  case $1 in
    --binary) binary=$2; shift 2 ;;
    --sessions) sessions=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    *) seconds=$1; shift ;;
  esac
done
[ -x "$binary" ] || { echo "$binary: not an executable; build it (see bench/README.md)" >&2; exit 1; }

work=$(mktemp -d /tmp/skerrow-soak.XXXXXX)
key=$(( (RANDOM << 30) | (RANDOM << 15) | RANDOM ))
base=$(( 20000 + RANDOM % 30000 ))

unset SKERROW_LOG
"$binary" --server --key "$key" --base-port "$base" --num-sessions "$sessions" --output json --interval 10 \
  --duration $((seconds + 60)) 127.0.0.1 >"$work/server.out" 2>"$work/server.err" &
server=$!
sleep 1
"$binary" --key "$key" --base-port "$base" --num-sessions "$sessions" --rate "$rate" --timeout 1 \
  --duration "$seconds" --output json --interval 10 127.0.0.1 >"$work/client.out" 2>"$work/client.err" &
client=$!

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo -; }
echo "soak: $sessions sessions x $rate/s for $seconds s; server pid $server, client pid $client; files in $work"
printf '%6s %14s %14s\n' t_s client_rss_kB server_rss_kB | tee "$work/rss.txt"
t=0
while kill -0 "$client" 2>/dev/null; do
  printf '%6d %14s %14s\n' "$t" "$(rss "$client")" "$(rss "$server")" | tee -a "$work/rss.txt"
  sleep 10
  t=$((t + 10))
done
wait "$client"
client_rc=$?
# The server drains for 5 s after the first SIGINT; the second one ends the drain.
kill -INT "$server" 2>/dev/null
sleep 0.3
kill -INT "$server" 2>/dev/null
for _ in $(seq 1 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
kill -0 "$server" 2>/dev/null && kill -KILL "$server"
wait "$server"
server_rc=$?

python3 - "$work" "$client_rc" "$server_rc" "$sessions" "$rate" "$(dirname "$0")" <<'EOF'
import sys
work, client_rc, server_rc, sessions, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
sys.path.insert(0, sys.argv[6])
from flood import final_report

def final(name):
    return final_report(open(f"{work}/{name}.out").read())

rows = [l.split() for l in open(f"{work}/rss.txt").read().splitlines()[1:]]
rows = [(int(t), int(c), int(s)) for t, c, s in rows if c.isdigit() and s.isdigit()]
ok = client_rc == 0 and server_rc == 0
if rows:
    after_minute = [r for r in rows if r[0] >= 60] or rows
    start, end = after_minute[0], rows[-1]
    peak_c = max(r[1] for r in after_minute)
    peak_s = max(r[2] for r in after_minute)
    print(f"RSS after the first minute (t={start[0]} s) -> end (t={end[0]} s): client {start[1]} -> {end[1]} kB"
          f" (peak {peak_c}), server {start[2]} -> {end[2]} kB (peak {peak_s})")
c, s = final("client"), final("server")
if not c or not s:
    print("MISMATCH: a final report is missing")
    sys.exit(1)
print("client final: " + ", ".join(f"{k} {c[k]}" for k in ("sent", "received", "lost", "duplicated", "reordered",
      "too_low", "too_high", "send_error", "recv_error")))
print("server final: " + ", ".join(f"{k} {s[k]}" for k in ("packets_received", "packets_sent", "invalid_key",
      "decode_error", "recv_error", "send_error")))
capacity = sessions * rate  # --timeout 1
in_flight = c["sent"] - (c["received"] - c["duplicated"]) - c["lost"]
checks = [
    ("client: sent = first answers + lost + in flight, 0 <= in flight <= capacity", 0 <= in_flight <= capacity),
    ("server: packets_received = packets_sent + invalid_key + decode_error + send_error",
     s["packets_received"] == s["packets_sent"] + s["invalid_key"] + s["decode_error"] + s["send_error"]),
    ("server received at least what the client sent (plus its probes)", s["packets_received"] >= c["sent"]),
    ("client's first answers <= server's echoes", c["received"] - c["duplicated"] <= s["packets_sent"]),
    ("no rejections on either side", s["invalid_key"] == s["decode_error"] == s["recv_error"] == 0 and
     c["too_low"] == c["too_high"] == 0),
]
for name, good in checks:
    ok &= good
    print(f"  {name}  [{'OK' if good else 'MISMATCH'}]")
print(f"  in flight at the end: {in_flight}; loss {c['lost'] / max(c['sent'], 1):.6%}")
errors = []
for name in ("client.err", "server.err"):
    for line in open(f"{work}/{name}"):
        if "ERROR" in line or line.startswith("Error:"):
            errors.append(f"{name}: {line.rstrip()}")
print(f"error lines: {len(errors)}")
for e in errors[:10]:
    print("  " + e)
ok &= not errors
print(f"exit codes: client {client_rc}, server {server_rc}")
print("OK" if ok else "MISMATCH")
sys.exit(0 if ok else 1)
EOF
rc=$?
[ $rc -eq 0 ] && rm -rf "$work"
exit $rc
