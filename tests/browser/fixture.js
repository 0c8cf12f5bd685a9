// Shared fixture of the browser tests: headless Chromium from the system
// (driven by playwright-core), the program under test and background
// processes stopped by their process id.
//
// Convention: every tests/browser/*.test.js file is one CTest test (label
// "browser", registered with tarvik_browser_test in CMakeLists.txt) and
// runs with `node --test`; TARVIK_BIN names the program, CHROMIUM the
// browser (default /usr/bin/chromium).
"use strict";

const {chromium} = require("playwright-core");
const {spawn, spawnSync} = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const tarvikPath = path.resolve(process.env.TARVIK_BIN || path.join(__dirname, "../../build/cmd/tarvik/tarvik"));

// A browser for one test file (more command-line switches in args); close
// it in an `after` hook. Chromium refuses to run its sandbox as root, so
// only root goes without it.
async function launch(args = []) {
  if (!fs.existsSync(chromiumPath)) throw new Error(`no browser at ${chromiumPath} (scripts/setup.sh installs chromium)`);
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({executablePath: chromiumPath, headless: true,
                         args: [...(root ? ["--no-sandbox"] : []), "--disable-gpu", ...args]});
}

// A page in a context of its own (fresh local storage); errors and console
// messages of the page are collected in page.problems and page.messages.
async function newPage(browser, options = {}) {
  const context = await browser.newContext({viewport: {width: 1280, height: 860}, ...options});
  const page = await context.newPage();
  page.problems = [];
  page.messages = [];
  page.on("pageerror", (e) => page.problems.push(String(e)));
  page.on("console", (m) => page.messages.push(m.text()));
  page.on("dialog", (d) => { page.problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  return page;
}

// A directory of its own under the system's temporary directory.
function tempDir(prefix = "tarvik-browser-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Runs the program to its end: {status, stdout, stderr}; throws when it
// does not end within the time limit.
function tarvik(args, {timeout = 60000, env = {}, cwd} = {}) {
  const r = spawnSync(tarvikPath, args, {encoding: "utf8", timeout, cwd, env: {...process.env, ...env}});
  if (r.error) throw r.error;
  return {status: r.status, stdout: r.stdout, stderr: r.stderr};
}

// A program in the background that prints "listening on <url>" on its
// standard error; resolves to {url, proc, stop()} once it did. stop() ends
// it by its process id.
function startListening(program, args, {timeout = 15000} = {}) {
  const proc = spawn(program, args, {stdio: ["ignore", "ignore", "pipe"]});
  let err = "";
  const stop = () => new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    proc.once("exit", () => resolve());
    process.kill(proc.pid, "SIGTERM");
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { stop(); reject(new Error(`${program} did not listen: ${err}`)); }, timeout);
    proc.stderr.on("data", (d) => {
      err += d;
      const m = /listening on (\S+)/.exec(err);
      if (m) {
        clearTimeout(timer);
        resolve({url: m[1], proc, stop, stderr: () => err});
      }
    });
    proc.once("exit", (code) => { clearTimeout(timer); reject(new Error(`${program} ended (${code}): ${err}`)); });
  });
}

module.exports = {launch, newPage, tempDir, tarvik, tarvikPath, startListening};
