// The report page: turns a JSON report of tarvik into one ECharts chart and
// a table of its records (and its responsiveness tests into panels of
// their own, at the end of this file), and runs the page's controls (theme
// switch, command block, open button).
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
// report: "cubic, rtt 41.2 ms, cwnd 1.2 MB, 37 retransmits" ("12 lost" for
// QUIC); "" when it knew nothing.
function transportText(r) {
  var parts = [];
  if (typeof r.congestion === "string" && r.congestion !== "") parts.push(r.congestion);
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

  // A report of responsiveness tests only has no transfers to chart or
  // list; any other report has its chart and table, even empty ones.
  function hasTransfers() {
    return (report.Results || []).length > 0 || responsivenessTests(report).length === 0;
  }
  function draw() {
    if (chart) chart.dispose();
    chart = null;
    if (!report) return;
    drawResponsiveness(theme === "dark");
    if (!hasTransfers()) return;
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
      showResponsiveness(report);
      $("#chart-panel, #results-panel").prop("hidden", !hasTransfers());
      draw();
    } catch (e) {
      report = null;
      showResponsiveness(null);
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
  $(window).on("resize", function () {
    if (chart) chart.resize();
    resizeResponsiveness();
  });

  var text = $("#report").text();
  if (text.length > 5) {
    showReport(text);
  } else {
    $("#open-area").prop("hidden", false);
  }
}

// ---------------------------------------------------------------------------
// The responsiveness records of a report (`tarvik rpm`: the array
// "Responsiveness" beside "Results"): for each test a summary line in the
// words of the text report, its goodput over time and the round trips of
// its probes, with the stable window the result comes from shaded on both.
// Every text of a record goes into the page as text, and a figure that is
// no number counts as none.

// The records' tests in report order: {record, test}; a record without
// tests (a command that failed before measuring) has one entry with test
// null.
function responsivenessTests(report) {
  var out = [];
  var records = report && Array.isArray(report.Responsiveness) ? report.Responsiveness : [];
  records.forEach(function (record) {
    if (!record || typeof record !== "object") return;
    var tests = Array.isArray(record.Tests) ? record.Tests.filter(function (t) { return t && typeof t === "object"; }) : [];
    if (tests.length === 0) out.push({record: record, test: null});
    tests.forEach(function (t) { out.push({record: record, test: t}); });
  });
  return out;
}

// A finite number or null.
function rpmNumber(v) {
  var n = typeof v === "number" ? v : NaN;
  return isFinite(n) ? n : null;
}

// Round trips per minute as the text report writes them: whole, "4211 RPM".
function rpmText(v) {
  var n = rpmNumber(v);
  return (n !== null && n > 0 ? Math.floor(n) : 0) + " RPM";
}

// A probe's round trip in nanoseconds as the text report writes it:
// milliseconds with three decimals, "24.978 ms".
function probeTimeText(ns) {
  var us = Math.round((rpmNumber(ns) || 0) / 1000);
  return (us / 1000).toFixed(3) + " ms";
}

// Which goodput a test measured: a sequential run has a download and an
// upload test, a parallel one a test of both.
function rpmDirections(t) {
  var d = String(t.direction);
  return {down: d !== "upload", up: d !== "download"};
}

// A count of the record (connections, an interval number): a whole number
// or 0.
function rpmCount(v) {
  var n = rpmNumber(v);
  return n !== null && n >= 0 ? Math.floor(n) : 0;
}

// The summary of one test: its figure, its grade, and the line that says
// the rest as the text report's block does ("4211 RPM (Good), confidence
// High · foreign 6020 RPM · loaded 2402 RPM · goodput 9.2 Gbps down, 3.1
// Gbps up · 16+16 load connections"); detail names the probes' trimmed
// means and the intervals.
function rpmSummary(record, t) {
  var d = rpmDirections(t);
  var goodput = [];
  if (d.down) goodput.push(scaledText(rpmNumber(t.rxbps) || 0, "bps") + " down");
  if (d.up) goodput.push(scaledText(rpmNumber(t.txbps) || 0, "bps") + " up");
  var connections = d.down && d.up ? rpmCount(t.connections) + "+" + rpmCount(t.uploadconnections)
                                   : String(rpmCount(d.down ? t.connections : t.uploadconnections));
  var grade = t.grade === undefined ? "" : String(t.grade);
  var confidence = t.confidence === undefined ? "" : String(t.confidence);
  var rest = (grade ? " (" + grade + ")" : "") + (confidence ? ", confidence " + confidence : "") +
             " · foreign " + rpmText(t.foreignrpm) + " · loaded " + rpmText(t.loadedrpm) +
             " · goodput " + goodput.join(", ") + " · " + connections + " load connections";
  var foreign = ["tcp", "tls", "quic", "http"].filter(function (k) { return rpmNumber(t[k]) > 0; })
    .map(function (k) { return k + " " + probeTimeText(t[k]); });
  var detail = [];
  if (foreign.length > 0) detail.push("foreign probes " + foreign.join(", "));
  if (rpmNumber(t.httploaded) > 0) detail.push("self probes http " + probeTimeText(t.httploaded));
  var intervals = Array.isArray(t.Intervals) ? t.Intervals.length : 0;
  var id = rpmNumber(record.interval);
  var stable = rpmStableWindow(t);
  detail.push(intervals + (intervals === 1 ? " interval" : " intervals") + (id > 0 ? " of " + rpmDurationText(id) : "") +
              (stable ? ", " + rpmWindowName(t, stable) : ", no stable window"));
  if (t.goodputconfidence !== undefined) detail.push("goodput confidence " + String(t.goodputconfidence));
  return {rpm: rpmText(t.rpm), grade: grade, rest: rest, text: rpmText(t.rpm) + rest, detail: detail.join(" · ")};
}

// An interval's length: "1 s", "500 ms".
function rpmDurationText(ns) {
  return ns >= 1e9 ? ns / 1e9 + " s" : roundTripText(ns);
}

// The first line of a record as the text report's block starts: "rpm
// <configuration URL> (HTTP/2.0, TLS 1.3)".
function rpmTitle(record) {
  var facts = [record.protocol, record.tlsversion].filter(function (v) { return v !== undefined && String(v) !== ""; }).map(String);
  return "rpm " + String(record.config === undefined ? "" : record.config) + (facts.length ? " (" + facts.join(", ") + ")" : "");
}

// The stable window's first and last interval, or null when the test has
// none.
function rpmStableWindow(t) {
  var s = t.stable;
  if (!Array.isArray(s) || s.length !== 2) return null;
  var first = rpmNumber(s[0]), last = rpmNumber(s[1]);
  if (first === null || last === null || first < 0 || last < first) return null;
  return [Math.floor(first), Math.floor(last)];
}

// The interval duration of a record in nanoseconds (1 s when it has none).
function rpmInterval(record) {
  var id = rpmNumber(record.interval);
  return id > 0 ? id : 1e9;
}

// What the two charts share: a time axis in seconds from the start of the
// test to its end, and the stable window as a series of its own (a shaded
// area from the start of its first interval to the end of its last, in
// the legend so that it can be hidden).
// Ticks fall on the ends of intervals (of every second interval, or
// further apart, for a long test), and the axis ends at one.
function rpmTimeAxis(record, t) {
  var id = rpmInterval(record) / 1e9;
  var intervals = Array.isArray(t.Intervals) ? t.Intervals.length : 0;
  var end = Math.max((rpmNumber(t.duration) || 0) / 1e9, intervals * id);
  var step = id * Math.max(1, Math.ceil(end / id / 10));
  return {type: "value", min: 0, max: end > 0 ? Math.ceil(end / step - 1e-9) * step : null, interval: step,
          axisLabel: {formatter: function (v) { return +v.toFixed(3) + " s"; }}};
}

// Each series keeps its colour in every test and theme.
var rpmColors = {
  "download": "#5470c6", "upload": "#91cc75", "foreign tcp": "#73c0de", "foreign tls": "#3ba272",
  "foreign quic": "#9a60b4", "foreign http": "#fac858", "self http": "#ee6666", "tcpinfo rtt": "#ee6666"
};

// The window the result comes from: "stable 4–7" when responsiveness was
// found stable there, else the last intervals before the time limit.
function rpmWindowName(t, w) {
  return (t.confidence === "High" ? "stable " : "last intervals ") + w[0] + "–" + w[1] +
         (t.confidence === "High" ? "" : " (not stable)");
}

function rpmStableSeries(record, t, dark) {
  var w = rpmStableWindow(t);
  if (!w) return null;
  var id = rpmInterval(record);
  var color = dark ? "rgba(110, 162, 255, 0.16)" : "rgba(47, 111, 222, 0.10)";
  return {
    name: "stable", id: "stable", type: "line", data: [], itemStyle: {color: color}, lineStyle: {opacity: 0},
    markArea: {silent: true, itemStyle: {color: color}, blur: {itemStyle: {opacity: 1}, label: {opacity: 1}},
               label: {show: true, position: "insideTop", color: dark ? "#9aa3b2" : "#5d6678", fontSize: 11},
               data: [[{name: rpmWindowName(t, w), xAxis: w[0] * id / 1e9}, {xAxis: (w[1] + 1) * id / 1e9}]]}
  };
}

function rpmChartBase(title, dark) {
  var option = {
    backgroundColor: "transparent",
    title: {text: title, left: 4, top: 2, textStyle: {fontSize: 13, fontWeight: 600}},
    legend: {type: "scroll", top: 4, left: 76, right: 44, data: []},
    toolbox: {right: 4, top: 0, feature: {saveAsImage: {title: "save"}}},
    grid: {left: 12, right: 20, top: 40, bottom: 8, containLabel: true},
    tooltip: {confine: true},
    series: []
  };
  if (dark) {
    option.tooltip.backgroundColor = "#262a33";
    option.tooltip.borderColor = "#3a3f4b";
    option.tooltip.textStyle = {color: "#e3e6ec"};
  }
  return option;
}

// The goodput chart of a test: the moving averages of each direction it
// measured at the end of every interval.
function rpmGoodputOption(record, t, dark) {
  var option = rpmChartBase("goodput", dark);
  var id = rpmInterval(record);
  var d = rpmDirections(t);
  var intervals = (Array.isArray(t.Intervals) ? t.Intervals : []).filter(function (iv) {
    return iv && rpmNumber(iv.interval) !== null;
  });
  var line = function (name, key) {
    var data = [];
    intervals.forEach(function (iv) {
      var v = rpmNumber(iv[key]);
      if (v !== null) data.push([(iv.interval + 1) * id / 1e9, v]);
    });
    option.legend.data.push(name);
    option.series.push({name: name, type: "line", data: data, showSymbol: true, symbolSize: 5, color: rpmColors[name],
                        areaStyle: {opacity: 0.08}, emphasis: {focus: "series"}});
  };
  if (d.down) line("download", "rxbps");
  if (d.up) line("upload", "txbps");
  option.xAxis = rpmTimeAxis(record, t);
  option.yAxis = {type: "value", min: 0,
                  axisLabel: {formatter: function (v) { return formatBytes(v, "bps", 2); }}};
  option.tooltip.trigger = "axis";
  option.tooltip.formatter = function (params) {
    params = (params || []).filter(function (p) { return p.seriesId !== "stable"; });
    if (params.length === 0) return "";
    var at = Number(params[0].value[0]);
    var iv = intervals.find(function (x) { return (x.interval + 1) * id / 1e9 === at; }) || {};
    var head = "<b>interval " + rpmCount(iv.interval) + "</b>, ending at " + escapeHTML(String(+at.toFixed(3))) + " s";
    var lines = params.map(function (p) {
      return p.marker + escapeHTML(p.seriesName) + ": " + formatBytes(Number(p.value[1]), "bps", 2);
    });
    var facts = [];
    if (rpmNumber(iv.rpm) > 0) facts.push(rpmText(iv.rpm));
    facts.push((rpmCount(iv.connections) + rpmCount(iv.uploadconnections)) + " load connections");
    if (iv.goodputstable === true) facts.push("goodput stable");
    if (iv.rpmstable === true) facts.push("rpm stable");
    return head + "<br/>" + lines.join("<br/>") + "<br/><span style=\"opacity:0.7\">" + escapeHTML(facts.join(", ")) + "</span>";
  };
  var stable = rpmStableSeries(record, t, dark);
  if (stable) {
    option.series.push(stable);
    option.legend.data.push({name: "stable", icon: "rect"});
  }
  return option;
}

// The probes drawn: each measurement of a probe as a point at the probe's
// start, in milliseconds. Over HTTP/1.1 the kernel's round trip of a load
// connection (tcpinfo) stands in for self probes.
var rpmProbeSeries = [
  {kind: "foreign", key: "tcp"}, {kind: "foreign", key: "tls"}, {kind: "foreign", key: "quic"},
  {kind: "foreign", key: "http"}, {kind: "self", key: "http"}, {kind: "tcpinfo", key: "http", name: "tcpinfo rtt"}
];

// The latency chart of a test: every foreign probe's TCP connect, TLS (or
// QUIC) handshake and HTTP round trip, and every self probe's HTTP round
// trip on a load connection, over time.
function rpmLatencyOption(record, t, dark) {
  var option = rpmChartBase("latency", dark);
  var probes = (Array.isArray(t.Probes) ? t.Probes : []).filter(function (p) { return p && rpmNumber(p.at) !== null; });
  rpmProbeSeries.forEach(function (s) {
    var name = s.name || s.kind + " " + s.key;
    var data = [];
    probes.forEach(function (p) {
      var v = rpmNumber(p[s.key]);
      if (p.kind === s.kind && v > 0) data.push([p.at / 1e9, v / 1e6, rpmCount(p.interval)]);
    });
    if (data.length === 0) return;
    option.legend.data.push(name);
    var loaded = s.kind !== "foreign";
    option.series.push({name: name, type: "scatter", data: data, symbolSize: loaded ? 8 : 6, color: rpmColors[name],
                        symbol: loaded ? "diamond" : "circle", emphasis: {focus: "series"}});
  });
  option.xAxis = rpmTimeAxis(record, t);
  option.yAxis = {type: "value", min: 0,
                  axisLabel: {formatter: function (v) { return v + " ms"; }}};
  option.tooltip.trigger = "item";
  option.tooltip.formatter = function (p) {
    return p.marker + "<b>" + escapeHTML(p.seriesName) + "</b>: " + escapeHTML(probeTimeText(p.value[1] * 1e6)) +
           "<br/><span style=\"opacity:0.7\">at " + escapeHTML(p.value[0].toFixed(3)) + " s, interval " + p.value[2] + "</span>";
  };
  var stable = rpmStableSeries(record, t, dark);
  if (stable) {
    option.series.push(stable);
    option.legend.data.push({name: "stable", icon: "rect"});
  }
  return option;
}

// The report page's part: a panel per test, built once per report, and
// its charts, drawn again for each theme.
var rpmPanels = [];

function showResponsiveness(report) {
  var box = $("#rpm").empty();
  rpmPanels.forEach(function (p) { p.charts.forEach(function (c) { c.dispose(); }); });
  rpmPanels = [];
  responsivenessTests(report).forEach(function (entry) {
    var record = entry.record, t = entry.test;
    var panel = $("<section class=\"panel rpm-test\">");
    var direction = t && String(t.direction) !== "both" ? " · " + String(t.direction) : "";
    panel.append($("<div class=\"command-title\">").text("responsiveness" + direction),
                 $("<div class=\"rpm-title\">").text(rpmTitle(record)));
    if (record.error !== undefined) panel.append($("<div class=\"rpm-error\">").text(String(record.error)));
    box.append(panel);
    if (!t) return;
    var s = rpmSummary(record, t);
    var grade = s.grade.toLowerCase();
    var known = ["poor", "fair", "good", "excellent"].indexOf(grade) >= 0;
    panel.append($("<div class=\"rpm-summary\">").append(
                   $("<span class=\"rpm-figure\">").text(s.rpm),
                   $("<span class=\"rpm-line\">").text(s.rest))
                   .toggleClass("grade-" + grade, known),
                 $("<div class=\"rpm-detail\">").text(s.detail));
    var goodput = $("<div class=\"chart rpm-goodput\">");
    var latency = $("<div class=\"chart rpm-latency\">");
    panel.append($("<div class=\"rpm-charts\">").append(goodput, latency));
    rpmPanels.push({record: record, test: t, goodput: goodput[0], latency: latency[0], charts: []});
  });
  box.prop("hidden", box.children().length === 0);
}

function drawResponsiveness(dark) {
  rpmPanels.forEach(function (p) {
    p.charts.forEach(function (c) { c.dispose(); });
    var goodput = echarts.init(p.goodput, dark ? "dark" : null);
    goodput.setOption(rpmGoodputOption(p.record, p.test, dark));
    var latency = echarts.init(p.latency, dark ? "dark" : null);
    latency.setOption(rpmLatencyOption(p.record, p.test, dark));
    p.charts = [goodput, latency];
  });
}

function resizeResponsiveness() {
  rpmPanels.forEach(function (p) { p.charts.forEach(function (c) { c.resize(); }); });
}
