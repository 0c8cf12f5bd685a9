// The web interface of tarvik: a command box with history and quick
// measurements, every reply of the server as a card (each run as the text
// report's table and the report page's chart), and the live log of the
// interface's job. In viewer mode the page opens saved JSON results.
import { chartResults, setChartTheme } from "./chart";
import { el, svgIcon } from "./dom";
import { classify, splitMessages, type LogRecord, type Message, type NetMetric, type RpmRecord } from "./messages";
import { columns, reportBatches, tooFast, type Row } from "./report";
import { rpmTests } from "./rpm";

const body = document.body;
const mode = body.dataset.mode === "viewer" ? "viewer" : "app";
let serverVersion = body.dataset.version || "";

// ---------------------------------------------------------------------------
// Theme

const sun = "M12 7a5 5 0 1 0 0 10 5 5 0 0 0 0-10zm0-5 1.5 3h-3L12 2zm0 20-1.5-3h3L12 22zM2 12l3-1.5v3L2 12zm20 0-3 1.5v-3l3 1.5zM4.9 4.9l3.2 1.1-2.1 2.1-1.1-3.2zm14.2 14.2-3.2-1.1 2.1-2.1 1.1 3.2zM4.9 19.1l1.1-3.2 2.1 2.1-3.2 1.1zM19.1 4.9l-1.1 3.2-2.1-2.1 3.2-1.1z";
const moon = "M20 15.3A8.5 8.5 0 0 1 8.7 4a8.5 8.5 0 1 0 11.3 11.3z";

function preferredTheme(): "dark" | "light" {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem("theme");
  } catch {
    stored = null;
  }
  if (stored === "dark" || stored === "light") return stored;
  return matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
}

let theme = preferredTheme();
const themeButton = el("button", { class: "icon-button", type: "button", title: "light / dark", id: "theme" });
function applyTheme(t: "dark" | "light") {
  theme = t;
  document.documentElement.dataset.theme = t;
  themeButton.replaceChildren(svgIcon(t === "dark" ? sun : moon));
  setChartTheme(t === "dark");
}
themeButton.addEventListener("click", () => {
  const next = theme === "dark" ? "light" : "dark";
  try {
    localStorage.setItem("theme", next);
  } catch {
    /* private mode */
  }
  applyTheme(next);
});

// ---------------------------------------------------------------------------
// Layout

const versionBadge = el("span", { class: "badge", id: "version" }, serverVersion);
const status = el("span", { class: "status", id: "status" }, el("span", { class: "dot" }), el("span", {}, "connecting"));
const runLink = el("a", { href: "/", "data-view": "run" }, mode === "viewer" ? "Viewer" : "Run");
const infoLink = el("a", { href: "/info", "data-view": "info" }, "Info");
const header = el(
  "header",
  { class: "top" },
  el("div", { class: "brand" }, el("img", { src: "/web/icon.svg", alt: "" }), "TARVIK", versionBadge),
  el("nav", { class: "views" }, runLink, infoLink),
  el("span", { class: "spacer" }),
  mode === "app" ? status : null,
  themeButton,
);

const feed = el("div", { id: "feed" });
const logBox = el("div", { class: "log", id: "log" }, el("div", { class: "empty-log" }, "Log records of the interface appear here."));
const mainColumn = el("div", { class: "main" });
const sideColumn = el(
  "aside",
  {},
  el(
    "div",
    { class: "card log-panel" },
    el("div", { class: "head" }, el("h2", {}, "Live log"), el("span", { class: "spacer" }),
      el("button", { class: "btn", type: "button", onclick: () => logBox.replaceChildren() }, "Clear")),
    logBox,
  ),
);
const app = document.getElementById("app")!;

// ---------------------------------------------------------------------------
// Connection

let socket: WebSocket | null = null;

function setStatus(text: string, cls: string) {
  status.className = `status ${cls}`;
  status.lastElementChild!.textContent = text;
}

function connect() {
  if (!("WebSocket" in window)) {
    addLogLine("Your browser does not support WebSockets.", "closed");
    return;
  }
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  socket = new WebSocket(`${scheme}${location.host}/ws`);
  socket.onopen = () => setStatus("connected", "open");
  socket.onclose = () => {
    setStatus("closed", "closed");
    addLogLine("Connection closed.", "closed");
    sendButtons.forEach((b) => (b.disabled = true));
  };
  socket.onerror = (e) => console.log("websocket error", e);
  socket.onmessage = (e) => {
    for (const piece of splitMessages(String(e.data))) show(classify(piece));
  };
}

function send(command: string) {
  const text = command.trim();
  if (!text || !socket || socket.readyState !== WebSocket.OPEN) return;
  socket.send(text);
  remember(text);
  addLogLine(`› ${text.length > 120 ? text.slice(0, 120) + "…" : text}`, "sent");
}

// ---------------------------------------------------------------------------
// What the server sends

function show(m: Message) {
  switch (m.kind) {
    case "version":
      serverVersion = m.version;
      versionBadge.textContent = m.version;
      versionCell.textContent = m.version;
      addLogLine(`server version = ${m.version}`, "");
      return;
    case "log":
      addLogRecord(m.record);
      return;
    case "text":
      addLogLine(m.text, "");
      return;
    case "results":
      addResults(m.results, m.rpm);
      return;
    case "output":
      addCard("Output", el("pre", { class: "block" }, m.text));
      return;
    case "reply":
      if (m.value && typeof m.value === "object" && "TarvikVersion" in (m.value as object)) {
        const v = String((m.value as Record<string, unknown>).TarvikVersion);
        versionBadge.textContent = v;
      }
      if (m.value && typeof m.value === "object" && infoWanted) showHostInfo(m.value as Record<string, unknown>);
      addCard("Reply", el("pre", { class: "block reply" }, JSON.stringify(m.value, null, 2)));
      return;
  }
}

function keepBottom(box: HTMLElement, add: () => void) {
  const atBottom = box.scrollTop >= box.scrollHeight - box.clientHeight - 8;
  box.querySelector(".empty-log")?.remove();
  add();
  if (atBottom) box.scrollTop = box.scrollHeight;
}

function addLogLine(text: string, cls: string) {
  keepBottom(logBox, () => logBox.append(el("div", { class: `line ${cls}` }, text)));
}

function addLogRecord(r: LogRecord) {
  const level = r.level || "log";
  const fields = Object.entries(r)
    .filter(([k]) => k !== "level" && k !== "message" && k !== "time")
    .map(([k, v]) => `${k}=${typeof v === "string" ? v : JSON.stringify(v)}`)
    .join(" ");
  keepBottom(logBox, () =>
    logBox.append(
      el("div", { class: "line" }, el("span", { class: `lvl ${level}` }, level), " ", r.message || "", " ",
        el("span", { class: "fields" }, fields)),
    ),
  );
}

function addCard(what: string, ...content: Node[]): HTMLElement {
  welcome?.remove();
  welcome = null;
  const card = el(
    "section",
    { class: "card result" },
    el("header", {}, el("span", { class: "what" }, what), el("time", {}, new Date().toLocaleTimeString())),
    ...content,
  );
  feed.prepend(card);
  return card;
}

function resultTable(rows: Row[]): HTMLElement {
  const head = el("tr", {}, ...columns.map((c) => el("th", {}, c)));
  const tbody = el("tbody");
  for (const { cells, error } of rows) {
    if (cells.length === 0) continue;  // the text report's blank line
    if (cells.length === 1) {
      tbody.append(el("tr", {}, el("td", { colspan: String(columns.length) }, cells[0])));
      continue;
    }
    const cls = error !== undefined ? "failed" : cells[0] === "Average" ? "average" : "";
    const tr = el("tr", { class: cls });
    cells.forEach((cell, i) => {
      const speed = i === 1 || i === 2;
      tr.append(el("td", { class: !speed ? "" : cell === tooFast ? "speed no-rate" : "speed" }, cell));
    });
    tbody.append(tr);
    // The error on a line of its own under its row, across the figures.
    if (error !== undefined) {
      tbody.append(el("tr", { class: "error-line" }, el("td"), el("td", { colspan: String(columns.length - 1) }, error)));
    }
  }
  return el("div", { class: "table-wrap" }, el("table", { class: "report" }, el("thead", {}, head), tbody));
}

// A run's card: its transfers as the text report's tables and a chart,
// then its responsiveness tests.
function addResults(results: NetMetric[], rpm: RpmRecord[], title = "run") {
  if (results.length === 0 && rpm.length === 0) {
    addCard(title, el("div", { class: "muted" }, "no metrics to report"));
    return;
  }
  // Records that measured nothing (the servers of the run) would only
  // show "(too fast)" rows; a failed transfer always shows, with its error.
  const measured = results.filter((r) => r.rxbytes !== 0 || r.txbytes !== 0 || r.duration !== 0 ||
    r.error !== undefined);
  if (measured.length > 0 || rpm.length > 0) results = measured;
  const parts: Node[] = [];
  for (const b of reportBatches(results)) {
    parts.push(el("div", { class: "batch-name" }, `batch ${b.name}`));
    parts.push(resultTable(b.rows));
  }
  const chart = results.length > 0 ? el("div", { class: "chart" }) : null;
  if (chart) parts.push(chart);
  parts.push(...rpmTests(rpm));
  addCard(title, ...parts);
  if (chart) chartResults(chart, results);
}

// ---------------------------------------------------------------------------
// Command box, history and quick measurements

const historyKey = "tarvik-history";
let history: string[] = [];
try {
  history = JSON.parse(localStorage.getItem(historyKey) || "[]");
} catch {
  history = [];
}
let historyAt = history.length;

function remember(cmd: string) {
  if (history[history.length - 1] !== cmd) history.push(cmd);
  history = history.slice(-50);
  historyAt = history.length;
  try {
    localStorage.setItem(historyKey, JSON.stringify(history));
  } catch {
    /* private mode */
  }
}

const input = el("input", {
  type: "text", id: "command", autocomplete: "off", spellcheck: "false",
  placeholder: "run get http://host/100M  ·  version  ·  stats info", "aria-label": "command",
});
input.addEventListener("keydown", (e: KeyboardEvent) => {
  if (e.key === "Enter") {
    send(input.value);
    input.value = "";
  } else if (e.key === "ArrowUp" && historyAt > 0) {
    input.value = history[--historyAt];
    e.preventDefault();
  } else if (e.key === "ArrowDown") {
    historyAt = Math.min(history.length, historyAt + 1);
    input.value = history[historyAt] ?? "";
    e.preventDefault();
  }
});
const sendButton = el("button", { class: "btn primary", type: "button", id: "send", onclick: () => {
  send(input.value);
  input.value = "";
  input.focus();
} }, "Send");

const urlInput = el("input", { type: "url", id: "url", placeholder: "https://host/100M", "aria-label": "URL to download" });
const benchCommand = "run bench -s 100m h1cg,h2cg";
// Responsiveness under load over HTTP/2 against a server of the same run.
const rpmCommand = "run bench r2";
const quick = (label: string, command: () => string, id: string) =>
  el("button", { class: "btn", type: "button", id, title: "", onclick: () => send(command()) }, label);
const sendButtons: HTMLButtonElement[] = [sendButton];
const benchButton = quick("Local bench", () => benchCommand, "quick-bench");
benchButton.title = benchCommand;
const rpmButton = quick("Responsiveness", () => rpmCommand, "quick-rpm");
rpmButton.title = rpmCommand;
const getButton = quick("Get", () => (urlInput.value.trim() ? `run get ${urlInput.value.trim()}` : ""), "quick-get");
const versionButton = quick("Version", () => "version", "quick-version");
sendButtons.push(benchButton, rpmButton, getButton, versionButton);
urlInput.addEventListener("keydown", (e: KeyboardEvent) => {
  if (e.key === "Enter") getButton.click();
});

const commandCard = el(
  "section",
  { class: "card" },
  el("h2", {}, "Command"),
  el("div", { class: "command-row" }, input, sendButton),
  el("div", { class: "quick" }, el("span", { class: "label" }, "Quick:"), benchButton, rpmButton, versionButton,
    el("div", { class: "url-row" }, urlInput, getButton)),
  el("div", { class: "hint" }, "Any API command: ", el("code", {}, "version"), ", ", el("code", {}, "time"), ", ",
    el("code", {}, "stats info"), ", ", el("code", {}, "run <commands>"), ". ", el("kbd", {}, "↑"), " ",
    el("kbd", {}, "↓"), " browse the history."),
);

let welcome: HTMLElement | null = el(
  "section",
  { class: "card welcome" },
  el("h1", {}, "TARVIK LIVES!"),
  el("p", {}, mode === "viewer"
    ? "Open a JSON result file (tarvik -json file …) to see its tables and chart."
    : "Run a measurement: every page connected to this interface sees its results and the live log."),
);

// ---------------------------------------------------------------------------
// Viewer: JSON result files

function openResultFile(file: File) {
  file.text().then((text) => {
    try {
      const v = JSON.parse(text);
      const m = classify({ json: v });
      const title = `${file.name}${v.command ? " — " + v.command : ""}`;
      if (m.kind === "results") addResults(m.results, m.rpm, title);
      else addResults([], [], title);
    } catch (e) {
      addCard(file.name, el("pre", { class: "block" }, String(e)));
    }
  });
}

function viewerCard(): HTMLElement {
  const fileInput = el("input", { type: "file", id: "open", accept: ".json,application/json", multiple: true });
  fileInput.addEventListener("change", () => Array.from(fileInput.files || []).forEach(openResultFile));
  const drop = el("div", { class: "drop" }, "Drop JSON result files here", el("br"),
    el("label", { class: "btn primary file-button" }, "open", fileInput));
  drop.addEventListener("dragover", (e) => {
    e.preventDefault();
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (e: DragEvent) => {
    e.preventDefault();
    drop.classList.remove("over");
    Array.from(e.dataTransfer?.files || []).forEach(openResultFile);
  });
  return el("section", { class: "card" }, el("h2", {}, "Result files"), drop);
}

// ---------------------------------------------------------------------------
// Info view

const versionCell = el("div", { id: "info-version" }, serverVersion);
const hostCell = el("div", { id: "info-host" }, "—");
let infoWanted = false;
function showHostInfo(v: Record<string, unknown>) {
  if (!("hostname" in v || "Hostname" in v || "os" in v || "cpus" in v)) return;
  infoWanted = false;
  hostCell.replaceChildren(el("pre", { class: "block" }, JSON.stringify(v, null, 2)));
}
const infoView = el(
  "section",
  { class: "card" },
  el("h1", {}, "INFO"),
  el("div", { class: "info-grid" },
    el("div", {}, "Server version"), versionCell,
    el("div", {}, "Page"), el("div", {}, location.origin),
    el("div", {}, "Mode"), el("div", {}, mode === "viewer" ? "viewer" : "interactive"),
    el("div", {}, "Host"), hostCell),
  mode === "app"
    ? el("div", { class: "quick" }, el("button", { class: "btn", type: "button", id: "host-info", onclick: () => {
        infoWanted = true;
        send("stats info");
      } }, "Load host information"))
    : null,
);

// ---------------------------------------------------------------------------
// Views

function render() {
  const info = location.pathname.replace(/\/+$/, "") === "/info";
  runLink.classList.toggle("active", !info);
  infoLink.classList.toggle("active", info);
  const top = info ? [infoView] : mode === "viewer" ? [viewerCard()] : [commandCard];
  if (welcome && !info) top.push(welcome);
  mainColumn.replaceChildren(...top, feed);
}

for (const a of [runLink, infoLink]) {
  a.addEventListener("click", (e) => {
    e.preventDefault();
    history_push(a.getAttribute("href")!);
  });
}
function history_push(path: string) {
  window.history.pushState(null, "", path);
  render();
}
window.addEventListener("popstate", render);

app.replaceChildren(header, el("div", { class: mode === "app" ? "layout" : "layout single" }, mainColumn, mode === "app" ? sideColumn : null));
applyTheme(theme);
render();
if (mode === "app") connect();
