// Makes the README's picture of the web interface: a real `tarvik ui`
// after a local run, drawn in headless Chromium.
// Usage: node ui-screenshot.js OUT.png [light|dark]
"use strict";

const {launch, newPage, tarvikPath, startListening} = require("./fixture");

async function main() {
  const out = process.argv[2];
  const theme = process.argv[3] || "light";
  const ui = await startListening(tarvikPath, ["ui", "-nobrowse"]);
  const browser = await launch();
  try {
    const page = await newPage(browser, {colorScheme: theme, viewport: {width: 1360, height: 1010}});
    await page.goto(ui.url + "/");
    await page.waitForSelector("#status.open");
    const send = async (text) => {
      await page.fill("#command", text);
      await page.press("#command", "Enter");
    };
    await send("version");
    await page.waitForSelector("pre.reply");
    await send("run server -id s server -id c -h2c get -n 4 tarvik://s/1G get -n 2 -h2c tarvik://c/1G");
    await page.waitForSelector(".result .chart canvas", {timeout: 60000});
    await page.fill("#url", "http://localhost:8080/100M");
    await page.fill("#command", "run bench -s 100m h1cg,h2cg");
    await page.waitForTimeout(1500);  // the chart's entry animation
    await page.screenshot({path: out});
  } finally {
    await browser.close();
    await ui.stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
