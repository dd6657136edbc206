#!/usr/bin/env bash
# Smoke test of the Windows build under Wine: exit codes, standard streams through pipes, the
# texts printed before any run starts, a server echoing, a client measuring against the Linux
# server, and POST to the local collector over HTTP and pinned HTTPS.
# Usage: tests/wine/smoke.sh path/to/skerrow.exe
set -u

source "$(dirname "$0")/wine_env.sh" smoke "$@"

# run NAME ARGS...: runs the program with its output going through pipes (never a terminal),
# bounded in time; leaves $work/NAME.out, $work/NAME.err and the exit code in $work/NAME.rc.
run() {
  local name=$1
  shift
  {
    timeout -k 5 60 wine "$exe" "$@" </dev/null 2>&1 1>&3 3>&- | cat >"$work/$name.err"
    echo "${PIPESTATUS[0]}" >"$work/$name.rc"
  } 3>&1 | cat >"$work/$name.out"
}
rc() { cat "$work/$1.rc"; }
no_cr() { ! grep -q $'\r' "$work/$1"; }

# The first start creates the prefix and prints Wine's own notes: keep that out of the checks.
wine "$exe" --version </dev/null >/dev/null 2>&1

run version --version
check "--version exits 0" test "$(rc version)" = 0
check "--version prints skerrow 2.22.1-" has version.out "skerrow 2.22.1-"
check "--version ends with a bare line feed" no_cr version.out

run help --help
check "--help exits 0" test "$(rc help)" = 0
check "--help prints the usage on stdout" has help.out "Usage: skerrow"

run parse_error --port-nope
check "an unknown option exits 2" test "$(rc parse_error)" = 2
check "the parser error names the option" has parse_error.err "--port-nope"

run no_args
check "no arguments exit 1" test "$(rc no_args)" = 1
printf 'Error: --key is required\n' >"$work/no_args.expected"
check "no arguments print exactly the missing key error" cmp -s "$work/no_args.err" "$work/no_args.expected"

run license --license
check "--license exits 0" test "$(rc license)" = 0
check "--license prints the MIT License" has license.out "MIT License"

run example --config
check "--config alone exits 0" test "$(rc example)" = 0
cat >"$work/example.expected" <<'EOF'
{
  "url": "http://127.0.0.1:3000/api/v1/collect",
  "auth_secret": "hunbawlotkiv",
  "headers": {
    "X-Skerrow-Source": "skerrow"
  },
  "timeout_secs": 5,
  "max_queue_size": 86400,
  "initial_sleep_ms": 500,
  "max_sleep_ms": 64000
}
EOF
check "--config alone prints the example exactly" cmp -s "$work/example.out" "$work/example.expected"
check "standard output is in binary mode (no carriage returns)" no_cr example.out

# Arguments reach the parser as UTF-8: a non-ASCII tag is accepted, and the run stops at a later check.
run utf8_tag --tag "é" --key 1 --interval 0 127.0.0.1
check "a non-ASCII tag passes the parser" test "$(rc utf8_tag)" = 1
check "the run stops at the interval check" has utf8_tag.err "Error: --interval must be greater than zero"

# A value that begins with "/" is a value, as on Linux: skerrow's options are "-x" and "--name"
# only. Wine maps the path through its Z: drive; the file is read, and its own error ends the run.
printf '{"url": "http://127.0.0.1:9/", "max_queue_size": 0}\n' >"$work/post.json"
run slash_config --server --key 1 --tag wine --config "$work/post.json" 127.0.0.1
check "a --config path beginning with / is taken as the value" test "$(rc slash_config)" = 1
check "the file at that path is read" has slash_config.err "max_queue_size must be >= 1 (got 0)"
check "the path is not taken for an option" bash -c "! grep -q 'not expected' '$work/slash_config.err'"

# The start-up log lines of a short server run, in both formats.
run server_pretty --server --key 1 --duration 1 --base-port 39000 -n 1 127.0.0.1
check "a server run logs skerrow starting (pretty)" has server_pretty.err "skerrow starting"
run server_json --server --key 1 --duration 1 --base-port 39000 -n 1 --log-format json 127.0.0.1
check "a server run logs skerrow starting (json)" has server_json.err '"message":"skerrow starting"'
check "log lines end with a bare line feed" no_cr server_json.err

# Colour codes only on a console: standard error through a pipe or into a file gets none, even
# without NO_COLOR.
no_esc() { ! grep -q $'\x1b' "$work/$1"; }
NO_COLOR= run server_pipe --server --key 1 --duration 1 --base-port 39000 -n 1 127.0.0.1
check "no colour codes through a pipe" no_esc server_pipe.err
NO_COLOR= timeout -k 5 60 wine "$exe" --server --key 1 --duration 1 --base-port 39000 -n 1 127.0.0.1 \
  </dev/null >/dev/null 2>"$work/server_file.err"
check "a log line reaches a file" has server_file.err "skerrow starting"
check "no colour codes in a file" no_esc server_file.err

# A server under Wine echoes a datagram sent from Linux, then ends after its duration with the
# final report.
port=39100
{
  timeout -k 5 60 wine "$exe" --server --key 42 --base-port $port -n 1 --duration 2 127.0.0.1 \
    </dev/null >"$work/echo.out" 2>"$work/echo.err"
  echo $? >"$work/echo.rc"
} &
server_job=$!
python3 - "$port" >"$work/echo.reply" 2>&1 <<'PY'
import socket, struct, sys, time
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.3)
probe = struct.pack(">QQQHHI", 1, 42, 7, 0, 0, 0)
deadline = time.time() + 20
while time.time() < deadline:
    s.sendto(probe, ("127.0.0.1", port))
    try:
        data, _ = s.recvfrom(64)
    except OSError:
        continue
    seq, key, payload, first, last, _ = struct.unpack(">QQQHHI", data)
    print(f"echo seq={seq} key={key} payload={payload} first={first} last={last}")
    break
PY
wait $server_job
check "the server echoes a datagram with its port range" has echo.reply "echo seq=1 key=42 payload=7 first=$port last=$port"
check "the server exits 0 after --duration" test "$(rc echo)" = 0
check "the server prints its final report" has echo.out "final: packets_received="
check "the end of the run is not counted as a receive error" has echo.out "recv_error=0"

# A server under Wine on the wildcard answers a client connected to the address it asked. Wine 8
# hands over each datagram's destination (WSARecvMsg with IP_PKTINFO) but ignores the source in
# WSASendMsg's control data, so its answer to 127.0.0.2 leaves from 127.0.0.1: that address is only
# reported here, and only Windows can show the answer leaving from it.
wildcard_echo() {  # name, bind address, port, addresses to ask
  local name=$1 bind=$2 port=$3
  shift 3
  {
    timeout -k 5 60 wine "$exe" --server --key 42 --base-port "$port" -n 1 --duration 6 "$bind" \
      </dev/null >"$work/$name.out" 2>"$work/$name.err"
    echo $? >"$work/$name.rc"
  } &
  local job=$!
  python3 - "$port" "$@" >"$work/$name.reply" 2>&1 <<'PY'
import socket, struct, sys, time
port = int(sys.argv[1])
probe = struct.pack(">QQQHHI", 1, 42, 7, 0, 0, 0)
wait = 20  # for the server to start, at the first address
for address in sys.argv[2:]:
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    # Connected, as a client session's socket: only answers from exactly there reach it.
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.settimeout(0.3)
    s.connect((address, port))
    deadline, answered = time.time() + wait, False
    while time.time() < deadline and not answered:
        try:
            s.send(probe)
            data = s.recv(64)
        except OSError:
            time.sleep(0.1)  # not serving yet (port unreachable)
            continue
        answered = len(data) == 32
    wait = 2
    if not answered:  # where does the answer come from, then?
        u = socket.socket(family, socket.SOCK_DGRAM)
        u.settimeout(1)
        u.sendto(probe, (address, port))
        try:
            print(f"no echo at {address}; an unconnected socket gets it from {u.recvfrom(64)[1][0]}")
        except OSError:
            print(f"no echo at {address} at all")
        continue
    print(f"echo at {address}")
PY
  wait $job
}
wildcard_echo wildcard4 0.0.0.0 39110 127.0.0.1 127.0.0.2
wildcard_echo wildcard6 :: 39120 ::1
check "a server on 0.0.0.0 answers a client connected to 127.0.0.1" has wildcard4.reply "echo at 127.0.0.1"
check "a server on :: answers a client connected to ::1" has wildcard6.reply "echo at ::1"
check "the servers on the wildcard exit 0" test "$(rc wildcard4)$(rc wildcard6)" = 00
check "the servers on the wildcard count no receive or send error" \
  bash -c '! grep -hE "(recv|send)_error=[1-9]" "$1"/wildcard4.out "$1"/wildcard6.out' _ "$work"
echo "# under Wine, 127.0.0.2: $(grep 127.0.0.2 "$work/wildcard4.reply")"

# The client under Wine against the Linux server on loopback for 3 seconds: the probe, the paced
# sessions (overlapped receives, the raised timer resolution) and the final JSON report.
port=39200
server_bin="$(dirname "$exe")/../build/skerrow"
if [[ -x "$server_bin" ]]; then
  "$server_bin" --server --key 42 --base-port $port -n 2 --duration 30 127.0.0.1 >/dev/null 2>&1 &
  linux_server=$!
  sleep 0.5
  SKERROW_LOG=debug run client_json --key 42 --base-port $port -n 2 --rate 50 --duration 3 -o json 127.0.0.1
  kill -INT $linux_server 2>/dev/null || true
  kill -INT $linux_server 2>/dev/null || true
  wait $linux_server 2>/dev/null || true
  check "the client exits 0 after --duration" test "$(rc client_json)" = 0
  check "the client prints a final JSON report" has client_json.out '"event":"final"'
  check "the final report counts echoes received" python3 -c '
import json, sys
final = [json.loads(l) for l in open(sys.argv[1]) if "\"final\"" in l][-1]
sys.exit(0 if final["received"] > 0 and final["sent"] >= final["received"] else 1)' "$work/client_json.out"
  # Which clock times the echoes: the kernel's stamps where Windows gives them, else the session's
  # own reading when it reads them (Wine refuses SIO_TIMESTAMPING).
  check "the client logs which clock times the echoes" \
    grep -qE "Receive timestamps (from the kernel, clock performance counter|refused .*; echoes are timed when read, clock (tsc|monotonic))" \
    "$work/client_json.err"
  grep -hoE "Receive timestamps [^;]*(; echoes are timed when read, clock [a-z]+)?" "$work/client_json.err" | head -1
else
  check "the Linux server for the client smoke exists ($server_bin)" false
fi

# POST from Windows: a server run under Wine posts its snapshots and final report to the local
# collector over plain HTTP with Basic credentials, and over HTTPS pinned to a self-signed,
# other-host certificate (the leaf digest is all that is checked).
collector="$(dirname "$0")/../../scripts/collector.py"
python=/usr/bin/python3
[[ -x $python ]] || python=python3
post_case() {  # post_case NAME SCHEME EXTRA_CONFIG COLLECTOR_ARGS...
  local name=$1 scheme=$2 extra=$3
  shift 3
  "$python" "$collector" --port 0 --record "$work/$name.record" "$@" >"$work/$name.collector" 2>&1 &
  local pid=$!
  local port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^collector listening on .*:\([0-9]*\)\/.*/\1/p' "$work/$name.collector")
    [[ -n $port ]] && break
    sleep 0.1
  done
  printf '{"url": "%s://127.0.0.1:%s/api/v1/collect", "auth_secret": "s3cret"%s}\n' "$scheme" "$port" "$extra" \
    >"$work/$name.json"
  run "$name" --server --key 5 --base-port 39300 -n 1 --duration 1 -o json --tag wine \
    --config "$(winepath -w "$work/$name.json" 2>/dev/null)" 127.0.0.1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
post_case post_http http ""
check "a server posting over HTTP exits 0" test "$(rc post_http)" = 0
check "the collector receives the final report over HTTP" grep -qF '\"event\":\"final\"' "$work/post_http.record"
check "the collector receives the Basic credentials" grep -qF 'Basic c2tlcnJvdzpzM2NyZXQ=' "$work/post_http.record"
check "the secret is never printed" bash -c "! grep -qF s3cret '$work/post_http.err' '$work/post_http.out'"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=other.invalid >/dev/null 2>&1
pin=$(openssl x509 -in "$work/cert.pem" -noout -fingerprint -sha256 | sed 's/.*=//')
post_case post_pinned https ", \"tls_sha256\": \"$pin\"" --tls "$work/cert.pem" "$work/key.pem"
check "a server posting over pinned HTTPS exits 0" test "$(rc post_pinned)" = 0
check "the pinned run prints the normalised pin" grep -qiF "post tls pin sha256=$(echo "$pin" | tr -d : | tr A-F a-f)" "$work/post_pinned.err"
check "the collector receives the final report over pinned HTTPS" grep -qF '\"event\":\"final\"' "$work/post_pinned.record"

# Reports from PowerShell: a recording as Windows PowerShell 5.1's `>` writes it (UTF-16LE with its
# byte-order mark, CRLF line ends) is read, and --report-out writes the page itself (the bytes are
# ours, whatever the shell would do to them), whole, in place of an older page, and nothing beside it.
python3 - "$work/ps.jsonl" "$work/utf8.jsonl" <<'PY'
import sys
lines = []
for i in range(30):
    lines.append('{"duplicated":0,"event":"stats","icmp_host_unreachable":0,"icmp_network_unreachable":0,'
                 '"icmp_port_unreachable":0,"lost":%d,"received":%d,"recv_error":0,"reordered":0,"rtt_avg_ns":315260,'
                 '"rtt_max_ns":912000,"rtt_min_ns":201000,"rtt_p50_ns":298000,"rtt_p90_ns":401000,"rtt_p95_ns":455000,'
                 '"rtt_p99_ns":700000,"send_error":0,"sent":%d,"tag":"K\\u00f6ln","timestamp":"2026-03-01T09:15:%02d.048123900+00:00",'
                 '"too_high":0,"too_low":0,"uptime_ms":%d}' % (i, 32 * (i + 1) - i, 32 * (i + 1), i, (i + 1) * 1000))
text = "2026-03-01T09:15:00Z INFO skerrow starting\n" + "\n".join(lines) + "\n"
open(sys.argv[1], "wb").write(b"\xff\xfe" + text.replace("\n", "\r\n").encode("utf-16-le"))
open(sys.argv[2], "wb").write(text.encode())
PY
printf 'an older page\n' >"$work/ps.html"
run report_ps --report "$(winepath -w "$work/ps.jsonl" 2>/dev/null)" --report-out "$(winepath -w "$work/ps.html" 2>/dev/null)"
check "--report-out of a UTF-16 recording exits 0" test "$(rc report_ps)" = 0
check "--report-out writes nothing on standard output" test ! -s "$work/report_ps.out"
check "the page holds every snapshot of the UTF-16 recording" grep -qF '"snapshots":30' "$work/ps.html"
check "the page replaced the older one, whole" bash -c "tail -c 15 '$work/ps.html' | grep -qF '</body></html>'"
check "no part of a page is left beside it" test "$(find "$work" -name 'ps.html.*' | wc -l)" = 0
check "the page is ASCII, without carriage returns" bash -c "! LC_ALL=C grep -q '[^ -~]' <(tr -d '\n\t' <'$work/ps.html')"
run report_utf8 --report "$(winepath -w "$work/utf8.jsonl" 2>/dev/null)"
check "the UTF-16 recording draws the page of its UTF-8 twin" \
  cmp -s <(sed 's/utf8\.jsonl/ps.jsonl/' "$work/report_utf8.out") "$work/ps.html"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
