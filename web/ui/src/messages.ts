// What the server sends over the socket: one WebSocket message may carry
// several messages separated by line feeds, and a command's JSON reply is
// itself indented over several lines. splitMessages cuts a message into
// its JSON values and its plain text lines.

export type Piece = { json: unknown } | { text: string };

// The end (exclusive) of the JSON object or array that starts at i, or -1
// when it does not end in text.
function valueEnd(text: string, i: number): number {
  let depth = 0;
  let inString = false;
  for (let k = i; k < text.length; k++) {
    const c = text[k];
    if (inString) {
      if (c === "\\") k++;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === "{" || c === "[") depth++;
    else if (c === "}" || c === "]") {
      depth--;
      if (depth === 0) return k + 1;
    }
  }
  return -1;
}

export function splitMessages(text: string): Piece[] {
  const out: Piece[] = [];
  let i = 0;
  while (i < text.length) {
    if (text[i] === "\n") {
      i++;
      continue;
    }
    if (text[i] === "{" || text[i] === "[") {
      const end = valueEnd(text, i);
      if (end > 0) {
        try {
          out.push({ json: JSON.parse(text.slice(i, end)) });
          i = end;
          continue;
        } catch {
          // not JSON after all: a line of text
        }
      }
    }
    let nl = text.indexOf("\n", i);
    if (nl < 0) nl = text.length;
    const line = text.slice(i, nl);
    let parsed: unknown = undefined;
    if (/^(".*"|-?\d+(\.\d+)?([eE][-+]?\d+)?|true|false|null)$/.test(line.trim())) {
      try {
        parsed = JSON.parse(line);
      } catch {
        parsed = undefined;
      }
    }
    out.push(parsed !== undefined ? { json: parsed } : { text: line });
    i = nl + 1;
  }
  return out;
}

// A log record of the UI job, as its logger writes it.
export interface LogRecord {
  level?: string;
  message?: string;
  time?: string;
  [key: string]: unknown;
}

export type Message =
  | { kind: "version"; version: string }
  | { kind: "results"; results: NetMetric[]; rpm: RpmRecord[] }
  | { kind: "output"; text: string }
  | { kind: "log"; record: LogRecord }
  | { kind: "reply"; value: unknown }
  | { kind: "text"; text: string };

// One stream's record in the JSON result format.
export interface NetMetric {
  command: string;
  id: string;
  gid: string;
  batch: number;
  batchname: string;
  stream: number;
  date: string;
  rxbytes: number;
  txbytes: number;
  duration: number;
  rxbps: number;
  txbps: number;
  protocol?: string;
  tlsversion?: string;
  cipher?: string;
  remote?: string;
  error?: string;  // a failed transfer's
  Samples?: unknown[];
  [key: string]: unknown;
}

// The record of one responsiveness command (`rpm`), as in the report's
// "Responsiveness" array: its tests, or its error.
export interface RpmRecord {
  command?: string;
  config?: string;
  protocol?: string;
  tlsversion?: string;
  mode?: string;
  error?: string;
  Tests?: unknown[];
  [key: string]: unknown;
}

function isRpmRecord(v: unknown): v is RpmRecord {
  if (!v || typeof v !== "object") return false;
  const o = v as Record<string, unknown>;
  return Array.isArray(o.Tests) || ("config" in o && "mode" in o);
}

// The records of a run: a list of records (transfers, and responsiveness
// records told by their tests), or a report with its arrays "Results"
// and "Responsiveness".
function runRecords(v: unknown): { results: NetMetric[]; rpm: RpmRecord[] } | null {
  if (Array.isArray(v)) {
    return { results: v.filter((r) => !isRpmRecord(r)) as NetMetric[], rpm: v.filter(isRpmRecord) };
  }
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (!Array.isArray(o.Results) && !Array.isArray(o.Responsiveness)) return null;
  return {
    results: Array.isArray(o.Results) ? (o.Results as NetMetric[]) : [],
    rpm: Array.isArray(o.Responsiveness) ? o.Responsiveness.filter(isRpmRecord) : [],
  };
}

const versionPrefix = "server version = ";

export function classify(p: Piece): Message {
  if ("text" in p) {
    if (p.text.startsWith(versionPrefix)) return { kind: "version", version: p.text.slice(versionPrefix.length) };
    return { kind: "text", text: p.text };
  }
  const v = p.json;
  const records = runRecords(v);
  if (records) return { kind: "results", ...records };
  if (v && typeof v === "object") {
    const keys = Object.keys(v);
    const o = v as Record<string, unknown>;
    if (keys.length === 1 && keys[0] === "message") return { kind: "output", text: String(o.message) };
    if ("level" in o || ("message" in o && "time" in o)) return { kind: "log", record: o as LogRecord };
  }
  return { kind: "reply", value: v };
}
