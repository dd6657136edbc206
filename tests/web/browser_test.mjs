// The live page and the reports in a real browser (Debian's Chromium, headless): a client runs
// against a server on loopback with a hostile tag; the live page must hold one chart point per
// snapshot, show the totals of the final report, say when the run has ended, and render the tag
// as text; then the reports of both recordings must render with no console error and one point
// per recorded snapshot, and a day's recording must render thinned, with its exact totals. The
// client records with --extended-stats: its page and report draw the jitter and IPDV; the day's
// recording has none of them, and its page shows no such chart.
// Usage: node tests/web/browser_test.mjs path/to/skerrow
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { freeTcpPort, freeUdpRange, gotoWhenUp, jsonLines, launchChromium, runSkerrow } from "./harness.mjs";

const exe = path.resolve(process.argv[2] || "build/skerrow");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "skerrow-browser-"));
const TAG = `<script>alert(1)</script>"'&`;
let failures = 0;

function check(name, fn) {
  try {
    fn();
    console.log(`ok: ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL: ${name}\n  ${e.message.split("\n").join("\n  ")}`);
  }
}

// Console errors, page errors and dialogs of a page; failed polls after the run ended are expected.
function watch(page) {
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !/ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE/.test(m.text())) {
      problems.push(`console: ${m.text()}`);
    }
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("dialog", (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  return problems;
}

const COUNTERS = ["sent", "received", "lost", "duplicated", "reordered", "too_low", "too_high", "send_error",
                  "recv_error", "icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable"];

// Chromium first: on a busy machine it may take seconds to start, and the client run is short.
const browser = await launchChromium();
const base = await freeUdpRange(2);
const metrics = await freeTcpPort();
const server = runSkerrow(exe, ["-s", "-k", "42", "-p", `${base}`, "-n", "2", "-i", "1", "--duration", "16", "-o", "json",
                                "127.0.0.1"], `${work}/server.jsonl`, `${work}/server.err`);
// The client stops sending after 6 s and waits 3 s for the last echoes: the snapshots of that
// wait carry the final counts, and the page polls at least once in it.
const client = runSkerrow(exe, ["-k", "42", "-p", `${base}`, "-n", "2", "-r", "20", "-i", "1", "--duration", "6", "-T", "3",
                                "-o", "json", "--extended-stats", "-t", TAG, "--metrics-listen", `127.0.0.1:${metrics}`, "127.0.0.1"],
                          `${work}/client.jsonl`, `${work}/client.err`);

try {
  const page = await browser.newPage();
  const problems = watch(page);
  const response = await gotoWhenUp(page, `http://127.0.0.1:${metrics}/`);
  const policy = response.headers()["content-security-policy"] || "";
  await page.waitForFunction(() => document.getElementById("state").dataset.state === "ended", null,
                             { timeout: 40000, polling: 250 });
  const shown = await page.evaluate(() => ({
    points: Number(document.getElementById("chart-main").dataset.points),
    bars: Number(document.getElementById("chart-bars").dataset.points),
    path: document.getElementById("path-charts").hidden ? -1 : Number(document.getElementById("chart-path").dataset.points),
    last: Number(document.body.dataset.last),
    totals: Object.fromEntries([...document.querySelectorAll("#totals td[data-value]")]
      .map((td) => [td.dataset.key, Number(td.dataset.value)])),
    tag: document.getElementById("tag").textContent,
    title: document.title,
    scripts: document.scripts.length,
    sessions: document.querySelectorAll("#sessions tr").length,
    state: document.getElementById("state").textContent,
  }));
  const clientCode = await client.done;
  const lines = jsonLines(`${work}/client.jsonl`);
  const stats = lines.filter((o) => o.event === "stats");
  const final = lines.find((o) => o.event === "final");

  check("the client run ends normally", () => assert.equal(clientCode, 0));
  check("the page is served with a policy that forbids other origins", () => {
    assert.match(policy, /^default-src 'none'; script-src 'sha256-/);
    assert.doesNotMatch(policy, /unsafe|http/);
  });
  check("the live page holds one point per snapshot", () => {
    assert.ok(shown.last >= 4, `only ${shown.last} snapshots seen`);
    assert.equal(shown.points, shown.last);
    assert.equal(shown.bars, shown.last);
    assert.equal(shown.path, shown.last);
    assert.ok(stats.length >= shown.last);
  });
  check("the totals shown are the snapshot's and the final report's", () => {
    for (const k of COUNTERS) assert.equal(shown.totals[k], stats[shown.last - 1][k], k);
    for (const k of COUNTERS) assert.equal(shown.totals[k], final[k], k);
    assert.equal(shown.totals.remarked, final.remarked);
    assert.ok(final.sent > 100);
  });
  check("the per-session table has a row per session", () => assert.equal(shown.sessions, 3));
  check("the page says that the run has ended", () => assert.match(shown.state, /^ended/));
  check("the hostile tag is text", () => {
    assert.equal(shown.tag, `[${TAG}]`);
    assert.ok(shown.title.endsWith(`[${TAG}]`));
    assert.equal(shown.scripts, 3);
  });
  check("the live page logs no error", () => assert.deepEqual(problems, []));
  await page.close();

  const serverCode = await server.done;
  check("the server run ends normally", () => assert.equal(serverCode, 0));
  for (const role of ["client", "server"]) {
    const recording = `${work}/${role}.jsonl`;
    const html = `${work}/${role}.html`;
    fs.writeFileSync(html, execFileSync(exe, ["--report", recording]));
    const expected = jsonLines(recording).filter((o) => o.event === "stats").length;
    const report = await browser.newPage();
    const reportProblems = watch(report);
    await report.goto(`file://${html}`);
    await report.waitForFunction(() => document.getElementById("state").dataset.state === "report", null,
                                 { timeout: 20000 });
    const r = await report.evaluate(() => ({
      points: Number(document.getElementById("chart-main").dataset.points),
      path: document.getElementById("path-charts").hidden ? -1 : Number(document.getElementById("chart-path").dataset.points),
      role: document.getElementById("role").textContent,
      tag: document.getElementById("tag").textContent,
      final: !document.getElementById("final-section").hidden,
      finalRows: [...document.querySelectorAll("#final tr")].map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]),
      scripts: document.scripts.length,
    }));
    check(`the ${role} report has one point per recorded snapshot`, () => {
      assert.ok(expected >= 4);
      assert.equal(r.points, expected);
      assert.equal(r.path, role === "client" ? expected : -1);
      assert.equal(r.role, role);
      assert.ok(r.final, "the final report's table is shown");
    });
    if (role === "client") check("the hostile tag is text in the report", () => assert.equal(r.tag, `[${TAG}]`));
    check(`the ${role} report's final table is named and in units`, () => {
      const rows = Object.fromEntries(r.finalRows);
      for (const [label] of r.finalRows) assert.doesNotMatch(label, /_/, "a raw key name");
      assert.match(rows["uptime"], /^\d\d:\d\d:\d\d$/);
      assert.match(rows["written at"], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
      if (role === "client") {
        assert.match(rows["round trip, average"], /^\d+\.\d\d(ns|µs|ms|s)$/);
        assert.match(rows["jitter"], /^(0|\d+\.\d\d(ns|µs|ms|s))$/);
        assert.match(rows["IPDV p99"], /^(0|\d+\.\d\d(ns|µs|ms|s))$/);
        assert.match(rows["re-marked (DSCP)"], /^\d+$/);
      }
    });
    check(`the ${role} report logs no error`, () => assert.deepEqual(reportProblems, []));
    await report.close();

    // The page as Windows PowerShell's `>` writes it (UTF-16 with its mark, CRLF line ends): the
    // same text, the scripts still match their hashes.
    const reencoded = `${work}/${role}-powershell.html`;
    const text = fs.readFileSync(html, "latin1").replace(/\n/g, "\r\n");
    fs.writeFileSync(reencoded, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, "utf16le")]));
    const again = await browser.newPage();
    const againProblems = watch(again);
    await again.goto(`file://${reencoded}`);
    await again.waitForFunction(() => document.getElementById("state").dataset.state === "report", null,
                                { timeout: 20000 });
    const rows = await again.evaluate(() =>
      [...document.querySelectorAll("#final tr")].map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]));
    check(`the ${role} report re-encoded as PowerShell writes it shows the same`, () => {
      assert.deepEqual(rows, r.finalRows);
      assert.deepEqual(againProblems, []);
    });
    await again.close();
  }

  // A day of one-second snapshots: a thinned page that opens at once, says that it is thinned, and
  // whose totals are the last snapshot's.
  const day = `${work}/day.jsonl`;
  const dayLines = [];
  let lost = 0;
  for (let i = 0; i < 86400; i++) {
    lost += i % 7 === 0 ? 1 : 0;
    const t = new Date(Date.UTC(2026, 2, 1) + i * 1000).toISOString().slice(0, 19);
    dayLines.push(JSON.stringify({
      duplicated: 0, event: "stats", icmp_host_unreachable: 0, icmp_network_unreachable: 0, icmp_port_unreachable: 0,
      lost, received: 32 * (i + 1) - lost, recv_error: 0, reordered: 0, rtt_avg_ns: 315000, rtt_max_ns: 900000 + i,
      rtt_min_ns: 200000, rtt_p50_ns: 300000, rtt_p90_ns: 400000, rtt_p95_ns: 450000, rtt_p99_ns: 700000, send_error: 0,
      sent: 32 * (i + 1), timestamp: `${t}.000000000+00:00`, too_high: 0, too_low: 0, uptime_ms: (i + 1) * 1000 }));
  }
  fs.writeFileSync(day, dayLines.join("\n") + "\n");
  const last = JSON.parse(dayLines[dayLines.length - 1]);
  fs.writeFileSync(`${work}/day.html`, execFileSync(exe, ["--report", day], { maxBuffer: 1 << 30 }));
  // Viewed from a zone that is not UTC, where the day began on the evening before.
  const zoned = await browser.newContext({ timezoneId: "America/New_York" });
  const dayPage = await zoned.newPage();
  const dayProblems = watch(dayPage);
  // The axes are drawn on a canvas: note what is written there.
  await dayPage.addInitScript(() => {
    window.drawnTexts = [];
    const fillText = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (t, ...rest) {
      window.drawnTexts.push(String(t));
      return fillText.call(this, t, ...rest);
    };
  });
  const opened = Date.now();
  await dayPage.goto(`file://${work}/day.html`);
  await dayPage.waitForFunction(() => document.getElementById("state").dataset.state === "report", null,
                                { timeout: 60000 });
  const d = await dayPage.evaluate(() => ({
    points: Number(document.getElementById("chart-main").dataset.points),
    bars: Number(document.getElementById("chart-bars").dataset.points),
    pathHidden: document.getElementById("path-charts").hidden,
    keys: JSON.parse(document.getElementById("skerrow-data").textContent).keys,
    rows: JSON.parse(document.getElementById("skerrow-data").textContent).rows.length,
    facts: document.getElementById("run").textContent,
    drawn: window.drawnTexts,
    zone: document.querySelector("#chart-main .u-legend .u-series:first-child .u-label").textContent,
    totals: Object.fromEntries([...document.querySelectorAll("#totals td[data-value]")]
      .map((td) => [td.dataset.key, Number(td.dataset.value)])),
  }));
  console.log(`a day's report (${fs.statSync(`${work}/day.html`).size} bytes) drew in ${Date.now() - opened} ms`);
  check("a day's report draws every point it holds, and no more than the charts take", () => {
    assert.equal(d.points, d.rows);
    assert.equal(d.bars, d.rows);
    assert.ok(d.rows <= 16384 && d.rows > 8192, `${d.rows} points`);
  });
  check("a day's report says that it is thinned", () => assert.match(d.facts, /points of up to 8 snapshots each/));
  check("a day's report shows the totals of its last snapshot", () => {
    for (const k of COUNTERS) assert.equal(d.totals[k], last[k], k);
  });
  check("a recording without the path's figures draws no jitter chart and no such totals", () => {
    assert.ok(d.pathHidden);
    assert.ok(!d.keys.includes("jitter_ns") && !("remarked" in d.totals), d.keys.join(","));
  });
  check("a day's report tells the time in UTC, with ISO dates", () => {
    assert.equal(d.zone, "UTC");
    assert.ok(d.drawn.includes("2026-03-01"), d.drawn.join(" | "));
    assert.ok(d.drawn.includes("12:00"), d.drawn.join(" | "));
    for (const t of d.drawn) assert.doesNotMatch(t, /2026-02-28|\/|am|pm/i, t);
    assert.match(d.facts, /from2026-03-01 00:00:00 UTCto2026-03-01 23:59:59 UTC/);
  });
  check("a day's report logs no error", () => assert.deepEqual(dayProblems, []));
  await dayPage.close();
  await zoned.close();
} finally {
  await browser.close();
  for (const run of [client, server]) if (run.child.exitCode === null) run.child.kill("SIGKILL");
}
if (failures) {
  console.log(`${failures} failed; the runs' output is in ${work}`);
  process.exit(1);
}
fs.rmSync(work, { recursive: true, force: true });
console.log("browser tests passed");
