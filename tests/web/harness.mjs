// What the browser tests and the screenshot script share: free loopback ports, skerrow runs they
// start and end by process id, and Debian's Chromium started headless by playwright-core.
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import fs from "node:fs";
import net from "node:net";
import { chromium } from "playwright-core";

export function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function udpFree(port) {
  return new Promise((resolve) => {
    const s = dgram.createSocket("udp4");
    s.once("error", () => resolve(false));
    s.bind(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}

// A first port of `n` consecutive free UDP ports.
export async function freeUdpRange(n) {
  for (let attempt = 0; attempt < 50; attempt++) {
    const base = 20000 + Math.floor(Math.random() * 30000);
    let ok = true;
    for (let p = base; ok && p < base + n; p++) ok = await udpFree(p);
    if (ok) return base;
  }
  throw new Error("no free UDP port range on loopback");
}

// A skerrow process with its standard output and error in files; `done` resolves to its exit code.
// It is ended after `limitMs` at the latest.
export function runSkerrow(exe, args, outFile, errFile, limitMs = 60000) {
  const out = fs.openSync(outFile, "w");
  const err = fs.openSync(errFile, "w");
  const child = spawn(exe, args, { stdio: ["ignore", out, err] });
  fs.closeSync(out);
  fs.closeSync(err);
  const killer = setTimeout(() => child.kill("SIGKILL"), limitMs);
  const done = new Promise((resolve) => child.on("exit", (code, signal) => {
    clearTimeout(killer);
    resolve(code === null ? signal : code);
  }));
  return { child, done };
}

export function jsonLines(file) {
  return fs.readFileSync(file, "utf8").split("\n").filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));
}

export async function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // The machine's network is closed: Chromium's own background connections are turned off.
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}

// Loads `url` again and again until it answers (the endpoint comes up with the run).
export async function gotoWhenUp(page, url, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      return await page.goto(url, { timeout: 5000 });
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}
