#!/usr/bin/env python3
"""skerrow's counts against the kernel's, on loopback.

    python3 tests/wire/kernel_check.py [path/to/skerrow]      (as root: nftables and tcpdump)

The kernel's packet filter drops, duplicates and re-marks Glimmets and counts what it did; tcpdump on
lo sees what went over the wire. Each case runs its own server and client (2 sessions x 200/s, a fixed
packet count, distinct free ports) under its own nftables table, deleted however the case ends:

(a) drops: a random 5 % of the requests and 5 % of the echoes dropped on the way in (an input hook, so
    that every send succeeds); the client's received, lost and the server's packets_received must
    account for every drop, and nothing else.
(b) duplicates: a random 5 % of the echoes duplicated (dup to 127.0.0.1 in the output hook; dup
    exists in the ip and netdev families only, so this table is family ip); the client's duplicated
    must equal the extra echoes that the capture shows, and the filter's count.
(c) re-marking: the client marks its Glimmets with DSCP 46; a random 20 % of the echoes re-marked
    CS1 by the filter; the client's remarked must equal the filter's count, and the capture shows
    the class of every request and echo. Skipped while the binary has no --dscp.

Skips as a whole (exit 0, one line saying why) only where nftables cannot be used. Prints one
"N passed, N failed, N skipped" line; exit 1 on any failure.
"""

import atexit
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from capture import Capture, read_pcap  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
KEY = 4242
SESSIONS = 2
RATE = 200       # per session
PACKETS = 1200   # in all: 3 s at 2 x 200/s
DSCP_EF = 46
DSCP_CS1 = 8

binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "skerrow"))
work = tempfile.mkdtemp(prefix="skerrow-wire-")
children = []      # every process started here, ended by its PID
tables = []        # (family, name) of every nftables table added and not yet deleted
captures = []
used_ports = set()
passed = failed = skipped = 0


# ---- bookkeeping ---------------------------------------------------------------------------------

def delete_table(family, name):
    if (family, name) in tables:
        subprocess.run(["nft", "delete", "table", family, name], stderr=subprocess.DEVNULL)
        tables.remove((family, name))


def cleanup():
    for family, name in list(tables):
        delete_table(family, name)
    for c in captures:
        c.stop()
    captures.clear()
    for proc in reversed(children):
        stop(proc)
    children.clear()
    shutil.rmtree(work, ignore_errors=True)


def on_signal(signum, frame):
    raise SystemExit(128 + signum)


atexit.register(cleanup)
signal.signal(signal.SIGTERM, on_signal)
signal.signal(signal.SIGINT, on_signal)


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok - {name}", flush=True)
    else:
        failed += 1
        print(f"not ok - {name}", flush=True)
        for line in str(detail).splitlines()[:40]:
            print(f"  {line}", flush=True)
    return ok


def skip(name, why):
    global skipped
    skipped += 1
    print(f"ok - # skip {name}: {why}", flush=True)


def stop(proc):
    """A second SIGINT ends a server's 5-second drain at once; a client ignores it."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=0.3)
        except subprocess.TimeoutExpired:
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def nft(script):
    return subprocess.run(["nft", "-f", "-"], input=script, capture_output=True, text=True)


def nftables_refusal():
    """Why nftables cannot be used here, or None when a table can be added and deleted."""
    if os.geteuid() != 0:
        return "not root"
    if shutil.which("nft") is None:
        return "no nft command (scripts/install-deps.sh installs nftables)"
    name = f"skerrow_wire_probe_{os.getpid()}"
    r = nft(f"add table inet {name}\n")
    if r.returncode != 0:
        return "the kernel refused a table: " + r.stderr.strip().replace("\n", " ")
    subprocess.run(["nft", "delete", "table", "inet", name], stderr=subprocess.DEVNULL)
    return None


class Table:
    """One case's nftables table: named counters and chains added from a script, read back by name,
    deleted on leaving the with-block however it is left."""

    def __init__(self, family, case):
        self.family = family
        self.name = f"skerrow_wire_{os.getpid()}_{case}"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        delete_table(self.family, self.name)
        listed = subprocess.run(["nft", "list", "tables"], capture_output=True, text=True).stdout
        check(f"table {self.family} {self.name} is gone", self.name not in listed, listed)
        return False

    def load(self, counters, chains):
        """counters: names; chains: (name, hook, [rule, ...]); returns nft's error text or ''."""
        lines = [f"add table {self.family} {self.name}"]
        tables.append((self.family, self.name))
        lines += [f"add counter {self.family} {self.name} {c}" for c in counters]
        for chain, hook, rules in chains:
            lines.append(f"add chain {self.family} {self.name} {chain} "
                         f"{{ type filter hook {hook} priority 0 ; policy accept ; }}")
            lines += [f"add rule {self.family} {self.name} {chain} {r}" for r in rules]
        r = nft("\n".join(lines) + "\n")
        return "" if r.returncode == 0 else r.stderr

    def counter(self, name):
        out = subprocess.run(["nft", "list", "counter", self.family, self.name, name],
                             capture_output=True, text=True).stdout
        m = re.search(r"packets (\d+)", out)
        return int(m.group(1)) if m else None


# ---- processes -----------------------------------------------------------------------------------

def free_port_pair():
    """A base port whose next SESSIONS UDP ports are free on 127.0.0.1, none used by an earlier case."""
    for _ in range(200):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            base = s.getsockname()[1]
        ports = set(range(base, base + SESSIONS))
        if base + SESSIONS > 65535 or ports & used_ports:
            continue
        socks = []
        try:
            for p in sorted(ports):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(u)
                u.bind(("127.0.0.1", p))
            used_ports.update(ports)
            return base
        except OSError:
            continue
        finally:
            for u in socks:
                u.close()
    raise RuntimeError("no free UDP port range")


def port_bound(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


def start(name, argv):
    out = open(os.path.join(work, f"{name}.out"), "wb")
    err = open(os.path.join(work, f"{name}.err"), "wb")
    proc = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    children.append(proc)
    return proc


def text_of(name, stream):
    try:
        with open(os.path.join(work, f"{name}.{stream}"), "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def final_report(name):
    for line in reversed(text_of(name, "out").splitlines()):
        try:
            obj = json.loads(line)
        except ValueError:
            continue
        if obj.get("event") == "final":
            return obj
    return None


def start_server(case, base):
    proc = start(f"{case}-server", [binary, "--server", "--key", str(KEY), "--base-port", str(base),
                                    "-n", str(SESSIONS), "-o", "json", "127.0.0.1"])
    deadline = time.time() + 10
    while time.time() < deadline and proc.poll() is None:
        if all(port_bound(p) for p in range(base, base + SESSIONS)):
            return proc
        time.sleep(0.05)
    raise RuntimeError(f"the server did not bind {base}..{base + SESSIONS - 1}: " + text_of(f"{case}-server", "err"))


def run_client(case, base, extra=()):
    """Runs the client to its end; returns (exit code, its final report or None)."""
    name = f"{case}-client"
    proc = start(name, [binary, "--key", str(KEY), "--base-port", str(base), "-n", str(SESSIONS), "--no-probe",
                        "--rate", str(RATE), "--packets", str(PACKETS), "-T", "1", "-o", "json", *extra,
                        "127.0.0.1"])
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        stop(proc)
    return proc.returncode, final_report(name)


def end_server(case, proc):
    stop(proc)
    return final_report(f"{case}-server")


def start_capture(case, base):
    c = Capture(os.path.join(work, f"{case}.pcap"), base, base + SESSIONS - 1)
    captures.append(c)
    c.start()
    return c


def end_capture(c):
    captured, dropped = c.stop()
    captures.remove(c)
    check(f"tcpdump lost nothing (captured {captured}, dropped by the kernel {dropped})", dropped == 0, c.said())
    datagrams = read_pcap(c.path)
    check(f"the capture file reads back as {captured} Glimmets", len(datagrams) == captured,
          f"read {len(datagrams)}")
    return datagrams


def split_wire(datagrams, base):
    """(requests, echoes) of one case's capture: to the server's ports, and from them."""
    ports = range(base, base + SESSIONS)
    requests = [d for d in datagrams if d.dport in ports]
    echoes = [d for d in datagrams if d.sport in ports]
    return requests, echoes


def ranges(base):
    return f"{base}-{base + SESSIONS - 1}"


# ---- the cases -----------------------------------------------------------------------------------

def case_drops():
    base = free_port_pair()
    with Table("inet", "drops") as t:
        # Dropped on the way in: a drop on the way out would fail the sender's send (EPERM), which
        # each side counts as a send error, not as a datagram lost on the path.
        error = t.load(["requests_dropped", "echoes_dropped"], [("in", "input", [
            f'ip daddr 127.0.0.1 udp dport {ranges(base)} numgen random mod 100 < 5 counter name "requests_dropped" drop',
            f'ip saddr 127.0.0.1 udp sport {ranges(base)} numgen random mod 100 < 5 counter name "echoes_dropped" drop',
        ])])
        if not check("nftables drops 5 % of the requests and 5 % of the echoes", not error, error):
            return
        server = start_server("drops", base)
        rc, client = run_client("drops", base)
        req, echo = t.counter("requests_dropped"), t.counter("echoes_dropped")
        srv = end_server("drops", server)
    if not check(f"client and server print a final report (client exit {rc})", rc == 0 and client and srv,
                 text_of("drops-client", "err")[-2000:] + text_of("drops-server", "err")[-2000:]):
        return
    sent = client["sent"]
    print(f"  sent {sent}, requests dropped {req}, echoes dropped {echo}; client received {client['received']}, "
          f"lost {client['lost']}; server received {srv['packets_received']}", flush=True)
    check(f"the filter dropped some of both (requests {req}, echoes {echo})", req and echo)
    check(f"the client sent its quota ({sent} of {PACKETS})", sent == PACKETS)
    check(f"client received = sent - requests dropped - echoes dropped ({client['received']} = {sent} - {req} - {echo})",
          client["received"] == sent - req - echo)
    check(f"server packets_received = sent - requests dropped ({srv['packets_received']} = {sent} - {req})",
          srv["packets_received"] == sent - req)
    check(f"server packets_sent = its packets_received ({srv['packets_sent']})",
          srv["packets_sent"] == srv["packets_received"])
    check(f"client lost = requests dropped + echoes dropped ({client['lost']} = {req} + {echo})",
          client["lost"] == req + echo)
    check("no duplicate, reordering or error counted",
          all(client[k] == 0 for k in ("duplicated", "too_low", "too_high", "send_error", "recv_error")),
          json.dumps(client))


def case_duplicates():
    base = free_port_pair()
    # dup exists in the ip and netdev families only.
    with Table("ip", "duplicates") as t:
        # A copy passes the output hook again, and would be counted again (though not copied again)
        # if it matched: it has no socket, so the owner match keeps it out and the counter exact.
        error = t.load(["echoes_duplicated"], [("out", "output", [
            f'meta skuid {os.geteuid()} ip saddr 127.0.0.1 udp sport {ranges(base)} numgen random mod 100 < 5 '
            f'counter name "echoes_duplicated" dup to 127.0.0.1',
        ])])
        if not check("nftables duplicates 5 % of the echoes", not error, error):
            return
        server = start_server("duplicates", base)
        cap = start_capture("duplicates", base)
        rc, client = run_client("duplicates", base)
        srv = end_server("duplicates", server)
        counted = t.counter("echoes_duplicated")
        datagrams = end_capture(cap)
    if not check(f"client and server print a final report (client exit {rc})", rc == 0 and client and srv,
                 text_of("duplicates-client", "err")[-2000:] + text_of("duplicates-server", "err")[-2000:]):
        return
    requests, echoes = split_wire(datagrams, base)
    copies = Counter((e.dport, e.sport, e.sequence) for e in echoes)
    extra = sum(n - 1 for n in copies.values())
    print(f"  sent {client['sent']}; on the wire {len(requests)} requests, {len(echoes)} echoes "
          f"({len(copies)} distinct, {extra} extra); filter counted {counted}; server sent {srv['packets_sent']}; "
          f"client received {client['received']}, duplicated {client['duplicated']}", flush=True)
    check(f"the capture holds every request ({len(requests)} of {client['sent']})", len(requests) == client["sent"])
    check(f"echoes on the wire - echoes the server sent = the copies beyond the first "
          f"({len(echoes)} - {srv['packets_sent']} = {extra})", len(echoes) - srv["packets_sent"] == extra)
    check(f"the filter duplicated some, and its counter says how many ({extra} = {counted})",
          extra > 0 and counted == extra)
    check(f"client duplicated = extra echoes on the wire ({client['duplicated']} = {extra})",
          client["duplicated"] == extra)
    check(f"client received = echoes on the wire ({client['received']} = {len(echoes)}), nothing lost",
          client["received"] == len(echoes) and client["lost"] == 0, json.dumps(client))


def case_remarking():
    base = free_port_pair()
    with Table("inet", "remarking") as t:
        error = t.load(["echoes_remarked"], [("out", "output", [
            f'ip saddr 127.0.0.1 udp sport {ranges(base)} numgen random mod 100 < 20 '
            f'counter name "echoes_remarked" ip dscp set cs1',
        ])])
        if not check("nftables re-marks 20 % of the echoes CS1", not error, error):
            return
        server = start_server("remarking", base)
        cap = start_capture("remarking", base)
        rc, client = run_client("remarking", base, ["--dscp", str(DSCP_EF), "--extended-stats"])
        srv = end_server("remarking", server)
        counted = t.counter("echoes_remarked")
        datagrams = end_capture(cap)
    if rc == 2:
        skip("re-marking", "this skerrow rejects --dscp or --extended-stats: "
             + text_of("remarking-client", "err").strip().splitlines()[0])
        return
    if not check(f"client and server print a final report (client exit {rc})", rc == 0 and client and srv,
                 text_of("remarking-client", "err")[-2000:] + text_of("remarking-server", "err")[-2000:]):
        return
    requests, echoes = split_wire(datagrams, base)
    request_classes = Counter(d.dscp for d in requests)
    echo_classes = Counter(d.dscp for d in echoes)
    print(f"  sent {client['sent']}; filter re-marked {counted}; client remarked {client.get('remarked')}; "
          f"request classes {dict(request_classes)}, echo classes {dict(echo_classes)}", flush=True)
    check(f"the filter re-marked some ({counted})", counted)
    check(f"client remarked = the filter's count ({client.get('remarked')} = {counted})",
          client.get("remarked") == counted, json.dumps(client))
    check(f"every request on the wire carries DSCP {DSCP_EF} ({len(requests)} requests)",
          requests and set(request_classes) == {DSCP_EF}, dict(request_classes))
    check(f"echoes carry the class they came with ({DSCP_EF}) or the filter's CS1 ({echo_classes[DSCP_CS1]} = {counted})",
          set(echo_classes) <= {DSCP_EF, DSCP_CS1} and echo_classes[DSCP_CS1] == counted
          and echo_classes[DSCP_EF] + echo_classes[DSCP_CS1] == srv["packets_sent"], dict(echo_classes))
    check("nothing lost, nothing duplicated", client["lost"] == 0 and client["duplicated"] == 0, json.dumps(client))


# ---- main -----------------------------------------------------------------------------------------

def main():
    why = nftables_refusal()
    if why:
        print(f"wire: skipped, nftables cannot be used here ({why})", flush=True)
        return False
    if not check(f"{binary} exists", os.access(binary, os.X_OK)):
        return
    if not check("tcpdump is installed (scripts/install-deps.sh)", shutil.which("tcpdump") is not None):
        return
    began = time.time()
    for name, case in (("(a) drops", case_drops), ("(b) duplicates", case_duplicates),
                       ("(c) re-marking", case_remarking)):
        t0 = time.time()
        try:
            case()
        except Exception as e:  # a case that broke is a failure, and the others still run
            check(f"{name} ran to its end", False, repr(e))
        print(f"wire: {name} took {time.time() - t0:.1f} s", flush=True)
    print(f"wire: {time.time() - began:.0f} s in all", flush=True)
    return True


if __name__ == "__main__":
    try:
        ran = main()
    finally:
        cleanup()
    if ran is False:
        sys.exit(0)
    print(f"{passed} passed, {failed} failed, {skipped} skipped", flush=True)
    sys.exit(1 if failed else 0)
