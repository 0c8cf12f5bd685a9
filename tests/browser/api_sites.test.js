// The remote API against the pages of other sites, in headless Chromium:
// a page of another origin cannot make the browser start transfers or
// servers (images, no-cors fetches, forms, links), and a name of another
// site that resolves to this machine (DNS rebinding) reads nothing.
"use strict";

const {test, before, after} = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const net = require("node:net");
const {launch, newPage, tarvikPath, startListening} = require("./fixture");

let browser;
let api;  // `tarvik api`: {url, proc, stop, stderr}
before(async () => {
  // rebind.example and allowed.example resolve to loopback, as a rebound
  // name would.
  browser = await launch(["--host-resolver-rules=MAP rebind.example 127.0.0.1, MAP allowed.example 127.0.0.1"]);
  api = await startListening(tarvikPath, ["-nocolor", "api", "-allowhost", "allowed.example"]);
});
after(async () => {
  await api.stop();
  await browser.close();
});

// A port nothing listens on now.
function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1", () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A page served from 127.0.0.1 on a port of its own (another origin, and
// a site that Chromium lets reach loopback): {url, close()}.
function attackerPage(body) {
  return new Promise((resolve) => {
    const s = http.createServer((req, res) => {
      res.writeHead(200, {"Content-Type": "text/html"});
      res.end(body);
    }).listen(0, "127.0.0.1", () => {
      resolve({url: `http://127.0.0.1:${s.address().port}/`, close: () => new Promise((r) => s.close(r))});
    });
  });
}

test("a page of another site cannot start a server through the API", async () => {
  const ports = [await freePort(), await freePort(), await freePort(), await freePort()];
  const run = (port) => `${api.url}/api/v1/run?args=server%20-api%20-a%20127.0.0.1%20-p%20${port}`;
  const before = (api.stderr().match(/apiHandler: refused/g) || []).length;
  const evil = await attackerPage(`
    <img src="${run(ports[0])}">
    <form id="f" method="GET" action="${api.url}/api/v1/run">
      <input name="args" value="server -api -a 127.0.0.1 -p ${ports[2]}"></form>
    <script>fetch("${run(ports[1])}", {mode: "no-cors"}).catch(() => {});</script>`);
  const page = await newPage(browser);
  await page.goto(evil.url);
  await sleep(500);  // the image and the fetch
  await Promise.all([page.waitForNavigation(), page.evaluate(() => document.getElementById("f").submit())]);
  // A link on a site of another name, followed by the user.
  const link = await newPage(browser);
  await link.route("http://evil.example/", (route) => route.fulfill({contentType: "text/html",
    body: `<a id="a" href="${run(ports[3])}">speed</a>`}));
  await link.goto("http://evil.example/");
  const [response] = await Promise.all([link.waitForNavigation(), link.click("#a")]);
  assert.equal(response.status(), 403);
  assert.match(await link.textContent("body"), /cross-site request refused/);
  await sleep(1000);  // a server started by mistake would listen by now
  for (const port of ports) assert.equal(await accepts(port), false, `a server listens on ${port}`);
  const refused = (api.stderr().match(/apiHandler: refused/g) || []).length - before;
  assert.ok(refused >= 4, `${refused} refused: ${api.stderr()}`);
  await page.context().close();
  await link.context().close();
  await evil.close();
});

test("a rebound name reads nothing; the API's own names and allowed ones read everything", async () => {
  const port = new URL(api.url).port;
  const page = await newPage(browser);
  const rebound = await page.goto(`http://rebind.example:${port}/api/v1/version`);
  assert.equal(rebound.status(), 403);
  assert.match(await page.textContent("body"), /host not allowed: rebind\.example/);
  // The attacker's script on the rebound page, reading a reply.
  const read = await page.evaluate(() => fetch("/api/v1/stats/info").then((r) => r.status));
  assert.equal(read, 403);
  for (const host of ["127.0.0.1", "localhost", "allowed.example"]) {
    const own = await page.goto(`http://${host}:${port}/api/v1/version`);
    assert.equal(own.status(), 200, host);
    assert.equal(JSON.parse(await page.textContent("body")).APIVersion, "1.0");
    // Its own scripts may use it.
    const status = await page.evaluate(() => fetch("/api/v1/time").then((r) => r.status));
    assert.equal(status, 200, host);
  }
  await page.context().close();
});
