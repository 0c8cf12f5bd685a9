// The rows of the text report for the records of one run: one row per
// stream of its own, one per group of streams ("4 x <command>"), and an
// "Average" row when there is more than one, per batch. A failed transfer
// is a row of its own with its error, outside the groups and the totals as
// in the text report, which leaves it out.
import type { NetMetric } from "./messages";

export const columns = ["Id", "Read speed", "Write speed", "Time", "Bytes read", "Bytes written", "command"];

export interface Row {
  cells: string[];  // seven; a lone cell is a note, none the gap before "Average"
  error?: string;  // a failed transfer's error
}

export interface Batch {
  name: string;
  rows: Row[];
}

// The number and prefix of the unit scale: one decimal from the divisor
// on, the plain integer below it.
function byteCount(value: number, divisor: number, prefixes: string): [string, string] {
  if (value < divisor) return [String(Math.trunc(value)), ""];
  let div = divisor;
  let exp = 0;
  for (let n = Math.floor(value / divisor); n >= divisor; n = Math.floor(n / divisor)) {
    div *= divisor;
    exp++;
  }
  if (exp >= prefixes.length) return [String(value), ""];
  return [(value / div).toFixed(1), prefixes[exp]];
}

// 8 × bytes ÷ seconds, truncated; -1 under a millisecond.
export function bitRate(bytes: number, durationNs: number): number {
  if (bytes < 0 || durationNs < 1e6) return -1;
  return Math.trunc((bytes * 8) / (durationNs / 1e9));
}

// The text of a rate that cannot be measured, as in the text report.
export const tooFast = "(too fast)";

export function formatBitRate(bytes: number, durationNs: number): string {
  const r = bitRate(bytes, durationNs);
  if (r === -1) return tooFast;
  const [n, p] = byteCount(r, 1000, "kMGTPE");
  return `${n} ${p}bps`;
}

export function formatBytes(bytes: number): string {
  const [n, p] = byteCount(bytes, 1000, "kMGTPE");
  return `${n} ${p}B`;
}

function row(label: string, durationNs: number, rx: number, tx: number, command: string): Row {
  return {
    cells: [
      label,
      formatBitRate(rx, durationNs),
      formatBitRate(tx, durationNs),
      (durationNs / 1e9).toFixed(2),
      formatBytes(rx),
      formatBytes(tx),
      command,
    ],
  };
}

// A failed transfer has no speeds: what moved before it failed and why.
function failedRow(r: NetMetric): Row {
  const cells = row(r.id, r.duration, r.rxbytes, r.txbytes, r.command).cells;
  cells[1] = cells[2] = "failed";
  return { cells, error: String(r.error) };
}

export function reportBatches(results: NetMetric[]): Batch[] {
  const order: number[] = [];
  const byBatch = new Map<number, NetMetric[]>();
  for (const r of results) {
    if (!byBatch.has(r.batch)) {
      byBatch.set(r.batch, []);
      order.push(r.batch);
    }
    byBatch.get(r.batch)!.push(r);
  }
  return order.map((b) => {
    const records = byBatch.get(b)!;
    const rows: Row[] = [];
    const groups = new Map<string, { d: number; rx: number; tx: number; command: string; n: number }>();
    let totalRx = 0, totalTx = 0, longest = 0, produced = 0;
    for (const r of records) {
      if (r.error !== undefined) {
        rows.push(failedRow(r));
        continue;
      }
      if (r.gid === r.id) {
        rows.push(row(r.gid, r.duration, r.rxbytes, r.txbytes, r.command));
        produced++;
      } else {
        let g = groups.get(r.gid);
        if (!g) {
          g = { d: 0, rx: 0, tx: 0, command: r.command, n: 0 };
          groups.set(r.gid, g);
        }
        g.n++;
        g.rx += r.rxbytes;
        g.tx += r.txbytes;
        g.d = Math.max(g.d, r.duration);
      }
      totalRx += r.rxbytes;
      totalTx += r.txbytes;
      longest = Math.max(longest, r.duration);
    }
    for (const [gid, g] of groups) {
      rows.push(row(gid, g.d, g.rx, g.tx, `${g.n} x ${g.command}`));
      produced++;
    }
    if (totalRx === 0 && totalTx === 0) rows.push({ cells: ["no metrics to report"] });
    else if (produced > 1) {
      rows.push({ cells: [] });
      rows.push(row("Average", longest, totalRx, totalTx, ""));
    }
    return { name: records[0].batchname || `#${b}`, rows };
  });
}
