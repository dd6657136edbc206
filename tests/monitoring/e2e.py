#!/usr/bin/env python3
"""The shipped monitoring files against real stores, end to end, on loopback.

    python3 tests/monitoring/e2e.py [path/to/skerrow]      (as root: the loss part needs nftables)

(a) rules: promtool check rules, promtool test rules (tests/monitoring/rules_test.yml), vmalert
    -dryRun; the dashboard parses and every panel query is accepted by both stores.
(b) pull: a server on 0.0.0.0 and agents whose targets are 127.0.0.x, scraped by Prometheus
    through file_sd with the shipped rules loaded; nftables drops 5 % of the echoes of one target;
    the loss alert fires for that target and no other, and clears once the drop rule is gone.
(c) push: an agent pushing to vmagent, which writes to a single-node victoria-metrics; the
    series arrive with the agent's labels; vmagent goes away for 30 s and comes back, and no
    interval of the agent is missing.
(d) every dashboard panel returns data from both stores.

The rules are loaded time-scaled: every duration in them ([1m], for: 2m, interval: 30s) divided by
RULE_SCALE (6), so that the alert fires within about 40 s and clears within about 20 s instead of
minutes; nothing else in them changes. Every process started here is ended by its PID, and the
nftables table is deleted however the script ends. Prints how long each part took and one
"N passed, N failed" line.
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
import urllib.parse
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MONITORING = os.path.join(ROOT, "monitoring")
RULE_FILES = [os.path.join(MONITORING, "prometheus", f) for f in ("skerrow-recording.yml", "skerrow-alerts.yml")]
DASHBOARD = os.path.join(MONITORING, "grafana", "skerrow-fleet.json")
RULE_SCALE = 6
KEY = 4242
OUTAGE_SECONDS = 30

binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "skerrow"))
work = tempfile.mkdtemp(prefix="skerrow-monitoring-")
children = []  # (name, Popen)
nft_table = f"skerrow_e2e_{os.getpid()}"
nft_added = False
passed = failed = skipped = 0


# ---- bookkeeping ---------------------------------------------------------------------------------

def cleanup():
    global nft_added
    if nft_added:
        subprocess.run(["nft", "delete", "table", "inet", nft_table], stderr=subprocess.DEVNULL)
        nft_added = False
    for name, proc in reversed(children):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
    deadline = time.time() + 10
    for name, proc in reversed(children):
        try:
            proc.wait(timeout=max(0.1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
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
        if detail:
            for line in str(detail).splitlines()[:40]:
                print(f"  {line}", flush=True)
    return ok


def skip(name, why):
    global skipped
    skipped += 1
    print(f"ok - # skip {name}: {why}", flush=True)


def start(name, argv):
    out = open(os.path.join(work, f"{name}.log"), "wb")
    proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    children.append((name, proc))
    return proc


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def log_of(name):
    try:
        with open(os.path.join(work, f"{name}.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]
    except OSError:
        return ""


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_range(count):
    """A base port whose next `count` UDP ports are free on every address (0.0.0.0)."""
    for _ in range(200):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("0.0.0.0", 0))
            base = s.getsockname()[1]
        if base + count > 65535:
            continue
        socks = []
        try:
            for p in range(base, base + count):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(u)
                u.bind(("0.0.0.0", p))
            return base
        except OSError:
            continue
        finally:
            for u in socks:
                u.close()
    raise RuntimeError("no free UDP port range")


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode("utf-8")


def wait_until(what, predicate, bound, pause=0.5):
    deadline = time.time() + bound
    while time.time() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(pause)
    return None


def query(base, expr, at=None):
    params = {"query": expr}
    if at is not None:
        params["time"] = f"{at:.3f}"
    body = http_get(f"{base}/api/v1/query?" + urllib.parse.urlencode(params))
    return json.loads(body)


def scaled_duration(text):
    m = re.fullmatch(r"(\d+)([smhd])", text)
    seconds = int(m.group(1)) * {"s": 1, "m": 60, "h": 3600, "d": 86400}[m.group(2)]
    return f"{max(1, seconds // RULE_SCALE)}s"


def scaled_rules(path):
    """The rule file with every duration divided by RULE_SCALE; nothing else changed."""
    with open(path) as f:
        text = f.read()
    text = re.sub(r"\[(\d+[smhd])\]", lambda m: f"[{scaled_duration(m.group(1))}]", text)
    text = re.sub(r"^(\s*(?:for|interval): )(\d+[smhd])\s*$", lambda m: m.group(1) + scaled_duration(m.group(2)),
                  text, flags=re.M)
    out = os.path.join(work, "scaled-" + os.path.basename(path))
    with open(out, "w") as f:
        f.write(text)
    return out


def panel_queries():
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    for panel in dashboard["panels"]:
        for t in panel.get("targets", []):
            yield panel["title"], t["expr"]


def concrete(expr):
    """A panel query as Grafana sends it with every agent and every target selected."""
    return (expr.replace("$instance", ".*").replace("$target", ".*")
            .replace("$__range", "5m").replace("$__rate_interval", "1m").replace("$__interval", "15s"))


def panels_return_data(store, base):
    """Each panel: every query accepted, and at least one series from its queries (asked again for up
    to 20 s while some panel has none: the stores evaluate the recording rules every 5 s)."""
    def ask():
        answers = [(title, expr, query(base, concrete(expr))) for title, expr in panel_queries()]
        by_panel = {}
        for title, _, answer in answers:
            by_panel.setdefault(title, []).append(len(answer.get("data", {}).get("result", [])))
        return answers, by_panel
    deadline = time.time() + 20
    answers, by_panel = ask()
    while time.time() < deadline and not all(sum(c) > 0 for c in by_panel.values()):
        time.sleep(2)
        answers, by_panel = ask()
    for title, expr, answer in answers:
        check(f"{store} accepts the query of '{title}': {expr}", answer.get("status") == "success",
              json.dumps(answer)[:500])
    for title, counts in by_panel.items():
        check(f"'{title}' returns data from {store}", sum(counts) > 0, f"series per query: {counts}")


# ---- (a) the files themselves -------------------------------------------------------------------

def part_rules():
    r = subprocess.run(["promtool", "check", "rules", *RULE_FILES], capture_output=True, text=True)
    check("promtool check rules accepts the shipped rules", r.returncode == 0, r.stdout + r.stderr)
    r = subprocess.run(["promtool", "test", "rules", os.path.join(ROOT, "tests", "monitoring", "rules_test.yml")],
                       capture_output=True, text=True)
    check("promtool test rules: the alerts fire for the synthetic series they should", r.returncode == 0,
          r.stdout + r.stderr)
    args = ["vmalert", "-dryRun"] + [f"-rule={p}" for p in RULE_FILES]
    r = subprocess.run(args, capture_output=True, text=True)
    check("vmalert -dryRun accepts the shipped rules", r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:])
    with open(RULE_FILES[1]) as f:
        alerts = re.findall(r"^\s*- alert: (\S+)", f.read(), flags=re.M)
    with open(RULE_FILES[1]) as f:
        runbooks = len(re.findall(r"^\s+runbook: ", f.read(), flags=re.M))
    check(f"every alert ({len(alerts)}) has a runbook annotation", len(alerts) == runbooks and alerts,
          f"{len(alerts)} alerts, {runbooks} runbooks")
    try:
        titles = [t for t, _ in panel_queries()]
        check(f"the dashboard parses ({len(titles)} queries)", len(titles) > 0)
    except (OSError, ValueError, KeyError) as e:
        check("the dashboard parses", False, str(e))
    r = subprocess.run(["vmagent", "-dryRun", f"-promscrape.config={os.path.join(MONITORING, 'vmagent', 'vmagent.yml')}"],
                       capture_output=True, text=True)
    check("vmagent accepts the shipped scrape configuration", r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:])


# ---- (b) pull -------------------------------------------------------------------------------------

def supports_targets():
    r = subprocess.run([binary, "--help"], capture_output=True, text=True)
    return "--targets" in r.stdout


def part_pull(stack):
    sessions = 4
    base = free_udp_range(sessions)
    ports = {name: free_tcp_port() for name in ("server", "single", "fleet", "prometheus")}
    stack["base"] = base
    start("server", [binary, "--server", "--key", str(KEY), "--base-port", str(base), "-n", str(sessions),
                     "--metrics-listen", f"127.0.0.1:{ports['server']}", "-o", "json", "0.0.0.0"])
    time.sleep(0.5)
    common = ["--key", str(KEY), "--base-port", str(base), "-n", "2", "--rate", "50", "-o", "json"]
    start("single", [binary, *common, "--metrics-listen", f"127.0.0.1:{ports['single']}", "127.0.0.2"])
    lossy = "127.0.0.3"
    if supports_targets():
        targets = {"targets": [{"name": "lossy-3", "host": "127.0.0.3"}, {"name": "clean-4", "host": "127.0.0.4"},
                               {"name": "clean-5", "host": "127.0.0.5"}]}
        path = os.path.join(work, "targets.json")
        with open(path, "w") as f:
            json.dump(targets, f)
        start("fleet", [binary, *common, "--metrics-listen", f"127.0.0.1:{ports['fleet']}", "--targets", path])
        lossy = "lossy-3"
        stack["fleet"] = True
    else:
        start("fleet", [binary, *common, "--metrics-listen", f"127.0.0.1:{ports['fleet']}", "127.0.0.3"])
        stack["fleet"] = False
    stack["lossy"] = lossy

    # Prometheus reads the agents from a file_sd file in the shipped example's form.
    sd = os.path.join(work, "skerrow-targets.json")
    with open(sd, "w") as f:
        json.dump([{"targets": [f"127.0.0.1:{ports[n]}" for n in ("server", "single", "fleet")],
                    "labels": {"site": "loopback"}}], f)
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                "rule_files:\n" + "".join(f"  - {scaled_rules(p)}\n" for p in RULE_FILES) +
                "scrape_configs:\n  - job_name: skerrow\n    scrape_timeout: 1s\n"
                f"    file_sd_configs:\n      - files: ['{sd}']\n        refresh_interval: 5s\n")
    prom = f"http://127.0.0.1:{ports['prometheus']}"
    stack["prometheus"] = prom
    start("prometheus", ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={work}/prometheus-data",
                         f"--web.listen-address=127.0.0.1:{ports['prometheus']}", "--log.level=warn"])
    ready = wait_until("prometheus ready", lambda: "Ready" in http_get(f"{prom}/-/ready"), 30)
    if not check("Prometheus starts with the shipped rules (time-scaled) loaded", ready, log_of("prometheus")):
        return
    up = wait_until("three agents up", lambda: len([r for r in query(prom, 'up{job="skerrow"} == 1')["data"]["result"]]) == 3, 30)
    check("Prometheus scrapes the three agents through file_sd", up,
          json.dumps(query(prom, 'up{job="skerrow"}')["data"]["result"]))
    measuring = wait_until("targets measuring",
                           lambda: len(query(prom, 'rate(skerrow_received_total{role="client"}[5s]) > 0')["data"]["result"]) >= (4 if stack["fleet"] else 2), 30)
    check("every target is measured before the drop", measuring,
          json.dumps(query(prom, 'skerrow_received_total')["data"]["result"])[:1500])

    if os.geteuid() != 0 or shutil.which("nft") is None:
        skip("the loss alert fires for the dropped target and clears", "needs root and nft")
        return
    global nft_added
    rules = (f"add table inet {nft_table}\n"
             f"add chain inet {nft_table} out {{ type filter hook output priority 0 ; policy accept ; }}\n"
             f"add rule inet {nft_table} out ip saddr 127.0.0.3 udp sport {base}-{base + sessions - 1} "
             f"numgen random mod 1000 < 50 counter drop\n")
    nft_added = True
    r = subprocess.run(["nft", "-f", "-"], input=rules, capture_output=True, text=True)
    if not check("nftables drops 5 % of the echoes of 127.0.0.3", r.returncode == 0, r.stderr):
        return
    dropped_at = time.time()

    def firing():
        alerts = json.loads(http_get(f"{prom}/api/v1/alerts"))["data"]["alerts"]
        loss = [a for a in alerts if a["labels"].get("alertname") == "SkerrowTargetLoss"]
        return loss
    others = set()

    def fired_for_lossy():
        loss = firing()
        others.update(a["labels"].get("target") for a in loss if a["labels"].get("target") != lossy)
        return any(a["state"] == "firing" and a["labels"].get("target") == lossy for a in loss)
    fired = wait_until("loss alert", fired_for_lossy, 120, pause=1)
    stack["fired_after"] = time.time() - dropped_at
    check(f"SkerrowTargetLoss fires for {lossy} within 120 s (took {stack['fired_after']:.0f} s)", fired,
          json.dumps(firing()))
    counter = subprocess.run(["nft", "list", "table", "inet", nft_table], capture_output=True, text=True).stdout
    counted = " ".join(re.findall(r"counter packets \d+ bytes \d+", counter))
    print(f"  nftables: {counted}", flush=True)
    check("no other target raised the loss alert", not others, f"also: {sorted(others)}")

    subprocess.run(["nft", "delete", "table", "inet", nft_table])
    nft_added = False
    removed_at = time.time()
    cleared = wait_until("loss alert cleared", lambda: not firing(), 120, pause=1)
    check(f"SkerrowTargetLoss clears within 120 s of removing the drop (took {time.time() - removed_at:.0f} s)",
          cleared, json.dumps(firing()))
    check("no other target raised the loss alert meanwhile", not others, f"also: {sorted(others)}")


# ---- (c) push -------------------------------------------------------------------------------------

def part_push(stack):
    vm_port, agent_port = free_tcp_port(), free_tcp_port()
    vm = f"http://127.0.0.1:{vm_port}"
    stack["vm"] = vm
    start("victoria-metrics", ["victoria-metrics", f"-httpListenAddr=127.0.0.1:{vm_port}",
                               f"-storageDataPath={work}/vm-data", "-retentionPeriod=1d",
                               "-search.latencyOffset=1s", "-loggerLevel=WARN"])
    if not check("victoria-metrics starts", wait_until("vm", lambda: http_get(f"{vm}/health") == "OK", 30),
                 log_of("victoria-metrics")):
        return

    def start_vmagent():
        return start("vmagent", ["vmagent", f"-httpListenAddr=127.0.0.1:{agent_port}",
                                 f"-remoteWrite.url={vm}/api/v1/write", f"-remoteWrite.tmpDataPath={work}/vmagent-data",
                                 "-remoteWrite.flushInterval=1s", "-loggerLevel=WARN"])
    agent = start_vmagent()
    if not check("vmagent starts", wait_until("vmagent", lambda: http_get(f"http://127.0.0.1:{agent_port}/health") == "OK", 30),
                 log_of("vmagent")):
        return
    # vmalert evaluates the recording rules into the store, as in a VictoriaMetrics setup.
    recording = scaled_rules(RULE_FILES[0])
    start("vmalert", ["vmalert", f"-rule={recording}", f"-datasource.url={vm}", f"-remoteWrite.url={vm}",
                      "-evaluationInterval=5s", f"-httpListenAddr=127.0.0.1:{free_tcp_port()}", "-loggerLevel=WARN"])

    push_url = f"http://127.0.0.1:{agent_port}/api/v1/import/prometheus"
    instance = "e2e-push-agent"
    base = stack.get("base") or free_udp_range(4)
    if stack.get("fleet"):
        path = os.path.join(work, "push-targets.json")
        with open(path, "w") as f:
            json.dump({"targets": [{"name": "push-6", "host": "127.0.0.6"}, {"name": "push-7", "host": "127.0.0.7"}]}, f)
        where = ["--targets", path]
        target = "push-6"
    else:
        where = ["127.0.0.6"]
        target = "127.0.0.6"
    pusher = start("pusher", [binary, "--key", str(KEY), "--base-port", str(base), "-n", "2", "--rate", "20",
                              "-o", "json", "--metrics-push", push_url, "--metrics-instance", instance, *where])
    series = f'skerrow_sent_total{{instance="{instance}",target="{target}"}}'
    arrived = wait_until("pushed series", lambda: query(vm, series)["data"]["result"], 30)
    check("pushed series arrive in victoria-metrics through vmagent", arrived, log_of("pusher"))
    if arrived:
        labels = arrived[0]["metric"]
        check("they carry the agent's labels (instance, role, target)",
              labels.get("instance") == instance and labels.get("role") == "client" and labels.get("target") == target,
              json.dumps(labels))
    time.sleep(5)
    away_from = time.time()
    stop(agent)
    print(f"  vmagent stopped for {OUTAGE_SECONDS} s", flush=True)
    time.sleep(OUTAGE_SECONDS)
    start_vmagent()
    back_at = time.time()
    wait_until("vmagent back", lambda: http_get(f"http://127.0.0.1:{agent_port}/health") == "OK", 30)

    def stamps():
        params = urllib.parse.urlencode({"match[]": series, "start": f"{away_from - 5:.0f}", "end": f"{back_at + 3:.0f}"})
        lines = [json.loads(l) for l in http_get(f"{vm}/api/v1/export?{params}").splitlines() if l.strip()]
        return sorted(t / 1000 for line in lines for t in line["timestamps"])
    # The queued texts go out at the agent's next retry (at most 5 s away), and vmagent flushes them.
    got = wait_until("the outage filled in", lambda: (lambda g: g if g and g[-1] >= back_at + 1 else None)(stamps()),
                     30, pause=1) or stamps()
    gaps = [round(b - a, 2) for a, b in zip(got, got[1:]) if b - a > 1.6]
    covered = got and got[0] <= away_from - 3 and got[-1] >= back_at + 1
    check(f"no interval lost while vmagent was away ({len(got)} samples over {(got[-1] - got[0]) if got else 0:.0f} s, "
          f"largest gap {max([round(b - a, 2) for a, b in zip(got, got[1:])] or [0])} s)",
          covered and not gaps, f"gaps: {gaps}; first {got[:1]}, last {got[-1:]}, outage {away_from:.0f}..{back_at:.0f}")
    metrics = query(vm, f'skerrow_metrics_push_dropped_total{{instance="{instance}"}}')["data"]["result"]
    check("the agent counted no dropped push", metrics and metrics[0]["value"][1] == "0", json.dumps(metrics))
    stack["pusher"] = pusher


# ---- main -----------------------------------------------------------------------------------------

def main():
    for tool in ("promtool", "prometheus", "vmalert", "vmagent", "victoria-metrics"):
        if shutil.which(tool) is None:
            check(f"{tool} is installed (scripts/install-deps.sh)", False)
    if not os.access(binary, os.X_OK):
        check(f"{binary} exists", False)
    if failed:
        return
    began = time.time()
    stack = {}
    timings = []
    for name, part in (("(a) rules and dashboard", lambda: part_rules()),
                       ("(b) pull and the loss alert", lambda: part_pull(stack)),
                       ("(c) push through an outage", lambda: part_push(stack))):
        t0 = time.time()
        try:
            part()
        except Exception as e:  # a part that broke is a failure, and the others still run
            check(f"{name} ran to its end", False, repr(e))
        timings.append((name, time.time() - t0))
        print(f"monitoring: {name} took {timings[-1][1]:.0f} s", flush=True)
    t0 = time.time()
    try:
        time.sleep(6)  # one more evaluation of the scaled recording rules in both stores
        if "prometheus" in stack:
            panels_return_data("Prometheus", stack["prometheus"])
        if "vm" in stack:
            panels_return_data("victoria-metrics", stack["vm"])
    except Exception as e:
        check("(d) ran to its end", False, repr(e))
    print(f"monitoring: (d) dashboard panels took {time.time() - t0:.0f} s", flush=True)
    print(f"monitoring: {time.time() - began:.0f} s in all", flush=True)


if __name__ == "__main__":
    try:
        main()
    finally:
        cleanup()
    print(f"{passed} passed, {failed} failed, {skipped} skipped", flush=True)
    sys.exit(1 if failed else 0)
