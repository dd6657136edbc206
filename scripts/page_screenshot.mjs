// Refreshes docs/live-page.png, the README's picture of the live page: a server and a client on
// loopback (4 sessions at 50 packets/s, tag "wan-1", --extended-stats), the page loaded in
// headless Chromium and photographed after `seconds` (default 60). Not part of the test command.
// Usage: node scripts/page_screenshot.mjs [path/to/skerrow] [seconds]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { freeTcpPort, freeUdpRange, gotoWhenUp, launchChromium, runSkerrow } from "../tests/web/harness.mjs";

const exe = path.resolve(process.argv[2] || "build/skerrow");
const seconds = Number(process.argv[3] || 60);
const out = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../docs/live-page.png");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "skerrow-screenshot-"));
const browser = await launchChromium();
const base = await freeUdpRange(4);
const metrics = await freeTcpPort();
const limit = (seconds + 90) * 1000;
const server = runSkerrow(exe, ["-s", "-k", "42", "-p", `${base}`, "-n", "4", "--duration", `${seconds + 70}`, "127.0.0.1"],
                          "/dev/null", `${work}/server.err`, limit);
const client = runSkerrow(exe, ["-k", "42", "-p", `${base}`, "-n", "4", "-r", "50", "--duration", `${seconds + 60}`, "-t", "wan-1",
                                "--extended-stats", "--metrics-listen", `127.0.0.1:${metrics}`, "127.0.0.1"], "/dev/null", `${work}/client.err`, limit);
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await gotoWhenUp(page, `http://127.0.0.1:${metrics}/`);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  fs.mkdirSync(path.dirname(out), { recursive: true });
  await page.screenshot({ path: out, fullPage: true });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  for (const run of [client, server]) run.child.kill("SIGINT");
  await Promise.all([client.done, server.done]);
  fs.rmSync(work, { recursive: true, force: true });
}
