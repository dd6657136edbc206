#!/usr/bin/env bash
# Smoke test of the Windows build's POST redirects and pin under Wine. Collector A redirects the
# first text of a short server run to collector B (another port, another host name, another
# scheme); B must get the statistics without the Basic credentials, or nothing at all, and the run
# prints one retry line for a refused redirect. Then a collector whose certificate does not match
# the pin: the error names both digests and no body byte reaches it. (Wine writes the request head
# although the sending-request callback closed the request; Windows sends nothing.)
# Usage: tests/wine/post_smoke.sh path/to/skerrow.exe
set -u

source "$(dirname "$0")/wine_env.sh" post "$@"

collector="$(dirname "$0")/../../scripts/collector.py"
python=/usr/bin/python3
[[ -x $python ]] || python=python3

# run NAME ARGS...: the program with its output through pipes, bounded in time.
run() {
  local name=$1
  shift
  timeout -k 5 60 wine "$exe" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.rc"
}

# start_collector NAME ARGS... starts a collector in the background; port_of NAME waits for its port.
pids=()
start_collector() {
  local name=$1
  shift
  "$python" "$collector" --port 0 --record "$work/$name.record" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
}
port_of() {
  local port=""
  for _ in $(seq 1 200); do
    port=$(sed -n 's/^collector listening on .*:\([0-9]*\)\/.*/\1/p' "$work/$1.log" 2>/dev/null)
    [[ -n $port ]] && break
    sleep 0.1
  done
  echo "$port"
}
stop_collectors() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_collectors; cleanup' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=other.invalid >/dev/null 2>&1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/other-key.pem" -out "$work/other-cert.pem" -days 2 \
  -subj /CN=other.invalid >/dev/null 2>&1
digest() { openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/.*=//' | tr -d : | tr A-F a-f; }
pin=$(digest "$work/cert.pem")
other=$(digest "$work/other-cert.pem")

# The first start creates the prefix and prints Wine's own notes: keep that out of the checks.
wine "$exe" --version </dev/null >/dev/null 2>&1

# Every run drains for 5 seconds at its end, so the rows run side by side, each with its own ports.
# A row: NAME A_SCHEME STATUS B_SCHEME B_HOST; A answers the first request with STATUS to B.
rows=("port http 307 http 127.0.0.1" "host http 308 http localhost" "tls http 302 https 127.0.0.1"
  "pinned https 307 http 127.0.0.1")
tls=(--tls "$work/cert.pem" "$work/key.pem")
for row in "${rows[@]}"; do
  read -r name a_scheme status b_scheme b_host <<<"$row"
  if [[ $b_scheme == https ]]; then start_collector "$name.b" "${tls[@]}"; else start_collector "$name.b"; fi
done
start_collector mismatch --tls "$work/other-cert.pem" "$work/other-key.pem"
for row in "${rows[@]}"; do
  read -r name a_scheme status b_scheme b_host <<<"$row"
  b_url="$b_scheme://$b_host:$(port_of "$name.b")/api/v1/collect"
  if [[ $a_scheme == https ]]; then
    start_collector "$name.a" --script "$status:location=$b_url" "${tls[@]}"
  else
    start_collector "$name.a" --script "$status:location=$b_url"
  fi
done
config() {  # config NAME SCHEME PORT EXTRA
  printf '{"url": "%s://127.0.0.1:%s/api/v1/collect", "auth_secret": "s3cret", "initial_sleep_ms": 100%s}\n' \
    "$2" "$3" "$4" >"$work/$1.json"
}
runs=()
base=39500
for row in "${rows[@]}"; do
  read -r name a_scheme status b_scheme b_host <<<"$row"
  extra=""
  [[ $a_scheme == https ]] && extra=", \"tls_sha256\": \"$pin\""
  config "$name" "$a_scheme" "$(port_of "$name.a")" "$extra"
  run "$name" --server --key 5 --base-port $base -n 1 --duration 1 -o json --tag wine \
    --config "$(winepath -w "$work/$name.json" 2>/dev/null)" 127.0.0.1 &
  runs+=($!)
  base=$((base + 10))
done
# A collector with another certificate than the pinned one: every attempt fails in the callback.
config mismatch https "$(port_of mismatch)" ", \"tls_sha256\": \"$pin\""
run mismatch --server --key 5 --base-port $base -n 1 --duration 1 -o json --tag wine \
  --config "$(winepath -w "$work/mismatch.json" 2>/dev/null)" 127.0.0.1 &
runs+=($!)
for job in "${runs[@]}"; do wait "$job"; done
stop_collectors

requests() { grep -c '"event": "request"' "$work/$1" 2>/dev/null || true; }
no_auth() { ! grep -qF 'Authorization' "$work/$1"; }

check "307 to another port: the run exits 0" test "$(cat "$work/port.rc")" = 0
check "307 to another port: B receives the text" grep -qF '\"tag\":\"wine\"' "$work/port.b.record"
check "307 to another port: B gets no Authorization" no_auth port.b.record
check "307 to another port: A gets the Basic credentials" grep -qF 'Basic c2tlcnJvdzpzM2NyZXQ=' "$work/port.a.record"
check "307 to another port: nothing printed about it" bash -c "! grep -q 'post error' '$work/port.err'"

check "308 to another host name: B receives the text" grep -qF '\"tag\":\"wine\"' "$work/host.b.record"
check "308 to another host name: B gets no Authorization" no_auth host.b.record

check "302 from http to https: refused, one retry line" \
  grep -qF "post error: request failed: redirect (HTTP 302 Found) to https://127.0.0.1:" "$work/tls.err"
check "302 from http to https: the line says why" grep -qF "refused: the collector's URL is plain http, retrying in" "$work/tls.err"
check "302 from http to https: B sees not even a connection" test ! -s "$work/tls.b.record"
check "302 from http to https: A takes the text on the retry" test "$(requests tls.a.record)" -ge 2

check "pinned 307 to http: refused" grep -qF "refused: the collector's certificate is pinned, retrying in" "$work/pinned.err"
check "pinned 307 to http: B sees not even a connection" test ! -s "$work/pinned.b.record"
check "pinned 307 to http: A takes the text on the retry" test "$(requests pinned.a.record)" -ge 2

# The pin mismatch: the error names both digests, and the run ends after the 5-second drain.
check "pin mismatch: the error names both digests" \
  grep -qF "certificate fingerprint mismatch: expected $pin, got $other" "$work/mismatch.err"
check "pin mismatch: no body byte reaches the server" python3 -c '
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
sys.exit(1 if any(e["event"] == "request" and e["body_base64"] for e in events) else 0)' "$work/mismatch.record"
check "pin mismatch: the secret is never printed" bash -c "! grep -qF s3cret '$work/mismatch.err'"
# What Windows would not send and Wine does: the request heads that reached the mismatched server.
echo "# under Wine, request heads written to the mismatched server: $(grep -c '"event": "head"' "$work/mismatch.record")"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
