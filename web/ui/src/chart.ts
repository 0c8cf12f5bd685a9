// Each run's chart: the report page's chart option (gen-echarts.js) drawn
// by ECharts, both loaded by the page before this bundle.
import type { NetMetric } from "./messages";

declare const echarts: {
  init(el: HTMLElement, theme?: string | null): EChart;
};
declare function reportChartOption(report: { Results: NetMetric[]; samplerate: number }): object;

interface EChart {
  setOption(o: object): void;
  resize(): void;
  dispose(): void;
}

const charts = new Map<HTMLElement, { results: NetMetric[]; chart: EChart | null }>();
let dark = false;

function draw(el: HTMLElement) {
  const c = charts.get(el)!;
  if (c.chart) c.chart.dispose();
  if (typeof echarts === "undefined" || typeof reportChartOption === "undefined") return;
  const samplerate = Math.max(0, ...c.results.map((r) => Number(r.samplerate) || 0));
  c.chart = echarts.init(el, dark ? "dark" : null);
  c.chart.setOption(reportChartOption({ Results: c.results, samplerate }));
}

export function chartResults(el: HTMLElement, results: NetMetric[]) {
  charts.set(el, { results, chart: null });
  draw(el);
}

export function setChartTheme(isDark: boolean) {
  dark = isDark;
  for (const el of charts.keys()) draw(el);
}

window.addEventListener("resize", () => {
  for (const c of charts.values()) c.chart?.resize();
});
