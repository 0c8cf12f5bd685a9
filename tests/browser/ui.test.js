// The web interface (`tarvik ui`) in headless Chromium: commands from a
// page, results as tables and charts on every page, the connection rules
// (512-byte messages, same origin only) and the end of the job with its
// last page.
"use strict";

const {test, before, after} = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const {launch, newPage, tarvik, tarvikPath, startListening} = require("./fixture");

let browser;
let ui;  // the `ui` job: {url, proc, stop}
before(async () => {
  browser = await launch();
  ui = await startListening(tarvikPath, ["ui", "-nobrowse"]);
});
after(async () => {
  await ui.stop();
  await browser.close();
});

// A page of the interface, connected.
async function openUI(url = ui.url, options = {}) {
  const page = await newPage(browser, options);
  await page.goto(url + "/");
  await page.waitForSelector("#status.open");
  return page;
}

async function sendCommand(page, text) {
  await page.fill("#command", text);
  await page.press("#command", "Enter");
}

// Sends a raw HTTP/1.1 upgrade request (with host as its Host); resolves
// to the status line.
function rawUpgrade(url, origin, host) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(u.port), u.hostname, () => {
      s.write(`GET /ws HTTP/1.1\r\nHost: ${host || u.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
              `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n` +
              (origin ? `Origin: ${origin}\r\n` : "") + "\r\n");
    });
    let got = "";
    s.on("data", (d) => {
      got += d;
      if (got.includes("\r\n")) {
        s.destroy();
        resolve(got.split("\r\n")[0]);
      }
    });
    s.on("error", reject);
    setTimeout(() => { s.destroy(); reject(new Error("no reply: " + got)); }, 5000);
  });
}

let first;   // stays open until the last test
let second;

test("the page shows the server version and the version command's reply", async () => {
  first = await openUI();
  assert.equal(await first.textContent("h1"), "TARVIK LIVES!");
  const version = tarvik(["-version"]).stdout.replace("Tarvik version: ", "").trim();
  await first.waitForFunction((v) => document.querySelector("#version").textContent === v, version);
  await sendCommand(first, "version");
  const reply = await first.waitForSelector("pre.reply");
  const v = JSON.parse(await reply.textContent());
  assert.equal(v.APIVersion, "1.0");
  assert.equal(v.TarvikVersion, version);
  // The command went into the history: arrow up brings it back.
  await first.press("#command", "ArrowUp");
  assert.equal(await first.inputValue("#command"), "version");
  assert.deepEqual(first.problems, []);
});

test("a run shows its table and chart on every connected page", async () => {
  second = await openUI();
  await sendCommand(first, "run server -id s get tarvik://s/10M");
  for (const page of [first, second]) {
    const table = await page.waitForSelector("table.report", {timeout: 30000});
    const headers = await table.$$eval("th", (ths) => ths.map((t) => t.textContent));
    assert.deepEqual(headers, ["Id", "Read speed", "Write speed", "Time", "Bytes read", "Bytes written", "command"]);
    const cells = await table.$$eval("tbody tr:first-child td", (tds) => tds.map((t) => t.textContent));
    assert.equal(cells[4], "10.5 MB");  // 10 × 1024² bytes received
    assert.match(cells[1], /bps$/);
    assert.match(cells[6], /tarvik:\/\/s\/10M|\/10M/);
    await page.waitForSelector(".result .chart canvas");
    const series = await page.evaluate(() => {
      const chart = echarts.getInstanceByDom(document.querySelector(".result .chart"));
      return chart.getOption().series.length;
    });
    assert.ok(series >= 1);
  }
  // The run's batch is named after the interface.
  assert.match(await second.textContent(".batch-name"), /from ui/);
  assert.deepEqual(second.problems, []);
});

// The bar values of a result card's chart, by series name.
function barValues(card) {
  return card.$eval(".chart", (e) => Object.fromEntries(echarts.getInstanceByDom(e).getOption().series
    .map((s) => [s.name, s.data])));
}

test("a failed transfer is a row of its own with its error, on every page", async () => {
  const pages = [first, second];
  const cards = await Promise.all(pages.map((p) => p.$$eval(".result", (c) => c.length)));
  // Nothing listens on port 1. The download is large enough to last over a
  // millisecond, so that it has a rate and a bar (a faster one is "too fast").
  await sendCommand(first, "run server -id s get tarvik://s/50M get http://127.0.0.1:1/x");
  for (const [i, page] of pages.entries()) {
    await page.waitForFunction((n) => document.querySelectorAll(".result").length > n, cards[i], {timeout: 30000});
    const card = await page.$(".result");
    const rows = await card.$$eval("tbody tr", (trs) => trs.map((tr) => ({cls: tr.className,
      cells: [...tr.children].map((td) => td.textContent)})));
    const at = rows.findIndex((r) => r.cls === "failed");
    assert.ok(at >= 0, JSON.stringify(rows));
    assert.deepEqual(rows[at].cells.slice(1, 3), ["failed", "failed"]);
    assert.equal(rows[at + 1].cls, "error-line");
    assert.match(rows[at + 1].cells[1], /^Get "http:\/\/127\.0\.0\.1:1\/x": .*connection refused$/);
    assert.ok(await card.$eval("tr.error-line td:last-child", (e) => e.checkVisibility()));
    // The download is the only figure: its row, no average with the failure.
    const figures = rows.filter((r) => r.cls === "");
    assert.equal(figures.length, 1, JSON.stringify(rows));
    assert.equal(figures[0].cells[4], "52.4 MB");
    await card.waitForSelector(".chart canvas");
    const bars = Object.values(await barValues(card)).flat();
    assert.deepEqual(bars.filter((v) => v !== null).length, 1, JSON.stringify(bars));
    assert.ok(bars.every((v) => v === null || v > 0), JSON.stringify(bars));
  }
  assert.deepEqual(first.problems, []);
});

test("a message over 512 bytes closes that page's connection only", async () => {
  const third = await openUI();
  await third.fill("#command", "x".repeat(600));
  await third.press("#command", "Enter");
  await third.waitForSelector("#status.closed");
  await third.waitForSelector(".log .closed");
  // The others are still served.
  await sendCommand(first, "time");
  await second.waitForFunction(() => document.querySelectorAll("pre.reply").length >= 1);
  assert.equal(await first.getAttribute("#status", "class"), "status open");
  await third.context().close();
});

test("a WebSocket from another origin is refused", async () => {
  assert.match(await rawUpgrade(ui.url, "http://evil.example"), /^HTTP\/1\.1 403/);
  assert.match(await rawUpgrade(ui.url, ui.url), /^HTTP\/1\.1 101/);
  assert.match(await rawUpgrade(ui.url, null), /^HTTP\/1\.1 101/);
  // Another scheme is another origin.
  assert.match(await rawUpgrade(ui.url, ui.url.replace("http:", "https:")), /^HTTP\/1\.1 403/);
  // A name of another site that resolves here (DNS rebinding): its Origin
  // matches its Host, but the Host is not ours.
  const port = new URL(ui.url).port;
  assert.match(await rawUpgrade(ui.url, `http://rebind.example:${port}`, `rebind.example:${port}`), /^HTTP\/1\.1 403/);
  assert.match(await rawUpgrade(ui.url, `http://localhost:${port}`, `localhost:${port}`), /^HTTP\/1\.1 101/);
  // A page of a foreign site that tries it from the browser.
  const page = await newPage(browser);
  await page.route("http://evil.example/", (route) => route.fulfill({contentType: "text/html", body: "<p>evil</p>"}));
  await page.goto("http://evil.example/");
  const outcome = await page.evaluate((u) => new Promise((resolve) => {
    const ws = new WebSocket(u.replace("http", "ws") + "/ws");
    ws.onopen = () => resolve("open");
    ws.onclose = () => resolve("refused");
  }), ui.url);
  assert.equal(outcome, "refused");
  await page.context().close();
});

test("closing the last page ends the ui job", async () => {
  await second.context().close();
  await first.context().close();
  const code = await new Promise((resolve) => {
    if (ui.proc.exitCode !== null) return resolve(ui.proc.exitCode);
    const t = setTimeout(() => resolve("still running"), 20000);
    ui.proc.once("exit", (c) => { clearTimeout(t); resolve(c); });
  });
  assert.equal(code, 0);
});

test("with -self the page is HTTPS and its socket is wss://", async () => {
  const tls = await startListening(tarvikPath, ["ui", "-nobrowse", "-self"]);
  try {
    assert.match(tls.url, /^https:/);
    const page = await openUI(tls.url, {ignoreHTTPSErrors: true});
    await sendCommand(page, "version");
    await page.waitForSelector("pre.reply");
    await page.context().close();
  } finally {
    await tls.stop();
  }
});

test("the plain page runs commands into its log; the viewer serves the report page", async () => {
  const plain = await startListening(tarvikPath, ["ui", "-nobrowse", "-webapp=false"]);
  try {
    const page = await newPage(browser);
    await page.goto(plain.url + "/");
    await page.fill("#msg", "version");
    await page.click("text=Send");
    await page.waitForFunction(() => document.querySelector("#log").textContent.includes("TarvikVersion"));
    await page.context().close();
  } finally {
    await plain.stop();
  }
  const viewer = await startListening(tarvikPath, ["ui", "-nobrowse", "-viewer", "-webapp=false"]);
  try {
    const page = await newPage(browser);
    await page.goto(viewer.url + "/");
    await page.waitForSelector("#open-area:not([hidden])");
    assert.equal(await page.textContent("label.open"), "open");
    await page.context().close();
  } finally {
    await viewer.stop();
  }
});

test("the app's viewer opens a JSON result file as the text report's table and a chart", async () => {
  const dir = require("node:fs").mkdtempSync(require("node:path").join(require("node:os").tmpdir(), "tarvik-ui-"));
  const json = require("node:path").join(dir, "r.json");
  const text = require("node:path").join(dir, "r.txt");
  const r = tarvik(["-text", text, "-json", json, "server", "-id", "s",
    "get", "-n", "2", "tarvik://s/2M", "get", "tarvik://s/1M"]);
  assert.equal(r.status, 0, r.stderr);
  // The rows of the text report, cell by cell.
  const textRows = require("node:fs").readFileSync(text, "utf8").split("\n")
    .filter((l) => l.includes("|") && !l.includes("Read speed"))
    .map((l) => l.split("|").map((c) => c.trim()))
    .filter((cells) => cells[0] !== "");
  const viewer = await startListening(tarvikPath, ["ui", "-nobrowse", "-viewer"]);
  try {
    const page = await newPage(browser);
    await page.goto(viewer.url + "/");
    await page.setInputFiles("#open", json);
    const table = await page.waitForSelector("table.report");
    const rows = await table.$$eval("tbody tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    const sortRows = (rows) => rows.slice().sort((a, b) => a[0].localeCompare(b[0]));
    assert.deepEqual(sortRows(rows), sortRows(textRows));
    assert.deepEqual(rows.map((row) => row[0]).sort(), ["#1", "#2", "Average"]);
    await page.waitForSelector(".result .chart canvas");

    // The same run with #2 under a millisecond (rates of -1, as the program
    // writes them) and a failed download that got some bytes: "(too fast)"
    // cells, the failure's row and error outside the totals, and bars only
    // for the rates there are.
    const report = JSON.parse(require("node:fs").readFileSync(json, "utf8"));
    const fast = report.Results.find((x) => x.id === "#2");
    Object.assign(fast, {duration: 500000, rxbps: -1, txbps: -1, rxhbps: "(too fast)", ryhbps: "(too fast)"});
    const failed = {...report.Results.find((x) => x.id === "#1.1"), id: "#3", gid: "#3", rxbytes: 5000,
      error: "Get \"http://h/x\": connection reset by peer"};
    report.Results.push(failed);
    const edited = require("node:path").join(dir, "edited.json");
    require("node:fs").writeFileSync(edited, JSON.stringify(report));
    await page.setInputFiles("#open", edited);
    await page.waitForFunction(() => document.querySelectorAll(".result").length === 2);
    const card = await page.$(".result");
    const got = await card.$$eval("tbody tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    const row = (id) => got.find((cells) => cells[0] === id);
    assert.deepEqual(row("#2").slice(1, 4), ["(too fast)", "(too fast)", "0.00"]);
    assert.deepEqual(row("#3").slice(1, 3), ["failed", "failed"]);
    assert.deepEqual(got[got.indexOf(row("#3")) + 1], ["", failed.error]);
    // The byte totals are those of the first file: the failure is not in them.
    assert.deepEqual(row("Average").slice(4, 6), rows.find((cells) => cells[0] === "Average").slice(4, 6));
    await card.waitForSelector(".chart canvas");
    const bars = await barValues(card);
    assert.deepEqual(bars["#2"], [null]);
    assert.deepEqual(bars["#3"], [null]);
    assert.ok(Object.values(bars).flat().every((v) => v === null || v > 0), JSON.stringify(bars));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await viewer.stop();
    require("node:fs").rmSync(dir, {recursive: true, force: true});
  }
});

test("started with no command and no terminal, the program opens the interface", async () => {
  // Standard output is a pipe here; no browser opener is needed for the
  // interface to serve.
  const started = await startListening(tarvikPath, []);
  try {
    assert.match(started.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    const page = await openUI(started.url);
    await page.context().close();
  } finally {
    await started.stop();
  }
});

test("the browser is opened on the page's address, and not with -nobrowse", async () => {
  const fs = require("node:fs");
  const path = require("node:path");
  const dir = fs.mkdtempSync(path.join(require("node:os").tmpdir(), "tarvik-opener-"));
  const opened = path.join(dir, "opened");
  // A stand-in opener, the only program on PATH.
  fs.writeFileSync(path.join(dir, "xdg-open"), `#!/bin/sh\necho "$1" >> ${opened}\n`, {mode: 0o755});
  const savedPath = process.env.PATH;
  try {
    for (const [args, wantOpened] of [[["ui"], true], [["ui", "-nobrowse"], false]]) {
      fs.rmSync(opened, {force: true});
      process.env.PATH = dir;
      const started = await startListening(tarvikPath, args);
      process.env.PATH = savedPath;
      try {
        if (wantOpened) {
          for (let i = 0; i < 50 && !fs.existsSync(opened); i++) await new Promise((r) => setTimeout(r, 100));
          assert.equal(fs.readFileSync(opened, "utf8"), started.url + "\n");
        } else {
          await new Promise((r) => setTimeout(r, 1000));
          assert.equal(fs.existsSync(opened), false);
          assert.match(started.stderr(), /web interface at http/);
        }
      } finally {
        await started.stop();
      }
    }
  } finally {
    process.env.PATH = savedPath;
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
