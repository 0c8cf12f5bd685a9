// The live statistics page ("/rt") in headless Chromium: it polls its data
// routes and its charts grow, up to 30 points each.
"use strict";

const {test, before, after} = require("node:test");
const assert = require("node:assert/strict");
const os = require("node:os");
const {launch, newPage, startListening} = require("./fixture");

let browser;
let host;
before(async () => {
  browser = await launch();
  host = await startListening(process.env.RT_HOST, []);  // polls every 200 ms
});
after(async () => {
  await browser.close();
  await host.stop();
});

// Points of every series of every chart of the page.
function points(page) {
  return page.evaluate(() => window.tarvikCharts.map((c) => {
    const o = c.getOption();
    return {title: o.title[0].text, categories: o.xAxis[0].data.length, series: o.series.map((s) => s.data.length)};
  }));
}

test("the page polls its routes and keeps the last 30 points", async () => {
  const page = await newPage(browser);
  await page.goto(host.url + "/rt");
  await page.waitForFunction(() => window.tarvikCharts && window.tarvikCharts.length === 3);
  await page.waitForFunction(() => window.tarvikCharts[2].getOption().xAxis[0].data.length >= 3);
  const early = await points(page);
  assert.deepEqual(early.map((c) => c.title), ["Network Interfacestx", "Network Interfacesrx", "CPU"]);
  assert.equal(early[2].series.length, os.cpus().length);
  assert.ok(early[0].series.length >= 1);
  await page.waitForTimeout(1000);
  const later = await points(page);
  for (const [i, c] of later.entries()) {
    assert.ok(c.categories > early[i].categories, `${c.title}: ${early[i].categories} -> ${c.categories}`);
    assert.ok(c.series.every((n) => n === c.categories), JSON.stringify(c));
  }
  // After 30 polls the window slides: never more than 30 points.
  await page.waitForFunction(() => window.tarvikCharts.every((c) => c.getOption().xAxis[0].data.length >= 30),
                             null, {timeout: 30000});
  await page.waitForTimeout(1000);
  const full = await points(page);
  for (const c of full) {
    assert.equal(c.categories, 30, c.title);
    assert.ok(c.series.every((n) => n === 30), JSON.stringify(c));
  }
  assert.deepEqual(page.problems, []);
});

test("routes: the page is exactly /rt, data routes escape the viewer's name", async () => {
  const page = await newPage(browser);
  const data = await page.request.get(host.url + "/rt/Network%20Interfacesrx");
  assert.equal(data.status(), 200);
  const reply = await data.json();
  assert.deepEqual(Object.keys(reply), ["values", "time"]);
  assert.match(reply.time, /^\d\d:\d\d:\d\d$/);
  assert.equal((await page.request.get(host.url + "/rt/")).status(), 404);
  assert.equal((await page.request.get(host.url + "/rt/statics/none.js")).status(), 404);
  const theme = await page.request.get(host.url + "/rt/statics/themes/westeros.js");
  assert.equal(theme.status(), 200);
  assert.match(theme.headers()["content-type"], /javascript/);
});
