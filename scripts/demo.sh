#!/usr/bin/env bash
# Builds skerrow and runs a server on loopback for 15 seconds, fed by a stand-in sender (bash's
# /dev/udp) that sends one probe packet with key 42 every 0.1 s to each port, so that the live
# statistics have something to count. Stop early with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j 2 --target skerrow

base_port=${SKERROW_DEMO_PORT:-19000}
./build/skerrow --server --key 42 --base-port "$base_port" --num-sessions 4 --duration 15 127.0.0.1 &
server=$!
trap 'kill -INT $server 2>/dev/null || true' INT

# A Glimmet: sequence 1, key 42, payload 7, zero ports.
packet='\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x2a\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00'
for _ in $(seq 1 150); do
  kill -0 $server 2>/dev/null || break
  for p in $(seq "$base_port" $((base_port + 3))); do
    printf "$packet" > /dev/udp/127.0.0.1/$p 2>/dev/null || true
  done
  sleep 0.1
done
wait $server
