// The report page's responsiveness tests (the "Responsiveness" records of
// `tarvik rpm`) in headless Chromium. The page is the program's own, made
// by its page code from a stored report: testdata/rpm-report.json holds a
// parallel run over HTTP/2 (one test of both directions) and a sequential
// one over HTTP/3 (a download test, then an upload test), and no
// transfer records.
"use strict";

const {test, before, after} = require("node:test");
const assert = require("node:assert/strict");
const {spawnSync} = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const {launch, newPage, tempDir, tarvik} = require("./fixture");

const reportPage = process.env.REPORT_PAGE || path.join(__dirname, "../../build/tests/browser/browser_report_page");
const stored = JSON.parse(fs.readFileSync(path.join(__dirname, "testdata/rpm-report.json"), "utf8"));

let browser;
const dir = tempDir();
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// The page of a report (an object, or a text as it is), as `-html` writes
// it.
function render(report, name) {
  const json = path.join(dir, name + ".json");
  const html = path.join(dir, name + ".html");
  fs.writeFileSync(json, typeof report === "string" ? report : JSON.stringify(report, null, "\t"));
  const r = spawnSync(reportPage, [json, html], {encoding: "utf8", timeout: 30000});
  assert.equal(r.status, 0, r.stderr);
  assert.ok(fs.existsSync(html), r.stderr);
  return html;
}

const copy = (v) => JSON.parse(JSON.stringify(v));

// What the page shows of each test: its texts and, for each of its two
// charts, the series with their points and shaded windows.
async function panels(page) {
  return page.$$eval(".rpm-test", (ps) => ps.map((p) => {
    const text = (sel) => { const e = p.querySelector(sel); return e ? e.textContent : null; };
    const chart = (sel) => {
      const e = p.querySelector(sel);
      const c = e && echarts.getInstanceByDom(e);
      if (!c || !e.querySelector("canvas")) return null;
      const o = c.getOption();
      return {
        title: o.title[0].text,
        series: o.series.filter((s) => !s.markArea).map((s) => ({name: s.name, type: s.type, data: s.data})),
        areas: o.series.filter((s) => s.markArea).flatMap((s) => s.markArea.data.map((d) => [d[0].xAxis, d[1].xAxis]))
      };
    };
    return {title: text(".command-title"), head: text(".rpm-title"), summary: text(".rpm-summary"),
            detail: text(".rpm-detail"), error: text(".rpm-error"), goodput: chart(".rpm-goodput"), latency: chart(".rpm-latency")};
  }));
}

// Moves the mouse over a chart's point (series name, point index) until
// the chart shows every text; false when it never does.
async function tooltipShows(page, chartSel, series, at, texts) {
  const xy = await page.$eval(chartSel, (e, [name, at]) => {
    const c = echarts.getInstanceByDom(e);
    const i = c.getOption().series.findIndex((s) => s.name === name);
    const p = c.convertToPixel({seriesIndex: i}, c.getOption().series[i].data[at].slice(0, 2));
    const b = e.getBoundingClientRect();
    return [b.x + p[0], b.y + p[1]];
  }, [series, at]);
  for (const dx of [0, 2, -2]) {
    await page.mouse.move(xy[0] + dx, xy[1]);
    const shown = await page.waitForFunction(([sel, want]) => {
      const text = document.querySelector(sel).innerText;
      return want.every((t) => text.includes(t));
    }, [chartSel, texts], {timeout: 2000}).then(() => true, () => false);
    if (shown) return true;
  }
  return false;
}

const seconds = (ns) => ns / 1e9;

test("each test of a report of responsiveness only is a panel: its summary, goodput and latency, the stable window shaded", async () => {
  const page = await newPage(browser);
  await page.goto("file://" + render(stored, "rpm"));
  await page.waitForSelector(".rpm-latency canvas");
  // No transfers: no transfer chart, no table.
  assert.ok(!(await page.isVisible("#chart-panel")));
  assert.ok(!(await page.isVisible("#results-panel")));
  assert.equal(await page.textContent("#command"), stored.command);

  const got = await panels(page);
  assert.deepEqual(got.map((p) => [p.title, p.head, p.summary, p.error]), [
    ["responsiveness", "rpm https://192.168.1.20:8443/.well-known/nq (HTTP/2.0, TLS 1.3)",
     "4062 RPM (Good), confidence High · foreign 7261 RPM · loaded 2820 RPM · goodput 931.7 Mbps down, 467.2 Mbps up · 16+16 load connections", null],
    ["responsiveness · download", "rpm https://192.168.1.20:8443/.well-known/nq (HTTP/3.0, TLS 1.3)",
     "5247 RPM (Good), confidence High · foreign 9595 RPM · loaded 3611 RPM · goodput 906.4 Mbps down · 12 load connections", null],
    ["responsiveness · upload", "rpm https://192.168.1.20:8443/.well-known/nq (HTTP/3.0, TLS 1.3)",
     "731 RPM (Fair), confidence Medium · foreign 5159 RPM · loaded 393 RPM · goodput 450.9 Mbps up · 12 load connections", null]]);
  assert.deepEqual(got.map((p) => p.detail), [
    "foreign probes tcp 7.996 ms, tls 9.196 ms, http 7.596 ms · self probes http 21.273 ms · 8 intervals of 1 s, stable 4–7 · goodput confidence High",
    "foreign probes quic 6.551 ms, http 5.955 ms · self probes http 16.614 ms · 8 intervals of 1 s, stable 4–7 · goodput confidence High",
    "foreign probes quic 12.182 ms, http 11.075 ms · self probes http 152.462 ms · 9 intervals of 1 s, last intervals 5–8 (not stable) · goodput confidence High"]);

  const tests = stored.Responsiveness.flatMap((r) => r.Tests.map((t) => ({record: r, t})));
  for (const [i, {record, t}] of tests.entries()) {
    const p = got[i];
    const id = record.interval;
    // Goodput: each measured direction's moving average at the end of each
    // interval.
    assert.equal(p.goodput.title, "goodput");
    const lines = {both: ["download", "upload"], download: ["download"], upload: ["upload"]}[t.direction];
    assert.deepEqual(p.goodput.series.map((s) => [s.name, s.type]), lines.map((n) => [n, "line"]));
    for (const s of p.goodput.series) {
      const key = s.name === "download" ? "rxbps" : "txbps";
      assert.deepEqual(s.data, t.Intervals.map((iv) => [seconds((iv.interval + 1) * id), iv[key]]), s.name);
    }
    // Latency: each probe's measurements at its start, in milliseconds;
    // HTTP/3 has a QUIC handshake where HTTP/2 has TCP and TLS.
    assert.equal(p.latency.title, "latency");
    const kinds = record.protocol === "HTTP/3.0" ? ["foreign quic", "foreign http", "self http"]
                                                 : ["foreign tcp", "foreign tls", "foreign http", "self http"];
    assert.deepEqual(p.latency.series.map((s) => s.name), kinds);
    for (const s of p.latency.series) {
      const [kind, key] = s.name.split(" ");
      const want = t.Probes.filter((x) => x.kind === kind && x[key] > 0).map((x) => [seconds(x.at), x[key] / 1e6]);
      assert.ok(want.length >= 10, s.name);
      assert.deepEqual(s.data.map((d) => d.slice(0, 2)), want, s.name);
    }
    // The stable window from the start of its first interval to the end
    // of its last, on both charts.
    const window = [seconds(t.stable[0] * id), seconds((t.stable[1] + 1) * id)];
    assert.deepEqual(p.goodput.areas, [window]);
    assert.deepEqual(p.latency.areas, [window]);
  }

  // The tooltips tell an interval's figures and a probe's round trip.
  const parallel = stored.Responsiveness[0].Tests[0];
  assert.ok(await tooltipShows(page, ".rpm-test:nth-child(1) .rpm-goodput", "download", 4,
    ["interval 4, ending at 5 s", "download: 934.52 Mbps", `${Math.floor(parallel.Intervals[4].rpm)} RPM, 32 load connections, goodput stable`]));
  const probe = parallel.Probes.filter((x) => x.kind === "self")[14];
  assert.ok(await tooltipShows(page, ".rpm-test:nth-child(1) .rpm-latency", "self http", 14,
    [`self http: ${(probe.http / 1e6).toFixed(3)} ms`, `at ${seconds(probe.at).toFixed(3)} s, interval ${probe.interval}`]));

  // The theme switch draws every chart again, window and all.
  await page.click("#theme");
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  const dark = await panels(page);
  assert.deepEqual(dark.map((p) => [p.goodput.areas, p.latency.areas, p.latency.series.length]),
    got.map((p) => [p.goodput.areas, p.latency.areas, p.latency.series.length]));
  assert.deepEqual(page.problems, []);
});

test("beside transfer records the transfer chart and table stay and the tests follow them; a report without tests has none", async () => {
  const json = path.join(dir, "run.json");
  const html = path.join(dir, "run.html");
  const r = tarvik(["-text", "", "-json", json, "-html", html, "server", "-id", "s1", "get", "-n", "2", "tarvik://s1/20M"]);
  assert.equal(r.status, 0, r.stderr);
  const run = JSON.parse(fs.readFileSync(json, "utf8"));
  assert.equal(run.Results.length, 2);

  const plain = await newPage(browser);
  await plain.goto("file://" + html);
  await plain.waitForSelector("#chart canvas");
  assert.ok(!(await plain.isVisible("#rpm")));
  assert.equal(await plain.$(".rpm-test"), null);
  assert.deepEqual(plain.problems, []);

  const both = await newPage(browser);
  await both.goto("file://" + render({...run, Responsiveness: stored.Responsiveness}, "both"));
  await both.waitForSelector("#chart canvas");
  await both.waitForSelector(".rpm-latency canvas");
  assert.equal(await both.$$eval("#results tbody tr", (trs) => trs.length), 2);
  assert.equal((await panels(both)).length, 3);
  // In the page's order: transfers, their table, the tests, the command.
  const order = await both.$$eval("main > :not([hidden])", (es) => es.map((e) => e.id));
  assert.deepEqual(order, ["chart-panel", "results-panel", "rpm", "command-panel"]);
  assert.deepEqual(both.problems, []);
});

test("a failed command shows its error; a test without a stable window or without probes still shows what it has", async () => {
  const report = copy(stored);
  const [parallel, sequential] = report.Responsiveness;
  // The sequential run failed before measuring.
  Object.assign(sequential, {error: "rpm: GET https://192.168.1.20:8443/.well-known/nq: connection refused", Tests: []});
  delete parallel.Tests[0].stable;
  parallel.Tests[0].confidence = "Low";
  parallel.Tests[0].Probes = [];
  const page = await newPage(browser);
  await page.goto("file://" + render(report, "partial"));
  await page.waitForSelector(".rpm-goodput canvas");
  const got = await panels(page);
  assert.equal(got.length, 2);
  assert.match(got[0].summary, /^4062 RPM \(Good\), confidence Low · /);
  assert.match(got[0].detail, /· 8 intervals of 1 s, no stable window ·/);
  assert.deepEqual([got[0].goodput.areas, got[0].latency.areas, got[0].latency.series], [[], [], []]);
  assert.equal(got[0].goodput.series.length, 2);
  assert.deepEqual([got[1].head, got[1].error, got[1].summary, got[1].goodput],
    ["rpm https://192.168.1.20:8443/.well-known/nq (HTTP/3.0, TLS 1.3)", sequential.error, null, null]);
  // The error in the error colour, readable.
  assert.notEqual(await page.$eval(".rpm-error", (e) => getComputedStyle(e).color),
    await page.$eval(".rpm-title", (e) => getComputedStyle(e).color));
  assert.deepEqual(page.problems, []);
});

test("hostile text in a record is shown as text and never run; a figure that is no number is none", async () => {
  const evil = "`${window.pwned=1}`</script><script>window.pwned=2</script><img src=x onerror=window.pwned=3>";
  const report = copy(stored);
  const record = report.Responsiveness[0];
  Object.assign(record, {config: evil, protocol: evil, tlsversion: evil, error: evil});
  Object.assign(record.Tests[0], {direction: evil, grade: evil, confidence: evil, goodputconfidence: evil,
                                  rpm: evil, foreignrpm: "1e3", rxbps: {}, connections: [evil]});
  record.Tests[0].Probes.push({kind: evil, interval: evil, at: evil, http: evil});
  record.Tests[0].Intervals.push({interval: evil, rxbps: evil});
  report.command = evil;
  // As the program writes it, with "<" escaped, and raw: the page escapes
  // it on its own.
  for (const text of [JSON.stringify(report).replace(/</g, "\\u003c"), JSON.stringify(report)]) {
    const page = await newPage(browser);
    await page.goto("file://" + render(text, "hostile"));
    await page.waitForSelector(".rpm-latency canvas");
    const [p] = await panels(page);
    assert.equal(p.title, "responsiveness · " + evil);
    assert.equal(p.head, `rpm ${evil} (${evil}, ${evil})`);
    assert.equal(p.error, evil);
    assert.equal(p.summary, `0 RPM (${evil}), confidence ${evil} · foreign 0 RPM · loaded 2820 RPM · goodput 0 bps down, 467.2 Mbps up · 0+16 load connections`);
    assert.ok(p.detail.endsWith("goodput confidence " + evil), p.detail);
    // Both directions drawn (the direction is no known one), the interval
    // without a number left out.
    assert.deepEqual(p.goodput.series.map((s) => [s.name, s.data.length]), [["download", 8], ["upload", 8]]);
    assert.equal(await page.textContent("#command"), evil);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.evaluate(() => document.querySelectorAll("img, body script:not([id]) ~ script").length), 0);
    assert.deepEqual(page.problems, []);
  }
});

test("the open button of a page without a report shows the tests of a chosen file, and another file replaces them", async () => {
  const page = await newPage(browser);
  await page.goto("file://" + render("", "empty"));
  assert.ok(await page.isVisible("#open-area"));
  const file = path.join(__dirname, "testdata/rpm-report.json");
  await page.setInputFiles("#open", file);
  await page.waitForSelector(".rpm-latency canvas");
  assert.equal((await panels(page)).length, 3);
  assert.ok(!(await page.isVisible("#chart-panel")));
  // A report of transfers only: its chart and table, no tests left over.
  const json = path.join(dir, "transfers.json");
  assert.equal(tarvik(["-text", "", "-json", json, "server", "-id", "s1", "get", "tarvik://s1/20M"]).status, 0);
  await page.setInputFiles("#open", json);
  await page.waitForSelector("#chart canvas");
  assert.ok(await page.isVisible("#results-panel"));
  assert.equal(await page.$(".rpm-test"), null);
  assert.ok(!(await page.isVisible("#rpm")));
  assert.deepEqual(page.problems, []);
});
