// The WebSocket client of the app page: startWS(log) opens the socket to
// this page's host ("wss:" when the page came over HTTPS) and hands what
// happens to log(label, text): "ws opened", "connection closed", and each
// line of each received message with the label "message".
"use strict";

function startWS(log) {
  if (!window.WebSocket) {
    alert("Your browser does not support WebSockets");
    return null;
  }
  var scheme = window.location.protocol === "https:" ? "wss://" : "ws://";
  var conn = new WebSocket(scheme + window.location.host + "/ws");
  conn.onopen = function () { log("ws opened"); };
  conn.onclose = function () { log("connection closed"); };
  conn.onerror = function (e) { console.log("websocket error", e); };
  conn.onmessage = function (evt) {
    evt.data.split("\n").forEach(function (line) { log("message", line); });
  };
  return conn;
}
