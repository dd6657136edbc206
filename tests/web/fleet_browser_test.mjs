// The many-targets page and report in a real browser (Debian's Chromium, headless):
// - live, from the fixture that serves a store of made-up targets (tests/web/fleet_page_fixture.cpp):
//   one row per target, worst first, sorting by a column and back, a hostile host shown as text,
//   a row's click drawing that target's charts (jitter and IPDV among them), the table following
//   the polls;
// - a report of a many-target recording with a hostile target name and the path's figures: the
//   same table from the embedded data, worst first, and a target's charts and final report on
//   click; a recording without the path's figures has no jitter column.
// Usage: node tests/web/fleet_browser_test.mjs path/to/skerrow [path/to/fleet_page_fixture]
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync, spawn } from "node:child_process";
import { launchChromium } from "./harness.mjs";

const exe = path.resolve(process.argv[2] || "build/skerrow");
const fixture = path.resolve(process.argv[3] || path.join(path.dirname(exe), "tests", "fleet_page_fixture"));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "skerrow-fleet-browser-"));
const HOSTILE = "<img src=x onerror=alert(1)>";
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

function watch(page) {
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console: ${m.text()}`); });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("dialog", (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  return problems;
}

// The fixture, started and ended by its process id; resolves to its port once it listens.
function startFixture(seconds, extra = 0) {
  const child = spawn(fixture, ["--seconds", String(seconds), "--extra", String(extra)],
                      { stdio: ["ignore", "pipe", "inherit"] });
  const killer = setTimeout(() => child.kill("SIGKILL"), (seconds + 30) * 1000);
  child.on("exit", () => clearTimeout(killer));
  const port = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /port (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`the fixture ended (${code}) before it listened`)));
  });
  return { child, port };
}

// What the table shows, row by row.
const tableRows = (page) => page.evaluate(() =>
  [...document.querySelectorAll("#fleet-rows tr")].map((tr) =>
    Object.fromEntries([...tr.cells].map((td) => [td.dataset.key, td.textContent]))));
const names = async (page) => (await tableRows(page)).map((r) => r.name);
const clickHeader = (page, key) => page.click(`#fleet-head th[data-key="${key}"] button`);

const WORST_FIRST = ["par-5", "sin-6", "ams-2", "evil-1", "tok-8", "syd-7", "lon-3", "nyc-4", "fra-1"];

const browser = await launchChromium();
const { child, port } = startFixture(60);
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  const problems = watch(page);
  await page.goto(`http://127.0.0.1:${await port}/`);
  await page.waitForFunction(() => document.body.dataset.targets === "9", null, { timeout: 20000 });
  const first = await page.evaluate(() => ({
    single: document.getElementById("single-charts").hidden && document.getElementById("totals-section").hidden,
    title: document.title,
    state: document.getElementById("state").textContent,
    images: document.images.length,
    scripts: document.scripts.length,
    sparks: [...document.querySelectorAll("#fleet-rows svg.spark")].map((s) => Number(s.dataset.points)),
    sorted: [...document.querySelectorAll("#fleet-head th[aria-sort]")].map((th) => [th.dataset.key, th.getAttribute("aria-sort")]),
  }));
  const rows = await tableRows(page);
  check("the fleet page shows one row per target, worst first", () => {
    assert.deepEqual(rows.map((r) => r.name), WORST_FIRST);
    assert.deepEqual(first.sorted, [["last_loss", "descending"]]);
    assert.ok(first.single, "the single run's charts and totals are hidden");
    assert.match(first.state, /^live · 9 targets/);
    assert.equal(first.title, "skerrow fleet [lab]");
  });
  check("a row says the target's state, last interval and hour", () => {
    const ams = rows.find((r) => r.name === "ams-2");
    assert.equal(ams.state, "measuring");
    assert.equal(ams.last_loss, "2.50");
    assert.equal(ams.last_p99, "31.00ms");
    assert.equal(rows.find((r) => r.name === "fra-1").last_jitter, "300.00µs");
    assert.match(ams.span_loss, /^2\.\d\d$/);
    assert.equal(rows.find((r) => r.name === "par-5").last_loss, "–");
    assert.equal(rows.find((r) => r.name === "sin-6").state, "unreachable");
    // An hour of minutes: 60 bars.
    assert.equal(first.sparks[0], 0);  // par-5 has measured nothing
    assert.deepEqual(first.sparks.slice(1), Array(8).fill(60));
  });
  check("the hostile host is text", () => {
    assert.equal(rows.find((r) => r.name === "evil-1").host, HOSTILE);
    assert.equal(first.images, 0);
    assert.equal(first.scripts, 3);
  });

  await clickHeader(page, "name");
  const byName = await names(page);
  await clickHeader(page, "name");
  const byNameDown = await names(page);
  await clickHeader(page, "last_p99");
  const byP99 = await names(page);
  await clickHeader(page, "last_loss");
  const worst = await names(page);
  check("a click on a column sorts by it, again the other way", () => {
    assert.deepEqual(byName, [...WORST_FIRST].sort());
    assert.deepEqual(byNameDown, [...WORST_FIRST].sort().reverse());
    // Nothing measured counts as the highest; then syd-7 170 ms, lon-3 122, nyc-4 81, ams-2 31,
    // evil-1 26, fra-1 14.2, tok-8 12.
    assert.deepEqual(byP99, ["par-5", "sin-6", "syd-7", "lon-3", "nyc-4", "ams-2", "evil-1", "fra-1", "tok-8"]);
    assert.deepEqual(worst, WORST_FIRST);
  });

  await page.click('#fleet-rows tr[data-name="evil-1"]');
  await page.waitForFunction(() => Number(document.getElementById("chart-target-rtt").dataset.points) > 0, null,
                             { timeout: 10000 });
  const chosen = await page.evaluate(() => ({
    title: document.getElementById("target-title").textContent,
    facts: document.getElementById("target-facts").textContent,
    points: ["rtt", "bars", "hour", "hour-loss", "path"].map((k) => Number(document.getElementById(`chart-target-${k}`).dataset.points)),
    selected: [...document.querySelectorAll('#fleet-rows tr[aria-selected="true"]')].map((tr) => tr.dataset.name),
  }));
  check("a click on a row draws that target's charts", () => {
    assert.equal(chosen.title, "evil-1");
    assert.ok(chosen.facts.includes(`host${HOSTILE}`), chosen.facts);
    assert.deepEqual(chosen.points.slice(0, 2), [120, 120]);
    assert.ok(chosen.points[2] >= 60 && chosen.points[3] === chosen.points[2], chosen.points.join(","));
    assert.equal(chosen.points[4], 120);
    assert.ok(chosen.facts.includes("re-marked, last 120 intervals0"), chosen.facts);
    assert.deepEqual(chosen.selected, ["evil-1"]);
  });

  // The polls go on: the latest interval moves, the chosen target stays chosen and its rows stay
  // in order.
  const before = await page.evaluate(() => document.getElementById("run").textContent);
  await page.waitForFunction((b) => document.getElementById("run").textContent !== b, before, { timeout: 10000 });
  const after = await page.evaluate(() => ({
    names: [...document.querySelectorAll("#fleet-rows tr")].map((tr) => tr.dataset.name),
    selected: [...document.querySelectorAll('#fleet-rows tr[aria-selected="true"]')].map((tr) => tr.dataset.name),
  }));
  check("the polls keep the order and the chosen target", () => {
    assert.deepEqual(after.names, WORST_FIRST);
    assert.deepEqual(after.selected, ["evil-1"]);
  });
  check("the fleet page logs no error", () => assert.deepEqual(problems, []));
  await page.close();
} finally {
  child.kill("SIGTERM");
}

// A thousand targets live: the table holds them all, worst first, and the figures say what the
// page costs (printed, not asserted: the machine is shared).
{
  const big = startFixture(40, 991);
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
    const problems = watch(page);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const opened = Date.now();
    await page.goto(`http://127.0.0.1:${await big.port}/`);
    await page.waitForFunction(() => document.body.dataset.targets === "1000", null, { timeout: 30000 });
    const shownMs = Date.now() - opened;
    const busy = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics
      .map((m) => [m.name, m.value])).TaskDuration;
    const before = await busy();
    const polled = Date.now();
    await page.waitForTimeout(5000);
    const perSecond = (await busy() - before) / ((Date.now() - polled) / 1000);
    const order = await names(page);
    console.log(`1,000 targets live: the table shown ${shownMs} ms after the page was asked for; then the page ` +
                `busy ${(perSecond * 1000).toFixed(0)} ms a second (a poll a second)`);
    check("a thousand targets are a thousand rows, worst first", () => {
      assert.equal(order.length, 1000);
      assert.deepEqual(order.slice(0, 8), WORST_FIRST.slice(0, 8));  // the extra targets lose nothing
    });
    check("the thousand-target page logs no error", () => assert.deepEqual(problems, []));
    await page.close();
  } finally {
    big.child.kill("SIGTERM");
  }
}

// A many-target recording made with --extended-stats: three targets, one of them named with
// markup, ten snapshots each and a final report per target.
const recording = `${work}/fleet.jsonl`;
const lines = [];
const TARGETS = [{ name: "quiet", lost: 0, p99: 900000 }, { name: HOSTILE, lost: 3, p99: 700000 },
                 { name: "slow", lost: 0, p99: 5000000 }];
for (const [t, target] of TARGETS.entries()) {
  let sent = 0, lost = 0;
  for (let i = 0; i < 10; i++) {
    sent += 100;
    lost += target.lost;
    lines.push(JSON.stringify({
      duplicated: 0, event: "stats", icmp_host_unreachable: 0, icmp_network_unreachable: 0, icmp_port_unreachable: 0,
      lost, received: sent - lost, recv_error: 0, reordered: 0, rtt_avg_ns: 300000, rtt_max_ns: target.p99 + 1000,
      rtt_min_ns: 100000, rtt_p50_ns: 250000 + t, rtt_p90_ns: 400000, rtt_p95_ns: 450000, rtt_p99_ns: target.p99,
      send_error: 0, sent, tag: "lab", target: target.name,
      timestamp: new Date(Date.UTC(2026, 2, 1) + i * 1000).toISOString().replace("Z", "000000+00:00"),
      too_high: 0, too_low: 0, uptime_ms: (i + 1) * 1000,
      ipdv_p50_ns: 10000, ipdv_p99_ns: 90000, jitter_ns: 20000 + 1000 * t, remarked: target.lost * i }));
  }
  lines.push(JSON.stringify({ ...JSON.parse(lines[lines.length - 1]), event: "final" }));
}
fs.writeFileSync(recording, lines.join("\n") + "\n");
fs.writeFileSync(`${work}/fleet.html`, execFileSync(exe, ["--report", recording]));
const report = await browser.newPage();
const reportProblems = watch(report);
await report.goto(`file://${work}/fleet.html`);
await report.waitForFunction(() => document.getElementById("state").dataset.state === "report", null, { timeout: 20000 });
const reportRows = await tableRows(report);
const heads = await report.evaluate(() => [...document.querySelectorAll("#fleet-head th")].map((th) => th.dataset.key));
check("the report shows one row per recorded target, worst first", () => {
  assert.deepEqual(reportRows.map((r) => r.name), [HOSTILE, "slow", "quiet"]);
  assert.equal(reportRows[0].last_loss, "3.00");
  assert.equal(reportRows[0].span_loss, "3.00");
  assert.equal(reportRows[1].last_p99, "5.00ms");
  assert.equal(reportRows[0].last_jitter, "21.00µs");
  assert.deepEqual(heads, ["name", "last_loss", "last_p50", "last_p99", "last_jitter", "span_loss", "span_p50", "span_p99",
                           "trend"]);
});
await clickHeader(report, "name");
const reportByName = await names(report);
check("the report's table sorts by a column", () => assert.deepEqual(reportByName, [HOSTILE, "quiet", "slow"]));
await report.click("#fleet-rows tr:first-child");
await report.waitForFunction(() => Number(document.getElementById("chart-target-rtt").dataset.points) > 0, null,
                             { timeout: 10000 });
const reportChosen = await report.evaluate(() => ({
  title: document.getElementById("target-title").textContent,
  points: Number(document.getElementById("chart-target-rtt").dataset.points),
  bars: Number(document.getElementById("chart-target-bars").dataset.points),
  path: Number(document.getElementById("chart-target-path").dataset.points),
  hour: document.getElementById("target-hour").hidden,
  final: Object.fromEntries([...document.querySelectorAll("#target-final td[data-value]")]
    .map((td) => [td.dataset.key, Number(td.dataset.value)])),
  images: document.images.length,
}));
check("a click on a report's row draws that target's snapshots and final report", () => {
  assert.equal(reportChosen.title, HOSTILE);
  assert.equal(reportChosen.points, 10);
  assert.equal(reportChosen.bars, 10);
  assert.ok(reportChosen.hour, "no hour by minute in a report");
  assert.equal(reportChosen.final.sent, 1000);
  assert.equal(reportChosen.final.lost, 30);
  assert.equal(reportChosen.path, 10);
  assert.equal(reportChosen.final.remarked, 27);
  assert.equal(reportChosen.final.jitter_ns, 21000);
  assert.equal(reportChosen.images, 0);
});
check("the fleet report logs no error", () => assert.deepEqual(reportProblems, []));
await report.close();

// A thousand targets recorded: the report holds them all, and it opens in a bounded time whatever
// the recording's length (each target thinned to its share of points).
{
  const thousand = `${work}/thousand.jsonl`;
  const out = fs.openSync(thousand, "w");
  for (let i = 0; i < 300; i++) {
    const at = new Date(Date.UTC(2026, 2, 1) + i * 1000).toISOString().replace("Z", "000000+00:00");
    let chunk = "";
    for (let t = 0; t < 1000; t++) {
      const s = i + 1, lost = t === 500 ? s : 0;
      chunk += JSON.stringify({
        duplicated: 0, event: "stats", icmp_host_unreachable: 0, icmp_network_unreachable: 0, icmp_port_unreachable: 0,
        lost, received: 32 * s - lost, recv_error: 0, reordered: 0, rtt_avg_ns: 300000, rtt_max_ns: 900000,
        rtt_min_ns: 100000, rtt_p50_ns: 250000 + t, rtt_p90_ns: 400000, rtt_p95_ns: 450000, rtt_p99_ns: 700000 + t,
        send_error: 0, sent: 32 * s, target: `edge-${String(t).padStart(4, "0")}`, timestamp: at, too_high: 0,
        too_low: 0, uptime_ms: s * 1000 }) + "\n";
    }
    fs.writeSync(out, chunk);
  }
  fs.closeSync(out);
  const reportStarted = Date.now();
  fs.writeFileSync(`${work}/thousand.html`, execFileSync(exe, ["--report", thousand], { maxBuffer: 1 << 30 }));
  const reportMs = Date.now() - reportStarted;
  const page = await browser.newPage();
  const problems = watch(page);
  const opened = Date.now();
  await page.goto(`file://${work}/thousand.html`);
  await page.waitForFunction(() => document.getElementById("state").dataset.state === "report", null, { timeout: 60000 });
  const openMs = Date.now() - opened;
  const order = await names(page);
  const thousandHeads = await page.evaluate(() => [...document.querySelectorAll("#fleet-head th")].map((th) => th.dataset.key));
  await page.click('#fleet-rows tr[data-name="edge-0999"]');
  const points = await page.evaluate(() => Number(document.getElementById("chart-target-rtt").dataset.points));
  console.log(`1,000 targets x 300 snapshots (${(fs.statSync(thousand).size / 1e6).toFixed(0)} MB): --report ` +
              `${reportMs} ms, a page of ${(fs.statSync(`${work}/thousand.html`).size / 1e6).toFixed(1)} MB that ` +
              `opened in ${openMs} ms`);
  check("a thousand recorded targets are a thousand rows, the lossy one first", () => {
    assert.equal(order.length, 1000);
    assert.equal(order[0], "edge-0500");
    assert.equal(order[1], "edge-0999");  // no loss: then by p99, highest first
    assert.ok(!thousandHeads.includes("last_jitter"), "no jitter column without the path's figures");
  });
  check("a thousand-target report draws a target thinned to its share", () => {
    // 256 points a target at most: the first 256 snapshots halved into 128 points of 2, then 22
    // more of 2.
    assert.equal(points, 150);
  });
  check("the thousand-target report logs no error", () => assert.deepEqual(problems, []));
  await page.close();
}
await browser.close();

if (failures) {
  console.log(`${failures} failed; the recording is in ${work}`);
  process.exit(1);
}
fs.rmSync(work, { recursive: true, force: true });
console.log("fleet browser tests passed");
