// The live statistics page: every chart polls its data route and keeps the
// last points of each series.
"use strict";

function tarvikMonitorChart(c) {
  var chart = echarts.init(document.getElementById(c.id), "macarons");
  chart.group = "group1";
  echarts.connect("group1");
  var option = c.option;
  if (c.kind === "net") {
    option.yAxis.axisLabel = {formatter: function (v) { return formatBytes(v, "bps", 2); }};
    option.tooltip.formatter = formatTooltip;
    option.series.forEach(function (s) {
      s.markPoint.label = {formatter: function (p) { return formatBytes(p.value, "bps", 2); }};
    });
  } else {
    option.yAxis.axisLabel = {formatter: "{value} %"};
  }
  chart.setOption(option);
  var times = [];
  var points = option.series.map(function () { return []; });
  function poll() {
    $.getJSON(c.route).done(function (reply) {
      times.push(reply.time);
      points.forEach(function (p, i) { p.push(reply.values && i < reply.values.length ? reply.values[i] : null); });
      if (times.length > c.max) {
        times.shift();
        points.forEach(function (p) { p.shift(); });
      }
      chart.setOption({xAxis: {data: times}, series: points.map(function (p) { return {data: p}; })});
    }).always(function () { setTimeout(poll, c.tick); });
  }
  setTimeout(poll, c.tick);
  $(window).on("resize", function () { chart.resize(); });
  return chart;
}

function tarvikMonitor(charts) {
  window.tarvikCharts = charts.map(tarvikMonitorChart);
}
