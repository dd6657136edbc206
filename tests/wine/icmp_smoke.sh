#!/usr/bin/env bash
# What Wine does to a UDP socket after an ICMP "port unreachable", and that the client lives with
# it: the smallest Winsock program that shows the behaviour (tests/wine/icmp_receive.cpp), then
# the client under Wine against a Linux server that is killed (no drain) and started again.
# Usage: tests/wine/icmp_smoke.sh path/to/skerrow.exe
set -u

source "$(dirname "$0")/wine_env.sh" icmp "$@"
here=$(cd "$(dirname "$0")" && pwd)

wine "$exe" --version </dev/null >/dev/null 2>&1  # creates the prefix

# 1. The plain program. Its lines are printed for the record; the remedy (a new socket hears the
#    server) must hold whatever Wine does to the old one.
if x86_64-w64-mingw32-g++-posix -O1 -static -o "$work/icmp_receive.exe" "$here/icmp_receive.cpp" -lws2_32; then
  timeout -k 5 60 wine "$work/icmp_receive.exe" 39411 </dev/null >"$work/icmp.out" 2>&1
  sed 's/^/  wine: /' "$work/icmp.out"
  check "a new socket hears the server after the old one saw the ICMP error" has icmp.out "new socket: delivered 4"
else
  check "the plain Winsock program builds" false
fi

# 2. The client under Wine; its server is killed without a drain and started again on the same port.
server_bin="$here/../../build/skerrow"
port=39420
start_server() {
  "$server_bin" --server --key 42 --base-port $port -n 1 --duration 60 127.0.0.1 >/dev/null 2>&1 &
  server=$!
}
if [[ ! -x $server_bin ]]; then
  check "the Linux server exists ($server_bin)" false
else
  start_server
  sleep 0.5
  timeout -k 5 90 wine "$exe" --key 42 --base-port $port -n 1 --rate 20 --timeout 1 --duration 30 -o json \
    127.0.0.1 </dev/null >"$work/client.out" 2>"$work/client.err" &
  client=$!
  received_now() {
    python3 -c '
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
print(lines[-1]["received"] if lines else 0)' "$work/client.out" 2>/dev/null || echo 0
  }
  for _ in $(seq 1 100); do [[ $(received_now) -gt 20 ]] && break; sleep 0.2; done
  kill -9 $server
  wait $server 2>/dev/null
  sleep 2  # the client's packets meet a closed port meanwhile
  before=$(received_now)
  start_server
  for _ in $(seq 1 100); do
    grep -q "restarting them on new sockets" "$work/client.err" && [[ $(received_now) -gt $((before + 20)) ]] && break
    sleep 0.2
  done
  after=$(received_now)
  kill -INT $client 2>/dev/null
  wait $client 2>/dev/null
  kill -INT $server 2>/dev/null; kill -INT $server 2>/dev/null
  wait $server 2>/dev/null
  if grep -q "restarting them on new sockets" "$work/client.err"; then
    echo "  the client's sessions went deaf after the ICMP error and were started again ($before -> $after received)"
  else
    echo "  the client's sessions kept hearing the server ($before -> $after received)"
  fi
  check "the client hears the restarted server again" test "$after" -gt $((before + 20))
  check "the client ends with its final report" has client.out '"event":"final"'
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
