// Makes the README's picture of a report page: a real run of several
// groups and protocols with samples, drawn in headless Chromium.
// Usage: node screenshot.js OUT.png [light|dark]
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const {launch, newPage, tempDir, tarvik} = require("./fixture");

async function main() {
  const out = process.argv[2];
  const theme = process.argv[3] || "light";
  const dir = tempDir();
  const html = path.join(dir, "report.html");
  const r = tarvik(["-html", "report.html", "-rate", "100ms", "-maxtime", "2s",
    "server", "-id", "s1", "server", "-id", "s2", "-h2c",
    "get", "-n", "1", "tarvik://s1/10G",
    "get", "-n", "4", "tarvik://s1/10G",
    "get", "-n", "2", "-h2c", "tarvik://s2/10G"], {cwd: dir});
  if (r.status !== 0) throw new Error(r.stderr);
  const browser = await launch();
  try {
    const page = await newPage(browser, {colorScheme: theme, viewport: {width: 1280, height: 820}});
    await page.goto("file://" + html);
    await page.waitForSelector("#chart canvas");
    await page.waitForTimeout(1500);  // the chart's entry animation
    await page.screenshot({path: out, fullPage: true});
  } finally {
    await browser.close();
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
