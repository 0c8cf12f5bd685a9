// The report page: turns a JSON report of tarvik into one ECharts chart and
// runs the page's controls (theme switch, command block, open button).
"use strict";

// The chart option of a report: bars per batch without samples, lines over
// time with them.
function reportChartOption(report) {
  var results = report.Results || [];
  var option = {
    backgroundColor: "transparent",
    legend: {type: "scroll", top: 4, left: 8, right: 90},
    grid: {left: 16, right: 32, top: 52, bottom: 76, containLabel: true},
    toolbox: {right: 8, top: 2, feature: {saveAsImage: {title: "save"}, restore: {title: "restore"}}},
    dataZoom: [{type: "slider", bottom: 16}, {type: "inside"}],
    tooltip: {trigger: "axis", confine: true},
    yAxis: {
      type: "value", name: "bps", max: "dataMax",
      axisLabel: {formatter: function (v) { return formatBytes(v, "bps", 2); }}
    },
    series: []
  };
  if (!report.samplerate) {
    var batches = [];
    results.forEach(function (r) { if (batches.indexOf(r.batchname) < 0) batches.push(r.batchname); });
    option.xAxis = {type: "category", data: batches};
    option.tooltip.formatter = formatTooltip;
    option.tooltip.axisPointer = {type: "shadow"};
    results.forEach(function (r) {
      var data = batches.map(function () { return null; });
      data[batches.indexOf(r.batchname)] = (r.rxbps || 0) + (r.txbps || 0);
      option.series.push({name: r.gid, type: "bar", stack: r.batchname, data: data, barMaxWidth: 90,
                          emphasis: {focus: "series"}});
    });
    return option;
  }
  option.xAxis = {type: "time"};
  option.tooltip.formatter = formatTimeTooltip;
  option.toolbox.feature.magicType = {type: ["line", "bar"], title: {line: "line", bar: "bar"}};
  results.forEach(function (r) {
    var points = (r.Samples || []).map(function (s) {
      return [s.date, s.duration > 0 ? (s.rxbytes + s.txbytes) * 8 / s.duration : 0];
    });
    option.series.push({
      name: r.id, type: "line", stack: r.gid, smooth: true, showSymbol: false, areaStyle: {opacity: 0.08},
      data: points, emphasis: {focus: "series"},
      markPoint: {symbolSize: 44, data: [{type: "max", name: "Max"}],
                  label: {fontSize: 10, formatter: function (p) { return formatBytes(p.value, "bps", 1); }}}
    });
  });
  return option;
}

// The stored or the system's colour scheme: "dark" or "light".
function preferredTheme() {
  var stored = null;
  try { stored = window.localStorage.getItem("theme"); } catch (e) {}
  if (stored === "dark" || stored === "light") return stored;
  return window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
}

function tarvikReportPage() {
  var chart = null;
  var report = null;
  var theme = preferredTheme();

  function draw() {
    if (chart) chart.dispose();
    if (!report) return;
    $("#chart").prop("hidden", false);
    chart = echarts.init(document.getElementById("chart"), theme === "dark" ? "dark" : null);
    chart.group = "group1";
    echarts.connect("group1");
    chart.setOption(reportChartOption(report));
  }
  function applyTheme(t) {
    theme = t;
    document.documentElement.setAttribute("data-theme", t);
    draw();
  }
  function showReport(text) {
    var cmd = $("#command");
    try {
      report = JSON.parse(text);
      cmd.removeClass("error").text(report.command === undefined ? "" : String(report.command));
      $("#open-area").prop("hidden", true);
      $("#command-panel").prop("hidden", false);
      draw();
    } catch (e) {
      report = null;
      $("#command-panel").prop("hidden", false);
      cmd.addClass("error").text(e.name + ": " + e.message);
    }
  }

  applyTheme(theme);
  $("#theme").on("click", function () {
    var next = theme === "dark" ? "light" : "dark";
    try { window.localStorage.setItem("theme", next); } catch (e) {}
    applyTheme(next);
  });
  $("#command").on("click", function () { $(this).toggleClass("collapsed"); });
  $("#open").on("change", function () {
    var file = this.files && this.files[0];
    if (!file) return;
    var reader = new FileReader();
    reader.onload = function () { showReport(String(reader.result)); };
    reader.readAsText(file);
  });
  $(window).on("resize", function () { if (chart) chart.resize(); });

  var text = $("#report").text();
  if (text.length > 5) {
    showReport(text);
  } else {
    $("#open-area").prop("hidden", false);
  }
}
