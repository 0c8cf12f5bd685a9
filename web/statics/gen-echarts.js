// The report page: turns a JSON report of tarvik into one ECharts chart and
// a table of its records, and runs the page's controls (theme switch,
// command block, open button).
"use strict";

// A record's rate in bits per second as a bar: the sum of its measurable
// rates. -1 is no rate but "(too fast)" (a record under a millisecond), and
// a failed transfer has no figure either, as in the text report: null, no
// bar, for both.
function recordRate(r) {
  if (r.error !== undefined) return null;
  var rates = [r.rxbps, r.txbps].filter(function (v) { return typeof v === "number" && v >= 0; });
  if (rates.length === 0) return null;
  return rates.reduce(function (a, b) { return a + b; }, 0);
}

// The records in the order of the legend and the table: by batch, the
// streams of one group side by side, groups in order.
function sortedResults(report) {
  return (report.Results || []).slice().sort(function (a, b) {
    return (a.batch - b.batch) || String(a.gid).localeCompare(String(b.gid), undefined, {numeric: true}) ||
           (a.stream - b.stream) || String(a.id).localeCompare(String(b.id), undefined, {numeric: true});
  });
}

// A round trip in nanoseconds with three significant digits, halves
// rounded up, as the text report writes it: "41.2 ms", "1.05 ms", "250
// ms", "35 µs".
function roundTripText(ns) {
  var inUnits = function (unit) { return Math.round(ns / unit); };
  if (inUnits(1e3) < 1000) return inUnits(1e3) + " µs";
  var h = inUnits(1e4);
  if (h < 1000) return Math.floor(h / 100) + "." + String(h % 100).padStart(2, "0") + " ms";
  var t = inUnits(1e5);
  if (t < 1000) return Math.floor(t / 10) + "." + (t % 10) + " ms";
  return inUnits(1e6) + " ms";
}

// What a record's transport knew at its end, in the words of the text
// report: "rtt 41.2 ms, cwnd 1.2 MB, 37 retransmits" ("12 lost" for QUIC);
// "" when it knew nothing.
function transportText(r) {
  var parts = [];
  if (r.rtt > 0) parts.push("rtt " + roundTripText(r.rtt));
  if (r.cwnd > 0) parts.push("cwnd " + scaledText(r.cwnd, "B"));
  if (typeof r.retransmits === "number") parts.push(r.retransmits + (r.retransmits === 1 ? " retransmit" : " retransmits"));
  if (typeof r.lostpackets === "number") parts.push(r.lostpackets + " lost");
  return parts.join(", ");
}

// A second chart under the lines of throughput when the samples carry
// round trips: each stream's round trip over time, on a time axis of its
// own that zooms with the first. An interval's round trip (the transport's
// estimate at its end) is drawn at the interval's date, as its rate is,
// for the same intervals. A stream keeps its name (and its colour): the
// legend shows or hides both lines.
function addRoundTrips(option, results) {
  var lines = results.map(function (r) {
    var at = {};
    (r.Samples || []).forEach(function (s) {
      if (s.duration >= 0.001 && s.rtt > 0) at[new Date(s.date).getTime()] = s.rtt / 1e6;
    });
    return Object.keys(at).map(Number).sort(function (a, b) { return a - b; }).map(function (t) { return [t, at[t]]; });
  });
  if (!lines.some(function (l) { return l.length > 0; })) return;
  var grid = option.grid;
  option.grid = [Object.assign({}, grid, {bottom: "44%"}), Object.assign({}, grid, {top: "62%"})];
  option.xAxis = [option.xAxis, Object.assign({}, option.xAxis, {gridIndex: 1})];
  option.yAxis = [option.yAxis, {
    type: "value", gridIndex: 1, name: "rtt", min: 0, nameTextStyle: {align: "right"},
    axisLabel: {formatter: function (v) { return roundTripText(v * 1e6); }}
  }];
  option.dataZoom.forEach(function (z) { z.xAxisIndex = [0, 1]; });
  option.axisPointer = {link: [{xAxisIndex: "all"}]};
  results.forEach(function (r, i) {
    if (lines[i].length === 0) return;
    option.series.push({name: r.id, id: "rtt " + r.id, type: "line", xAxisIndex: 1, yAxisIndex: 1,
                        showSymbol: lines[i].length < 3, data: lines[i], emphasis: {focus: "series"}});
  });
}

function isRoundTrip(p) { return String(p.seriesId).indexOf("rtt ") === 0; }

// The tooltip of the lines over time: the throughput of each stream with
// what its transport knew at the end, then the round trips at that time.
function reportTimeTooltip(params, noteOf) {
  params = params || [];
  var rates = params.filter(function (p) { return !isRoundTrip(p); });
  var rtts = params.filter(isRoundTrip);
  var text = formatTimeTooltip(rates.length > 0 ? rates : rtts, noteOf);
  if (rates.length === 0) text = text.split("<br/>")[0];
  if (rtts.length === 0) return text;
  return text + "<br/><b>rtt</b><br/>" + rtts.map(function (p) {
    return p.marker + escapeHTML(p.seriesName) + ": " + roundTripText(Number(p.value[1]) * 1e6);
  }).join("<br/>");
}

// The chart option of a report: bars per batch without samples, lines over
// time with them (and the round trips under them when the samples carry
// them). The samples of a failed transfer stay: they are what arrived
// before it failed, over the time it took. Each series' tooltip entry ends
// with what its transport knew.
function reportChartOption(report) {
  var results = sortedResults(report);
  var notes = results.map(transportText);
  var noteOf = function (p) { return notes[p.seriesIndex] || ""; };
  var option = {
    backgroundColor: "transparent",
    legend: {type: "scroll", top: 4, left: 8, right: 90},
    grid: {left: 16, right: 32, top: 64, bottom: 76, containLabel: true},
    toolbox: {right: 8, top: 2, feature: {saveAsImage: {title: "save"}, restore: {title: "restore"}}},
    dataZoom: [{type: "slider", bottom: 16}, {type: "inside"}],
    tooltip: {trigger: "axis", confine: true},
    yAxis: {
      type: "value", name: "bps", max: "dataMax", nameTextStyle: {align: "right"},
      axisLabel: {formatter: function (v) { return formatBytes(v, "bps", 2); }}
    },
    series: []
  };
  if (!report.samplerate) {
    var batches = [];
    results.forEach(function (r) { if (batches.indexOf(r.batchname) < 0) batches.push(r.batchname); });
    option.xAxis = {type: "category", data: batches};
    option.tooltip.formatter = function (params) { return formatTooltip(params, noteOf); };
    option.tooltip.axisPointer = {type: "shadow"};
    results.forEach(function (r) {
      var data = batches.map(function () { return null; });
      data[batches.indexOf(r.batchname)] = recordRate(r);
      option.series.push({name: r.gid, type: "bar", stack: r.batchname, data: data, barMaxWidth: 90,
                          emphasis: {focus: "series"}});
    });
    return option;
  }
  option.xAxis = {type: "time", splitNumber: 8, axisLabel: {hideOverlap: true}};
  option.tooltip.formatter = function (params) { return reportTimeTooltip(params, noteOf); };
  option.toolbox.feature.magicType = {type: ["line", "bar"], title: {line: "line", bar: "bar"}};
  // Dates as numbers: ECharts reads "…:05.1Z" as 1 ms past the second.
  // An interval under 1 ms (the end of a transfer) has no measurable rate,
  // as in the report itself, and would draw a false peak. ECharts stacks by
  // position, so every stream of a group gets a point at each date any of
  // them has (0 where it moved nothing), and intervals of one stream that
  // share a date make one point.
  var byGroup = {};
  var intervals = results.map(function (r) {
    var dates = byGroup[r.gid] || (byGroup[r.gid] = {});
    var at = {};
    (r.Samples || []).forEach(function (s) {
      if (!(s.duration >= 0.001)) return;
      var t = new Date(s.date).getTime();
      var p = at[t] || (at[t] = {bits: 0, seconds: 0});
      p.bits += (s.rxbytes + s.txbytes) * 8;
      p.seconds += s.duration;
      dates[t] = true;
    });
    return at;
  });
  results.forEach(function (r, i) {
    var dates = Object.keys(byGroup[r.gid]).map(Number).sort(function (a, b) { return a - b; });
    var points = dates.map(function (t) {
      var p = intervals[i][t];
      return [t, p ? p.bits / p.seconds : 0];
    });
    option.series.push({
      name: r.id, type: "line", stack: r.gid, smooth: 0.3, smoothMonotone: "x", showSymbol: false, areaStyle: {opacity: 0.08},
      data: points, emphasis: {focus: "series"},
      markPoint: {symbolSize: 46, data: [{type: "max", name: "Max"}],
                  label: {fontSize: 10, color: "#fff", textBorderWidth: 0,
                          formatter: function (p) { return formatBytes(p.value, "", 1).replace(" ", ""); }}}
    });
  });
  addRoundTrips(option, results);
  return option;
}

// q with one decimal as the program writes it: the exact value rounded,
// an exact half to the even digit (1.25 is 1.2), where toFixed goes up.
function oneDecimal(q) {
  if (Number.isInteger(q * 4) && !Number.isInteger(q * 2)) {
    var t = Math.floor(q * 10);
    return ((t % 2 === 0 ? t : t + 1) / 10).toFixed(1);
  }
  return q.toFixed(1);
}

// A count on the decimal scale of the text report: the plain integer below
// 1,000, otherwise one decimal and the prefix ("512 B", "1.5 MB").
function scaledText(value, unit) {
  var v = Math.trunc(Number(value) || 0);
  var prefixes = "kMGTPE";
  if (v < 1000) return v + " " + unit;
  var div = 1000, exp = 0;
  for (var n = Math.floor(v / 1000); n >= 1000; n = Math.floor(n / 1000)) {
    div *= 1000;
    exp++;
  }
  if (exp >= prefixes.length) return v + " " + unit;
  return oneDecimal(v / div) + " " + prefixes[exp] + unit;
}

// A rate as the text report writes it: -1 is "(too fast)".
function rateText(bps) {
  return bps === -1 ? "(too fast)" : scaledText(bps, "bps");
}

// The columns and rows of the results table: one row per record, in the
// legend's order, with the text report's cells; a failed record has no
// speeds ("failed") and carries its error.
var reportColumns = ["Id", "Batch", "Read speed", "Write speed", "Time", "Bytes read", "Bytes written", "command"];
function reportRows(report) {
  return sortedResults(report).map(function (r) {
    var failed = r.error !== undefined;
    return {
      failed: failed,
      error: failed ? String(r.error) : "",
      cells: [String(r.id), String(r.batchname), failed ? "failed" : rateText(r.rxbps),
              failed ? "failed" : rateText(r.txbps), (Number(r.duration) / 1e9).toFixed(2),
              scaledText(r.rxbytes, "B"), scaledText(r.txbytes, "B"), String(r.command)]
    };
  });
}

// Fills the results table; every text goes in as text, never markup.
function showResults(report) {
  var head = $("<tr>");
  reportColumns.forEach(function (c) { head.append($("<th>").text(c)); });
  var body = $("<tbody>");
  reportRows(report).forEach(function (row) {
    var tr = $("<tr>").toggleClass("failed", row.failed);
    row.cells.forEach(function (cell, i) {
      var speed = i === 2 || i === 3;
      tr.append($("<td>").text(cell).toggleClass("speed", speed).toggleClass("no-rate", speed && cell === rateText(-1)));
    });
    body.append(tr);
    // The error on a line of its own under the failed row, across the
    // figures and the command.
    if (row.failed) {
      body.append($("<tr class=\"error-line\">").append($("<td>"),
        $("<td>").attr("colspan", reportColumns.length - 1).text(row.error)));
    }
  });
  $("#results").empty().append($("<thead>").append(head), body);
  $("#results-panel").prop("hidden", false);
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
    var option = reportChartOption(report);
    if (theme === "dark") {
      option.tooltip.backgroundColor = "#262a33";
      option.tooltip.borderColor = "#3a3f4b";
      option.tooltip.textStyle = {color: "#e3e6ec"};
    }
    chart.setOption(option);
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
      showResults(report);
      draw();
    } catch (e) {
      report = null;
      $("#results-panel").prop("hidden", true);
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
