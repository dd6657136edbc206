#!/usr/bin/env bash
# Smoke test of the Windows build's metrics endpoint under Wine: a server run with --metrics-listen
# serves GET /metrics to a reader on the Linux side (after echoing a few Glimmets sent from there),
# answers 404 elsewhere, serves the live page at / and its snapshots at /api/snapshots, and a port that is already taken ends start-up with exit code 1.
# Usage: tests/wine/metrics_smoke.sh path/to/skerrow.exe
set -u

source "$(dirname "$0")/wine_env.sh" metrics "$@"

free_tcp_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The first start creates the prefix and prints Wine's own notes: keep that out of the checks.
wine "$exe" --version </dev/null >/dev/null 2>&1

# A server under Wine with the endpoint; the Linux side echoes 20 Glimmets through it, then reads
# /metrics (retrying until the endpoint is up) and a path that does not exist.
port=39400
metrics=$(free_tcp_port)
{
  timeout -k 5 60 wine "$exe" --server --key 42 --base-port $port -n 1 --duration 6 --tag wine \
    --metrics-listen "127.0.0.1:$metrics" </dev/null >"$work/server.out" 2>"$work/server.err"
  echo $? >"$work/server.rc"
} &
server_job=$!
python3 - "$port" "$metrics" "$work" >"$work/reader.log" 2>&1 <<'PY'
import socket, struct, sys, time, urllib.error, urllib.request
port, metrics, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.3)
echoed, seq, deadline = 0, 1, time.time() + 20
while echoed < 20 and time.time() < deadline:
    s.sendto(struct.pack(">QQQHHI", seq, 42, 7, 0, 0, 0), ("127.0.0.1", port))
    try:
        s.recvfrom(64)
        echoed += 1
        seq += 1
    except OSError:
        pass
print(f"echoed {echoed}")
url = f"http://127.0.0.1:{metrics}"
while time.time() < deadline:
    try:
        with urllib.request.urlopen(url + "/metrics", timeout=2) as r:
            open(f"{work}/metrics.txt", "wb").write(r.read())
            open(f"{work}/metrics.type", "w").write(r.headers["Content-Type"])
        break
    except OSError:
        time.sleep(0.2)
try:
    urllib.request.urlopen(url + "/elsewhere", timeout=2)
except urllib.error.HTTPError as e:
    open(f"{work}/elsewhere.status", "w").write(str(e.code))
# The live page, and its snapshots once the first interval has passed.
try:
    with urllib.request.urlopen(url + "/", timeout=2) as r:
        open(f"{work}/page.html", "wb").write(r.read())
        open(f"{work}/page.headers", "w").write(str(r.headers))
except OSError as e:
    print(f"page: {e}")
while time.time() < deadline:
    try:
        with urllib.request.urlopen(url + "/api/snapshots?after=0", timeout=2) as r:
            body = r.read()
        if b'"last":0,' not in body:
            open(f"{work}/snapshots.json", "wb").write(body)
            break
    except OSError:
        pass
    time.sleep(0.3)
PY
wait $server_job

check "the Linux side reads /metrics from the Windows server" test -s "$work/metrics.txt"
check "the answer is the text exposition format" has metrics.type "text/plain; version=0.0.4"
check "skerrow_up is 1" has metrics.txt 'skerrow_up{role="server",tag="wine"} 1'
check "the echoes are counted in skerrow_packets_sent_total" python3 -c '
import re, sys
text = open(sys.argv[1]).read()
m = re.search(r"^skerrow_packets_sent_total\{role=\"server\",tag=\"wine\"\} (\d+)$", text, re.M)
sys.exit(0 if m and int(m.group(1)) >= 20 else 1)' "$work/metrics.txt"
check "the exposition ends with a bare line feed" python3 -c '
import sys
text = open(sys.argv[1], "rb").read()
sys.exit(0 if text.endswith(b"\n") and not text.endswith(b"\n\n") and b"\r" not in text else 1)' "$work/metrics.txt"
if command -v promtool >/dev/null 2>&1; then
  check "promtool check metrics finds nothing to say" bash -c "promtool check metrics <'$work/metrics.txt' >'$work/promtool.out' 2>&1 && ! test -s '$work/promtool.out'"
fi
check "another path gets 404" has elsewhere.status "404"
check "GET / serves the live page" has page.html 'id="chart-main"'
check "the page comes with its Content-Security-Policy" has page.headers "Content-Security-Policy: default-src 'none'"
check "GET /api/snapshots serves the server's snapshots" python3 -c '
import json, sys
body = json.load(open(sys.argv[1]))
snapshots = body["snapshots"]
ok = body["run"]["role"] == "server" and body["run"]["tag"] == "wine" and len(snapshots) == body["last"] >= 1
sys.exit(0 if ok and snapshots[-1]["event"] == "stats" and "packets_sent" in snapshots[-1] else 1)' "$work/snapshots.json"
check "the server ends normally after --duration" test "$(cat "$work/server.rc")" = 0
check "the server prints its final report" has server.out "final"

# A port already taken on the Linux side: start-up ends before any socket of the run is bound.
holder_out="$work/holder.port"
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open(sys.argv[1], "w").write(str(s.getsockname()[1])); time.sleep(30)' "$holder_out" &
holder=$!
for _ in $(seq 1 50); do [[ -s $holder_out ]] && break; sleep 0.1; done
busy=$(cat "$holder_out")
timeout -k 5 60 wine "$exe" --server --key 42 --base-port 39410 -n 1 --duration 1 \
  --metrics-listen "127.0.0.1:$busy" </dev/null >"$work/busy.out" 2>"$work/busy.err"
echo $? >"$work/busy.rc"
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
check "a taken port ends start-up with exit code 1" test "$(cat "$work/busy.rc")" = 1
check "with the cannot-listen error" has busy.err "Error: cannot listen on 127.0.0.1:$busy: "
check "before the run starts" bash -c "! grep -q 'Starting server' '$work/busy.err'"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
