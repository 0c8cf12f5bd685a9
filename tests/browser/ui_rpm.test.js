// Responsiveness in the web interface (`tarvik ui`) in headless Chromium:
// the quick button that runs `bench r2`, and a run's responsiveness
// records shown as the report page's summary of each test. The page talks
// to the real interface; the reply to the button's command is the stored
// report's records (testdata/rpm-report.json), in each form a run's
// records can take: a list of records, or a report with its arrays.
"use strict";

const {test, before, after} = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const {launch, newPage, tarvikPath, startListening} = require("./fixture");

const file = path.join(__dirname, "testdata/rpm-report.json");
const stored = JSON.parse(fs.readFileSync(file, "utf8"));

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// The summary of each test the page shows: [heading, title, summary, error].
async function rpmCards(card) {
  return card.$$eval(".rpm-test", (ts) => ts.map((t) => {
    const text = (sel) => { const e = t.querySelector(sel); return e ? e.textContent : null; };
    return [text(".batch-name"), text(".rpm-title"), text(".rpm-summary"), text(".rpm-error")];
  }));
}

const title = (protocol) => `rpm https://192.168.1.20:8443/.well-known/nq (${protocol}, TLS 1.3)`;
const shown = [
  ["responsiveness", title("HTTP/2.0"),
   "4062 RPM (Good), confidence High · foreign 7261 RPM · loaded 2820 RPM · goodput 931.7 Mbps down, 467.2 Mbps up · 16+16 load connections", null],
  ["responsiveness · download", title("HTTP/3.0"),
   "5247 RPM (Good), confidence High · foreign 9595 RPM · loaded 3611 RPM · goodput 906.4 Mbps down · 12 load connections", null],
  ["responsiveness · upload", title("HTTP/3.0"),
   "731 RPM (Fair), confidence Medium · foreign 5159 RPM · loaded 393 RPM · goodput 450.9 Mbps up · 12 load connections", null]];

test("the Responsiveness button runs bench r2; the run's tests show as summaries, whether its records come as a list or a report", async () => {
  const ui = await startListening(tarvikPath, ["ui", "-nobrowse"]);
  try {
    // A server record of the run (it moved the load) beside the tests.
    const server = {command: "server -id s1", id: "s1", gid: "s1", batch: 0, batchname: "from ui", stream: 0,
                    date: "2027-01-04T17:30:00Z", rxbytes: 0, txbytes: 0, duration: 0, rxbps: -1, txbps: -1};
    const failed = {command: "rpm https://127.0.0.1:1/.well-known/nq", id: "rpm", config: "https://127.0.0.1:1/.well-known/nq",
                    mode: "parallel", error: "rpm: connection refused"};
    const replies = [
      JSON.stringify([server, ...stored.Responsiveness], null, "\t"),
      JSON.stringify({...stored, Results: [server], Responsiveness: [...stored.Responsiveness, failed]}, null, "\t")];
    const sent = [];
    const page = await newPage(browser);
    // Everything goes to the interface but the button's command, which
    // the test answers.
    await page.routeWebSocket(/\/ws$/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((m) => {
        if (m !== "run bench r2") return server.send(m);
        sent.push(m);
        ws.send(replies[sent.length - 1]);
      });
    });
    await page.goto(ui.url + "/");
    await page.waitForSelector("#status.open");
    assert.equal(await page.getAttribute("#quick-rpm", "title"), "run bench r2");

    await page.click("#quick-rpm");
    await page.waitForSelector(".result .rpm-test");
    assert.deepEqual(sent, ["run bench r2"]);
    const list = await page.$(".result");
    assert.deepEqual(await rpmCards(list), shown);
    // The server's record measured nothing: no table, no chart.
    assert.equal(await list.$("table"), null);
    assert.equal(await list.$(".chart"), null);

    await page.click("#quick-rpm");
    await page.waitForFunction(() => document.querySelectorAll(".result").length === 2);
    const report = await page.$(".result");
    assert.deepEqual(await rpmCards(report), [...shown,
      ["responsiveness", "rpm https://127.0.0.1:1/.well-known/nq", null, failed.error]]);
    // The command went into the history like any other.
    await page.press("#command", "ArrowUp");
    assert.equal(await page.inputValue("#command"), "run bench r2");

    // The other commands still reach the interface.
    await page.fill("#command", "version");
    await page.press("#command", "Enter");
    await page.waitForSelector("pre.reply");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await ui.stop();
  }
});

test("the viewer opens a report of responsiveness tests", async () => {
  const viewer = await startListening(tarvikPath, ["ui", "-nobrowse", "-viewer"]);
  try {
    const page = await newPage(browser);
    await page.goto(viewer.url + "/");
    await page.setInputFiles("#open", file);
    const card = await page.waitForSelector(".result");
    assert.deepEqual(await rpmCards(card), shown);
    assert.match(await card.textContent("header .what"), /^rpm-report\.json — -json rpm\.json rpm /);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await viewer.stop();
  }
});
