#!/usr/bin/env bash
# Builds skerrow and runs a server and a client on loopback: four sessions at 100 packets/s for
# 15 seconds. Both print a statistics line every second, tagged [server] and [client]; then the
# client and, after its 5-second drain, the server print their final reports. Stop early with
# Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j 2 --target skerrow

base_port=${SKERROW_DEMO_PORT:-19000}
./build/skerrow --server --key 42 --base-port "$base_port" --num-sessions 4 --duration 17 --tag server 127.0.0.1 &
server=$!
trap 'kill -INT $server 2>/dev/null || true' INT
sleep 0.5
./build/skerrow --key 42 --base-port "$base_port" --num-sessions 4 --rate 100 --duration 15 --tag client 127.0.0.1 || true
wait $server
