#!/usr/bin/env python3
"""A server whose standard output nobody reads, and a client measuring against it.

  blocked_output.py [--binary PATH] [--seconds 30] [--sessions 8] [--rate 50]

The server (SKERROW_WORKER_THREADS=2, one port per client session, statistics every second) gets a
4 KiB pipe as standard output that is full before it starts and is never read while the client
runs; its standard error goes to a file. The client runs for --seconds and prints its final report;
this prints the client's sent and lost, then ends the server with SIGINT, reads the pipe and says
whether the server ended (and how long it took) and whether its final report came through.
Loopback only; every process started here is stopped here, by its PID.
"""

import argparse
import fcntl
import json
import os
import random
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
F_SETPIPE_SZ = 1031
FILLER = b"filler written before the server started.............\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.environ.get("SKERROW_BINARY", os.path.join(HERE, "..", "build", "skerrow")))
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--sessions", type=int, default=8)
    ap.add_argument("--rate", type=int, default=50)
    args = ap.parse_args()

    base = random.randint(20000, 60000 - args.sessions)
    key = str(random.getrandbits(63))
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
    os.set_blocking(w, False)
    try:
        while os.write(w, FILLER) == len(FILLER):
            pass
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    err = tempfile.TemporaryFile()
    env = dict(os.environ, SKERROW_WORKER_THREADS="2")
    server = subprocess.Popen([args.binary, "--server", "--key", key, "--base-port", str(base), "--num-sessions",
                               str(args.sessions), "--interval", "1", "--output", "json", "--duration", "600",
                               "127.0.0.1"], stdout=w, stderr=err, env=env)
    os.close(w)
    try:
        time.sleep(0.5)
        client = subprocess.run([args.binary, "--key", key, "--base-port", str(base), "--num-sessions",
                                 str(args.sessions), "--rate", str(args.rate), "--duration", str(args.seconds),
                                 "--output", "json", "127.0.0.1"], capture_output=True, text=True,
                                timeout=args.seconds + 60)
        final = json.loads(client.stdout.strip().splitlines()[-1])
        print(f"client: sent {final['sent']} received {final['received']} lost {final['lost']}")

        start = time.monotonic()
        server.send_signal(signal.SIGINT)
        try:
            code = server.wait(timeout=20)
            print(f"server: ended {time.monotonic() - start:.1f} s after SIGINT (exit code {code}), pipe unread")
        except subprocess.TimeoutExpired:
            print("server: still running 20 s after SIGINT with its output blocked; reading the pipe")
        os.set_blocking(r, False)
        out = b""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                chunk = os.read(r, 65536)
                if not chunk:
                    break
                out += chunk
            except BlockingIOError:
                time.sleep(0.05)
        lines = [l for l in out.decode(errors="replace").splitlines() if l + "\n" != FILLER.decode()]
        has_final = any('"final"' in l for l in lines)
        print(f"server: {len(lines)} statistics lines came through the pipe; final report: "
              f"{'yes' if has_final else 'no'}")
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        os.close(r)


if __name__ == "__main__":
    main()
