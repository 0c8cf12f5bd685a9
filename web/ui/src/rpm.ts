// A run's responsiveness tests (`rpm`) in its card: for each test the
// summary line of the report page (gen-echarts.js, loaded by the page
// before this bundle), under the line that names the server and protocol.
import { el } from "./dom";
import type { RpmRecord } from "./messages";

interface Summary {
  rpm: string;
  grade: string;
  rest: string;
  detail: string;
}
declare function responsivenessTests(report: { Responsiveness: RpmRecord[] }): { record: RpmRecord; test: Record<string, unknown> | null }[];
declare function rpmSummary(record: RpmRecord, test: Record<string, unknown>): Summary;
declare function rpmTitle(record: RpmRecord): string;

const grades = ["poor", "fair", "good", "excellent"];

export function rpmTests(records: RpmRecord[]): HTMLElement[] {
  if (typeof responsivenessTests === "undefined") return [];
  return responsivenessTests({ Responsiveness: records }).map(({ record, test }) => {
    const direction = test && String(test.direction) !== "both" ? ` · ${String(test.direction)}` : "";
    const box = el("div", { class: "rpm-test" },
      el("div", { class: "batch-name" }, `responsiveness${direction}`),
      el("div", { class: "rpm-title" }, rpmTitle(record)));
    if (record.error !== undefined) box.append(el("div", { class: "rpm-error" }, String(record.error)));
    if (!test) return box;
    const s = rpmSummary(record, test);
    const grade = s.grade.toLowerCase();
    box.append(
      el("div", { class: grades.includes(grade) ? `rpm-summary grade-${grade}` : "rpm-summary" },
        el("span", { class: "rpm-figure" }, s.rpm), s.rest),
      el("div", { class: "rpm-detail" }, s.detail));
    return box;
  });
}
