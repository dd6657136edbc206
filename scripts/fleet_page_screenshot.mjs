// Refreshes docs/fleet-page.png, the picture of the many-targets page: the made-up fleet of the
// browser test's fixture (an hour of intervals for nine targets, tests/web/fleet_page_fixture.cpp)
// loaded in headless Chromium, one target chosen, photographed after a few polls. Not part of the
// test command.
// Usage: node scripts/fleet_page_screenshot.mjs [path/to/fleet_page_fixture] [target]
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { launchChromium } from "../tests/web/harness.mjs";

const fixture = path.resolve(process.argv[2] || "build/tests/fleet_page_fixture");
const chosen = process.argv[3] || "ams-2";
const out = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../docs/fleet-page.png");
const child = spawn(fixture, ["--seconds", "60"], { stdio: ["ignore", "pipe", "inherit"] });
const killer = setTimeout(() => child.kill("SIGKILL"), 90000);
const browser = await launchChromium();
try {
  const port = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (d) => {
      text += d;
      const m = /port (\d+)/.exec(text);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`the fixture ended (${code}) before it listened`)));
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => Number(document.body.dataset.targets) > 0, null, { timeout: 20000 });
  await page.click(`#fleet-rows tr[data-name="${chosen}"]`);
  await page.waitForTimeout(3000);
  await page.mouse.move(0, 0);
  fs.mkdirSync(path.dirname(out), { recursive: true });
  await page.screenshot({ path: out, fullPage: true });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  child.kill("SIGTERM");
  clearTimeout(killer);
}
