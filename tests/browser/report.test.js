// The HTML report page of real runs in headless Chromium.
"use strict";

const {test, before, after} = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const {launch, newPage, tempDir, tarvik} = require("./fixture");

let browser;
const dir = tempDir();
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Runs the program with a JSON and an HTML report; returns both.
function run(name, args) {
  const html = path.join(dir, name + ".html");
  const json = path.join(dir, name + ".json");
  const r = tarvik(["-text", "", "-json", json, "-html", html, ...args]);
  assert.equal(r.status, 0, r.stderr);
  return {html, report: JSON.parse(fs.readFileSync(json, "utf8"))};
}

// Names in a stable order: the page lists a group's streams together.
const sorted = (names) => [...names].sort();

// The series of the page's chart, once drawn: those of throughput, and
// apart those of round trips (ids "rtt <stream>", on the second axes).
async function chartSeries(page) {
  await page.waitForSelector("#chart canvas");
  return page.evaluate(() => {
    const chart = echarts.getInstanceByDom(document.getElementById("chart"));
    const o = chart.getOption();
    // For lines over time: how far the first and last point lie apart.
    const span = (d) => (d.length && Array.isArray(d[0]) ? d[d.length - 1][0] - d[0][0] : 0);
    const rtt = (s) => String(s.id).startsWith("rtt ");
    return {series: o.series.filter((s) => !rtt(s)).map((s) => ({name: s.name, type: s.type, stack: s.stack, points: s.data.length, span: span(s.data),
                                          mark: s.markPoint ? s.markPoint.data.map((d) => d.type) : []})),
            roundTrips: o.series.filter(rtt).map((s) => ({id: s.id, name: s.name, xAxis: s.xAxisIndex, yAxis: s.yAxisIndex, data: s.data})),
            axes: o.xAxis.map((a) => ({type: a.type, grid: a.gridIndex || 0})),
            xAxis: o.xAxis[0].type, categories: o.xAxis[0].data || []};
  });
}

// Moves the mouse over the chart (at height y, a share of its box) until
// its tooltip shows every text; false when it never does.
async function tooltipShows(page, y, texts) {
  const box = await page.$eval("#chart", (e) => { const b = e.getBoundingClientRect(); return [b.x, b.y, b.width, b.height]; });
  for (const x of [0.3, 0.5, 0.7, 0.4, 0.6]) {
    await page.mouse.move(box[0] + box[2] * x, box[1] + box[3] * y);
    const shown = await page.waitForFunction((want) => {
      const text = document.getElementById("chart").innerText;
      return want.every((t) => text.includes(t));
    }, texts, {timeout: 2000}).then(() => true, () => false);
    if (shown) return true;
  }
  return false;
}

// The results table: each row's class and cell texts.
async function tableRows(page) {
  await page.waitForSelector("#results tbody tr");
  return page.$$eval("#results tbody tr", (trs) => trs.map((tr) => ({cls: tr.className, cells: [...tr.children].map((td) => td.textContent)})));
}

// A copy of a page with another report in it (as the program writes it:
// "<" escaped).
function pageWith(html, report, name) {
  const text = JSON.stringify(report, null, "\t").replace(/</g, "\\u003c");
  const out = path.join(dir, name + ".html");
  fs.writeFileSync(out, fs.readFileSync(html, "utf8")
    .replace(/(<script type="application\/json" id="report">)[^<]*(<\/script>)/, (m, open, close) => open + text + close));
  return out;
}

const sampled = run("sampled", ["-rate", "100ms", "-maxtime", "800ms", "server", "-id", "s1",
  "get", "-n", "3", "tarvik://s1/10G", "get", "tarvik://s1/10G"]);
// Downloads large enough to last over a millisecond, so that each has a
// rate and a bar (a faster one is "too fast").
const bars = run("bars", ["-n", "first", "server", "-id", "s1", "get", "-n", "2", "tarvik://s1/20M",
  "then", "get", "-n", "4", "tarvik://s1/40M"]);
// What each transport knew, with -verbose also at the end of the record's
// command: an HTTP download and a QUIC one, sampled, and two without
// samples.
const viewed = run("viewed", ["-verbose", "-rate", "50ms", "-maxtime", "1s", "server", "-id", "s1", "server",
  "-id", "s2", "-P", "quic", "get", "tarvik://s1/10G", "get", "-self", "-size", "10G", "tarvik://s2/"]);
const viewedBars = run("viewed-bars", ["-verbose", "server", "-id", "s1", "get", "-n", "2", "tarvik://s1/20M"]);
// The clause the text report's row ends with.
const clause = (r) => r.command.slice(r.command.lastIndexOf(") ") + 2);
// A download beside one that is refused (nothing listens on port 1).
const refused = run("refused", ["server", "-id", "s1", "get", "tarvik://s1/50M", "get", "http://127.0.0.1:1/x"]);

test("a sampled run draws one line per stream over time, with its Max mark", async () => {
  const page = await newPage(browser);
  await page.goto("file://" + sampled.html);
  const c = await chartSeries(page);
  assert.equal(c.xAxis, "time");
  assert.deepEqual(sorted(c.series.map((s) => s.name)), sorted(sampled.report.Results.map((r) => r.id)));
  for (const s of c.series) {
    const r = sampled.report.Results.find((x) => x.id === s.name);
    assert.equal(s.type, "line");
    assert.equal(s.stack, r.gid);
    assert.deepEqual(s.mark, ["max"]);
    // A point per date of the group's samples: stacked series line up.
    const dates = new Set(sampled.report.Results.filter((x) => x.gid === r.gid)
      .flatMap((x) => x.Samples.filter((y) => y.duration >= 0.001).map((y) => Date.parse(y.date))));
    assert.equal(s.points, dates.size, s.name);
    assert.ok(s.points >= 3, `${s.name}: ${s.points} points`);
    // Sample dates are 100 ms apart, not read as milliseconds ("….1Z").
    assert.ok(s.span >= 300, `${s.name}: points span ${s.span} ms`);
  }
  assert.equal(await page.textContent("title"), "Tarvik Results");
  assert.equal(await page.textContent("h1"), "Tarvik 1.0.0");
  assert.equal(await page.textContent("#command"), sampled.report.command);
  // The page is whole: nothing was loaded from elsewhere.
  assert.equal(await page.evaluate(() => document.querySelectorAll("script[src], link[href]").length), 0);
  assert.deepEqual(page.problems, []);
});

test("round trips in the samples draw a chart of their own under the throughput; tooltips tell each transport's view", async () => {
  assert.deepEqual(viewed.report.Results.map((r) => r.error), [undefined, undefined], JSON.stringify(viewed.report));
  const clauses = viewed.report.Results.map(clause);
  // (A QUIC receiver that falls behind under load may overflow its socket
  // buffer even on loopback: losses are counted, whatever their number.)
  // The clause starts with the record's congestion controller.
  viewed.report.Results.forEach((r, i) => {
    assert.match(r.congestion, /^[a-z0-9]+$/);
    assert.match(clauses[i], /^[a-z0-9]+, rtt [0-9.]+ (µs|ms), cwnd [0-9.]+ [kMG]?B, [0-9]+ (retransmits?|lost)$/);
    assert.ok(clauses[i].startsWith(r.congestion + ", "), clauses[i]);
  });
  const page = await newPage(browser);
  await page.goto("file://" + viewed.html);
  const c = await chartSeries(page);
  assert.deepEqual(c.axes, [{type: "time", grid: 0}, {type: "time", grid: 1}]);
  assert.deepEqual(sorted(c.roundTrips.map((s) => s.name)), sorted(viewed.report.Results.map((r) => r.id)));
  for (const s of c.roundTrips) {
    const r = viewed.report.Results.find((x) => x.id === s.name);
    assert.equal(s.id, "rtt " + r.id);
    assert.deepEqual([s.xAxis, s.yAxis], [1, 1]);
    // Each interval's round trip in milliseconds at the interval's date,
    // as its throughput.
    const want = new Map();
    for (const x of r.Samples) if (x.duration >= 0.001 && x.rtt > 0) want.set(Date.parse(x.date), x.rtt / 1e6);
    assert.ok(want.size >= 3, JSON.stringify(r.Samples));
    assert.deepEqual(s.data, [...want].sort((a, b) => a[0] - b[0]));
  }
  // The throughput's tooltip ends each stream's entry with the text
  // report's clause; the round trips follow. (The two transfers need not
  // overlap: a QUIC handshake under load takes a while.)
  for (const c of clauses) {
    assert.ok(await tooltipShows(page, 0.3, [c, "rtt\n"]), await page.evaluate(() => document.getElementById("chart").innerText));
  }
  assert.deepEqual(page.problems, []);

  // Bars too.
  const bars = await newPage(browser);
  await bars.goto("file://" + viewedBars.html);
  const b = await chartSeries(bars);
  assert.deepEqual(b.roundTrips, []);
  assert.equal(b.axes.length, 1);
  const barClauses = viewedBars.report.Results.map(clause);
  for (const t of barClauses) assert.match(t, /^[a-z0-9]+, rtt .*, [0-9]+ retransmits?$/);
  assert.ok(await tooltipShows(bars, 0.6, barClauses), await bars.evaluate(() => document.getElementById("chart").innerText));
  assert.deepEqual(bars.problems, []);
});

test("a run without samples draws one bar per stream at its batch", async () => {
  const page = await newPage(browser);
  await page.goto("file://" + bars.html);
  const c = await chartSeries(page);
  assert.equal(c.xAxis, "category");
  assert.deepEqual(c.categories, ["first", [...new Set(bars.report.Results.map((r) => r.batchname))][1]]);
  assert.deepEqual(sorted(c.series.map((s) => s.name)), sorted(bars.report.Results.map((r) => r.gid)));
  assert.ok(c.series.every((s) => s.type === "bar"));
  assert.equal(c.series.length, 6);
  // A click folds the command block and another shows it again.
  await page.click("#command");
  assert.ok(await page.$eval("#command", (e) => e.classList.contains("collapsed")));
  await page.click("#command");
  assert.ok(!(await page.$eval("#command", (e) => e.classList.contains("collapsed"))));
  assert.deepEqual(page.problems, []);
});

test("a failed transfer's row shows its error and no speed; the others the program's own texts", async () => {
  const failed = refused.report.Results.filter((r) => r.error !== undefined);
  const ok = refused.report.Results.filter((r) => r.error === undefined);
  assert.equal(failed.length, 1, JSON.stringify(refused.report));
  assert.match(failed[0].error, /connection refused/);
  assert.equal(ok.length, 1);
  const page = await newPage(browser);
  await page.goto("file://" + refused.html);
  assert.deepEqual(await page.$$eval("#results th", (ths) => ths.map((t) => t.textContent)),
    ["Id", "Batch", "Read speed", "Write speed", "Time", "Bytes read", "Bytes written", "command"]);
  const rows = await tableRows(page);
  const at = rows.findIndex((r) => r.cells[0] === failed[0].id);
  assert.equal(rows[at].cls, "failed");
  assert.deepEqual(rows[at].cells.slice(2, 4), ["failed", "failed"]);
  assert.deepEqual(rows[at + 1], {cls: "error-line", cells: ["", failed[0].error]});
  // Readable, not a tooltip: on the page, in the error colour.
  const line = await page.$("#results tr.error-line td:nth-child(2)");
  assert.ok(await line.isVisible());
  assert.notEqual(await line.evaluate((e) => getComputedStyle(e).color),
    await page.$eval("#results td", (e) => getComputedStyle(e).color));
  const good = rows.find((r) => r.cells[0] === ok[0].id);
  assert.deepEqual(good.cells, [ok[0].id, ok[0].batchname, ok[0].rxhbps, ok[0].ryhbps,
    (ok[0].duration / 1e9).toFixed(2), "52.4 MB", "0 B", ok[0].command]);
  // The chart draws the download; the failure has no bar.
  const values = await page.evaluate(() => echarts.getInstanceByDom(document.getElementById("chart")).getOption()
    .series.map((s) => ({name: s.name, data: s.data})));
  assert.deepEqual(values.find((s) => s.name === failed[0].gid).data, [null]);
  assert.deepEqual(values.find((s) => s.name === ok[0].gid).data, [ok[0].rxbps + ok[0].txbps]);
  assert.deepEqual(page.problems, []);
});

test("a record under a millisecond says \"(too fast)\" and draws no bar, never a negative one", async () => {
  // As the program writes a record under 1 ms: rates of -1.
  const report = JSON.parse(JSON.stringify(bars.report));
  const fast = report.Results[0];
  Object.assign(fast, {duration: 500000, rxbytes: 1250, rxbps: -1, txbps: -1, rxhbps: "(too fast)", ryhbps: "(too fast)"});
  const page = await newPage(browser);
  await page.goto("file://" + pageWith(bars.html, report, "too-fast"));
  const rows = await tableRows(page);
  // 1.25 kB is written as the program does, halves to the even digit.
  assert.deepEqual(rows.find((r) => r.cells[0] === fast.id).cells.slice(2, 6), ["(too fast)", "(too fast)", "0.00", "1.2 kB"]);
  await page.waitForSelector("#chart canvas");
  const chart = await page.evaluate(() => {
    const c = echarts.getInstanceByDom(document.getElementById("chart"));
    return {series: c.getOption().series.map((s) => s.data), min: c.getModel().getComponent("yAxis").axis.scale.getExtent()[0]};
  });
  const values = chart.series.flat().filter((v) => v !== null);
  assert.equal(values.length, report.Results.length - 1);
  assert.ok(values.every((v) => v > 0), JSON.stringify(chart.series));
  assert.equal(chart.min, 0);
  // The rates that remain add up as before: a stack per batch.
  const stacks = report.Results.slice(1).reduce((sum, r) => sum + r.rxbps + r.txbps, 0);
  assert.equal(values.reduce((a, b) => a + b, 0), stacks);
  assert.deepEqual(page.problems, []);
});

test("the theme switch is kept across a reload", async () => {
  const page = await newPage(browser, {colorScheme: "light"});
  await page.goto("file://" + bars.html);
  await page.waitForSelector("#chart canvas");
  assert.equal(await page.getAttribute("html", "data-theme"), "light");
  await page.click("#theme");
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "dark");
  await page.reload();
  await page.waitForSelector("#chart canvas");
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  // Without a stored choice the system's preference decides.
  const dark = await newPage(browser, {colorScheme: "dark"});
  await dark.goto("file://" + bars.html);
  assert.equal(await dark.getAttribute("html", "data-theme"), "dark");
});

test("the open button of a page without a report draws a chosen file", async () => {
  const html = fs.readFileSync(bars.html, "utf8")
    .replace(/(<script type="application\/json" id="report">)[^<]*(<\/script>)/, "$1$2");
  const empty = path.join(dir, "empty.html");
  fs.writeFileSync(empty, html);
  const page = await newPage(browser);
  await page.goto("file://" + empty);
  assert.ok(await page.isVisible("#open-area"));
  assert.equal(await page.$("#chart canvas"), null);
  await page.setInputFiles("#open", path.join(dir, "sampled.json"));
  const c = await chartSeries(page);
  assert.deepEqual(sorted(c.series.map((s) => s.name)), sorted(sampled.report.Results.map((r) => r.id)));
  assert.ok(!(await page.isVisible("#open-area")));
  // A file that is no report says why in the command block.
  await page.reload();
  fs.writeFileSync(path.join(dir, "bad.json"), "{\"version\": 1,");
  await page.setInputFiles("#open", path.join(dir, "bad.json"));
  await page.waitForSelector("#command.error");
  assert.match(await page.textContent("#command"), /^SyntaxError: /);
});

test("hostile text in the command, the names and the target is shown, never run", async () => {
  const evil = "`${window.pwned=1}`\\`</script><script>window.pwned=2</script><img/src=x/onerror=window.pwned=3>";
  const target = "tarvik://s1/10G?q=" + encodeURIComponent(evil);
  // Transfers long enough for samples, so that the lines have points to
  // show in a tooltip.
  for (const sampling of [[], ["-rate", "50ms"]]) {
    const r = run("hostile", [...sampling, "-maxtime", "400ms", "-n", evil, "server", "-id", "s1", "get", "-id", "x" + evil, target,
      "get", "-n", "2", "tarvik://s1/1M"]);
    assert.ok(r.report.command.includes("</script>"), r.report.command);
    assert.equal(r.report.Results.find((x) => x.gid.startsWith("x")).batchname, evil);
    const page = await newPage(browser);
    await page.goto("file://" + r.html);
    const c = await chartSeries(page);
    assert.ok(c.series.some((s) => s.name === "x" + evil), JSON.stringify(c.series));
    assert.equal(await page.textContent("#command"), r.report.command);
    // The tooltips show the names as text.
    const box = await page.$eval("#chart", (e) => { const b = e.getBoundingClientRect(); return [b.x, b.y, b.width, b.height]; });
    // (The tooltip sits in the chart's box; the command block, elsewhere on
    // the page, holds the name too.)
    let shown = false;
    for (const x of [0.3, 0.5, 0.7]) {
      if (shown) break;
      await page.mouse.move(box[0] + box[2] * x, box[1] + box[3] / 2);
      shown = await page.waitForFunction((name) => document.getElementById("chart").innerText.includes(name),
        "x" + evil, {timeout: 2000}).then(() => true, () => false);
    }
    assert.ok(shown, "tooltip shown");
    // And in the results table, as text.
    assert.ok((await tableRows(page)).some((r) => r.cells[0] === "x" + evil && r.cells[1] === evil));
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.evaluate(() => document.querySelectorAll("img, body script:not([id]) ~ script").length), 0);
    assert.deepEqual(page.problems, []);
  }
});
