// Number formatting and tooltips shared by the report page and the live
// statistics page.
"use strict";

// 1234567 -> "1.23 Mbps" with unit "bps" and 2 decimals; powers of 1,000.
function formatBytes(value, unit, decimals) {
  if (unit === undefined) unit = "";
  if (decimals === undefined) decimals = 2;
  var v = Number(value);
  if (isNaN(v)) v = 0;
  if (v === 0) return "0 " + unit;
  if (Math.abs(v) < 1) return v.toFixed(decimals) + " " + unit;
  var prefixes = ["", "k", "M", "G", "T", "P", "E", "Z", "Y"];
  var i = Math.floor(Math.log(Math.abs(v)) / Math.log(1000));
  i = Math.max(0, Math.min(i, prefixes.length - 1));
  return parseFloat((v / Math.pow(1000, i)).toFixed(decimals)) + " " + prefixes[i] + unit;
}

// Text placed into tooltip HTML: series names come from the report and from
// the machine, never markup.
function escapeHTML(text) {
  return String(text).replace(/[&<>"']/g, function (c) {
    return {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}[c];
  });
}

// One line per series, largest value first; noteOf (optional) gives a
// series a note, shown after its value.
function tooltipEntries(params, valueOf, noteOf) {
  return params.slice().sort(function (a, b) { return valueOf(b) - valueOf(a); }).map(function (p) {
    var note = noteOf ? noteOf(p) : "";
    return p.marker + escapeHTML(p.seriesName) + ": " + formatBytes(valueOf(p), "bps", 2) +
           (note ? " <span style=\"opacity:0.7\">" + escapeHTML(note) + "</span>" : "");
  });
}

// Axis tooltip with category labels: the label in bold, then every entry,
// largest first.
// Series without a value at this label (a bar of another batch) are left
// out.
function formatTooltip(params, noteOf) {
  params = (params || []).filter(function (p) { return p.value !== null && p.value !== undefined && p.value !== "-"; });
  if (params.length === 0) return "NO DATA";
  var lines = tooltipEntries(params, function (p) { return Number(p.value) || 0; }, noteOf);
  return "<b>" + escapeHTML(params[0].axisValueLabel) + "</b><br/>" + lines.join("<br/>");
}

// Axis tooltip of a time axis whose points are [date, value].
function formatTimeTooltip(params, noteOf) {
  if (!params || params.length === 0) return "NO DATA";
  var valueOf = function (p) { return Number(p.value && p.value[1]) || 0; };
  var when = new Date(params[0].axisValue);
  return "<b>" + escapeHTML(when.toLocaleTimeString()) + "</b><br/>" + tooltipEntries(params, valueOf, noteOf).join("<br/>");
}
