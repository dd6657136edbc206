#!/usr/bin/env bash
# Smoke test of the Windows build's POST redirects and pin under Wine. Collector A redirects the
# first text of a short server run to collector B (another port, another host name, another
# scheme); B must get the statistics without the Basic credentials and the configured header, or
# nothing at all, and the run prints one retry line for a refused redirect. Then the pin with
# credentials set: a collector whose certificate does not match never sees the credentials, the
# configured header or a body byte, and the error names both digests (Wine writes a request head
# although the sending-request callback closed the request: only the HEAD that checks a new
# connection goes out there); a matching collector gets every text with them, each POST on a
# connection a HEAD has checked, also when the collector drops the checked connection once. Last,
# the metrics push through the same client: a text a second with the instance label.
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
start_collector matched "${tls[@]}"
start_collector dropped "${tls[@]}" --close-after-head 1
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
  printf '{"url": "%s://127.0.0.1:%s/api/v1/collect", "auth_secret": "s3cret", "headers": {"X-Api-Key": "k3y"}, "initial_sleep_ms": 100%s}\n' \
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
# Collectors with the pinned certificate: one that keeps its connections, one that drops the first
# connection a HEAD has checked.
for name in matched dropped; do
  base=$((base + 10))
  config "$name" https "$(port_of "$name")" ", \"tls_sha256\": \"$pin\""
  run "$name" --server --key 5 --base-port $base -n 1 --duration 2 -o json --tag wine \
    --config "$(winepath -w "$work/$name.json" 2>/dev/null)" 127.0.0.1 &
  runs+=($!)
done
for job in "${runs[@]}"; do wait "$job"; done
stop_collectors

requests() { grep -c '"event": "request"' "$work/$1" 2>/dev/null || true; }
no_auth() { ! grep -qE 'Authorization|X-Api-Key' "$work/$1"; }

check "307 to another port: the run exits 0" test "$(cat "$work/port.rc")" = 0
check "307 to another port: B receives the text" grep -qF '\"tag\":\"wine\"' "$work/port.b.record"
check "307 to another port: B gets no Authorization and no configured header" no_auth port.b.record
check "307 to another port: A gets the Basic credentials" grep -qF 'Basic c2tlcnJvdzpzM2NyZXQ=' "$work/port.a.record"
check "307 to another port: A gets the configured header" grep -qF '"X-Api-Key", "k3y"' "$work/port.a.record"
check "307 to another port: nothing printed about it" bash -c "! grep -q 'post error' '$work/port.err'"

check "308 to another host name: B receives the text" grep -qF '\"tag\":\"wine\"' "$work/host.b.record"
check "308 to another host name: B gets no Authorization and no configured header" no_auth host.b.record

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
check "pin mismatch: neither the credentials nor the configured header reach the server" no_auth mismatch.record
check "pin mismatch: the secret is never printed" bash -c "! grep -qF s3cret '$work/mismatch.err'"
# What Windows would not send and Wine does: the request heads that reached the mismatched server.
echo "# under Wine, request heads written to the mismatched server: $(grep -c '"event": "head"' "$work/mismatch.record")" \
  "($(grep -c '"method": "HEAD"' "$work/mismatch.record") of them the HEAD that checks a connection)"

# Every POST with the credentials and the configured header, each on a connection where a HEAD
# without them came first; a head without them (a request stopped on a new connection) has no body.
checked_posts() {
  python3 -c '
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
checked, posts = set(), 0
for e in events:
    names = [h[0] for h in e.get("headers", [])]
    secret = "Authorization" in names or "X-Api-Key" in names
    if e["event"] == "head" and e["method"] == "HEAD":
        if secret: sys.exit("a HEAD with secrets")
        checked.add(e["connection"])
    elif e["event"] == "request":
        if not secret:
            if e["body_base64"]: sys.exit("a body without the credentials")
            continue
        if e["connection"] not in checked: sys.exit("secrets on an unchecked connection")
        if "\"tag\":\"wine\"" not in e["body"]: sys.exit("no statistics")
        posts += 1
sys.exit(0 if posts >= int(sys.argv[2]) else "only %d posts" % posts)' "$work/$1" "$2"
}
check "pin match: the run exits 0" test "$(cat "$work/matched.rc")" = 0
check "pin match: every text arrives with the credentials on a checked connection" checked_posts matched.record 2
check "pin match: nothing printed about it" bash -c "! grep -q 'post error' '$work/matched.err'"
check "pin match, checked connection dropped once: the run exits 0" test "$(cat "$work/dropped.rc")" = 0
check "pin match, checked connection dropped once: secrets only on checked connections" checked_posts dropped.record 2
check "pin match, checked connection dropped once: nothing printed about it" \
  bash -c "! grep -q 'post error' '$work/dropped.err'"

# The metrics push goes through the same client: samples with the instance label, every interval.
start_collector pushed --path /api/v1/import/prometheus --status 204
push_port=$(port_of pushed)
run push --server --key 1 --base-port 39590 -n 1 --duration 2 --metrics-instance wine-box \
  --metrics-push "http://127.0.0.1:$push_port/api/v1/import/prometheus" 127.0.0.1
stop_collectors
pushed_texts() {
  python3 -c '
import json, sys
texts = [json.loads(l) for l in open(sys.argv[1]) if "\"request\"" in l]
texts = [t for t in texts if t["event"] == "request"]
for t in texts:
    if dict(t["headers"]).get("Content-Type") != "text/plain; version=0.0.4": sys.exit("content type")
    if "skerrow_up{instance=\"wine-box\",role=\"server\"} 1 " not in t["body"]: sys.exit("no instance label")
sys.exit(0 if len(texts) >= 3 else "only %d texts" % len(texts))' "$work/$1"
}
check "metrics push: the run exits 0" test "$(cat "$work/push.rc")" = 0
check "metrics push: a text a second with the instance label, the last one at the end" pushed_texts pushed.record

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
