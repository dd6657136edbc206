// The page of a skerrow run: the round trip over time with its spread as bands (client) or the
// echoes per second (server), the losses, errors and rejections per interval beneath, and the
// totals. Live it polls GET /api/snapshots?after=N once per interval, and at once for the next
// page while an answer says more are waiting; as a report it draws the recording embedded in the
// document. Every text that came from the run is set as text, never as markup.
(function () {
  "use strict";

  var boot = JSON.parse(document.getElementById("skerrow-data").textContent);
  var live = boot.live === true;
  var $ = function (id) { return document.getElementById(id); };

  var CLIENT_TOTALS = [
    ["sent", "sent"], ["received", "received"], ["lost", "lost"], ["loss", "loss %"],
    ["duplicated", "duplicated"], ["reordered", "reordered"], ["too_low", "too low"], ["too_high", "too high"],
    ["send_error", "send errors"], ["recv_error", "receive errors"],
    ["icmp_port_unreachable", "ICMP port unreachable"], ["icmp_host_unreachable", "ICMP host unreachable"],
    ["icmp_network_unreachable", "ICMP network unreachable"]
  ];
  var SERVER_TOTALS = [
    ["packets_received", "packets received"], ["packets_sent", "packets sent (echoes)"],
    ["invalid_key", "invalid key"], ["decode_error", "decode errors"],
    ["recv_error", "receive errors"], ["send_error", "send errors"]
  ];
  var RTT_ROWS = [
    ["rtt_avg_ns", "round trip, average"], ["rtt_min_ns", "round trip, lowest"], ["rtt_p50_ns", "round trip, p50"],
    ["rtt_p90_ns", "round trip, p90"], ["rtt_p95_ns", "round trip, p95"], ["rtt_p99_ns", "round trip, p99"],
    ["rtt_max_ns", "round trip, highest"]
  ];
  var SESSION_COLUMNS = [
    ["sent", "sent"], ["received", "received"], ["lost", "lost"], ["duplicated", "dup"], ["reordered", "reord"],
    ["too_low", "too low"], ["too_high", "too high"], ["errors", "errors"], ["short", "short"], ["icmp", "ICMP"],
    ["rtt_avg_ns", "avg RTT"]
  ];

  var st = {
    role: null, run: null, last: 0, prev: null, latest: null, x: [], cols: {}, charts: null,
    failures: 0, skipped: 0, capacity: Infinity, timer: null
  };

  function roleOf(o) {
    if (o === null || typeof o !== "object") return null;
    if (typeof o.sent === "number" && typeof o.rtt_p50_ns === "number") return "client";
    if (typeof o.packets_received === "number" && typeof o.packets_sent === "number") return "server";
    return null;
  }

  // Seconds since the epoch: "t" (milliseconds, in a report) or the RFC 3339 timestamp.
  function timeOf(o) {
    if (typeof o.t === "number") return o.t / 1000;
    var m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?([+-]\d\d:\d\d|Z)?$/.exec(String(o.timestamp || ""));
    if (!m) return NaN;
    var offset = 0;
    if (m[3] && m[3] !== "Z") {
      offset = (parseInt(m[3].slice(1, 3), 10) * 60 + parseInt(m[3].slice(4, 6), 10)) * 60;
      if (m[3][0] === "-") offset = -offset;
    }
    return Date.parse(m[1] + "Z") / 1000 + (m[2] ? parseFloat("0" + m[2]) : 0) - offset;
  }

  function num(o, k) { return typeof o[k] === "number" ? o[k] : 0; }
  function delta(o, p, k) {
    var v = num(o, k) - num(p, k);
    return v < 0 ? num(o, k) : v;
  }
  function rtt(ns) { return ns > 0 ? ns / 1e6 : null; }  // milliseconds; no sample leaves a gap

  function durationText(ns) {
    if (!ns) return "0";
    if (ns < 1e3) return ns.toFixed(2) + "ns";
    if (ns < 1e6) return (ns / 1e3).toFixed(2) + "µs";
    if (ns < 1e9) return (ns / 1e6).toFixed(2) + "ms";
    return (ns / 1e9).toFixed(2) + "s";
  }
  function msText(ms) { return ms == null ? "–" : durationText(ms * 1e6); }
  // Axis labels of the logarithmic scale: the powers of ten only, short ("100µs", "1ms").
  function tickText(ms) {
    var l = Math.log10(ms);
    if (!(Math.abs(l - Math.round(l)) < 1e-6)) return "";
    var ns = Math.round(ms * 1e6);
    if (ns >= 1e9) return ns / 1e9 + "s";
    if (ns >= 1e6) return ns / 1e6 + "ms";
    if (ns >= 1e3) return ns / 1e3 + "µs";
    return ns + "ns";
  }
  function uptimeText(ms) {
    var s = Math.floor(ms / 1000), d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600);
    var m = Math.floor(s % 3600 / 60), sec = s % 60;
    var two = function (n) { return (n < 10 ? "0" : "") + n; };
    return (d ? d + "d " : "") + two(h) + ":" + two(m) + ":" + two(sec);
  }
  function countText(v) { return typeof v === "number" ? v.toLocaleString("en-US") : "–"; }
  // A report shows its times in one zone, UTC, named, with ISO dates (a recording's own zone).
  function utcText(seconds) {
    return isFinite(seconds) ? new Date(seconds * 1000).toISOString().replace("T", " ").slice(0, 19) + " UTC" : "–";
  }
  var REPORT_TICK_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
                           86400, 2 * 86400, 7 * 86400, 14 * 86400, 30 * 86400, 90 * 86400, 365 * 86400];
  function utcTicks(u, splits, axis, space, incr) {
    var day = null;
    return splits.map(function (s) {
      var iso = new Date(s * 1000).toISOString(), date = iso.slice(0, 10);
      var t = incr >= 86400 ? date : iso.slice(11, incr < 60 ? 19 : 16);
      if (incr < 86400 && date !== day) t += "\n" + date;  // the date under the first tick of each day
      day = date;
      return t;
    });
  }

  function text(tag, content, cls) {
    var e = document.createElement(tag);
    if (content != null) e.textContent = String(content);
    if (cls) e.className = cls;
    return e;
  }

  var ZERO = {};
  var CLIENT_COLS = ["max", "p99", "p90", "p50", "min", "lost", "errors"];
  var SERVER_COLS = ["eps", "invalid_key", "decode_error", "errors"];

  function setRole(role) {
    st.role = role;
    (role === "client" ? CLIENT_COLS : SERVER_COLS).forEach(function (c) { st.cols[c] = []; });
    $("role").textContent = role;
    $("main-title").textContent = role === "client" ? "Round-trip time (p50 line; p50–p90, p90–p99 and min–max bands; log scale)"
                                                    : "Echoes per second";
    $("bars-title").textContent = role === "client" ? "Lost packets and errors per interval"
                                                    : "Rejections and errors per interval";
  }

  // One snapshot onto the series. `fresh`: it is the run's first, so its totals are its interval.
  // A report's rows (they say how many snapshots they cover) carry their interval sums.
  function ingest(o, fresh) {
    var role = roleOf(o);
    if (!role) return;
    if (!st.role) setRole(role);
    if (role !== st.role) { st.skipped++; return; }
    var p = st.prev;
    if (p && num(o, "uptime_ms") < num(p, "uptime_ms")) p = ZERO;  // a later run in the same recording
    if (!p && fresh) p = ZERO;
    var given = typeof o.covers === "number";
    var c = st.cols;
    st.x.push(timeOf(o));
    if (role === "client") {
      c.max.push(rtt(o.rtt_max_ns)); c.p99.push(rtt(o.rtt_p99_ns)); c.p90.push(rtt(o.rtt_p90_ns));
      c.p50.push(rtt(o.rtt_p50_ns)); c.min.push(rtt(o.rtt_min_ns));
      c.lost.push(given ? o.interval_lost : p ? delta(o, p, "lost") : null);
      c.errors.push(given ? o.interval_errors :
                    p ? delta(o, p, "send_error") + delta(o, p, "recv_error") + delta(o, p, "icmp_port_unreachable") +
                        delta(o, p, "icmp_host_unreachable") + delta(o, p, "icmp_network_unreachable") : null);
    } else {
      var seconds = given ? o.interval_ms / 1000 : p ? (num(o, "uptime_ms") - num(p, "uptime_ms")) / 1000 : 0;
      var echoes = given ? o.interval_echoes : p ? delta(o, p, "packets_sent") : 0;
      c.eps.push(seconds > 0 ? echoes / seconds : null);
      c.invalid_key.push(given ? o.interval_invalid_key : p ? delta(o, p, "invalid_key") : null);
      c.decode_error.push(given ? o.interval_decode_error : p ? delta(o, p, "decode_error") : null);
      c.errors.push(given ? o.interval_errors : p ? delta(o, p, "recv_error") + delta(o, p, "send_error") : null);
    }
    st.prev = o;
    st.latest = o;
  }

  // Live, the page holds what the run's store holds: its last hour.
  function trim() {
    var extra = st.x.length - st.capacity;
    if (extra <= 0) return;
    st.x.splice(0, extra);
    Object.keys(st.cols).forEach(function (k) { st.cols[k].splice(0, extra); });
  }

  function reset() {
    if (st.charts) { st.charts.forEach(function (u) { u.destroy(); }); }
    st.role = null; st.prev = null; st.latest = null; st.x = []; st.cols = {}; st.charts = null; st.last = 0;
  }

  // ----------------------------------------------------------------------------------------------
  // Charts

  function chartWidth() { return Math.max(320, Math.min(document.body.clientWidth - 48, 1352)); }

  function makeCharts() {
    var sync = { key: "skerrow" };
    var width = chartWidth();
    var bars = uPlot.paths.bars({ size: [0.7, 60] });
    var line = function (label, stroke, w, dash) {
      return { label: label, stroke: stroke, width: w, dash: dash, points: { show: false },
               value: function (u, v) { return msText(v); } };
    };
    var mainOpts, barOpts, mainData, barData;
    if (st.role === "client") {
      mainOpts = {
        width: width, height: 320, cursor: { sync: sync },
        scales: { x: { time: true }, y: { distr: 3, log: 10 } },
        axes: [{}, { size: 70, values: function (u, vals) { return vals.map(tickText); } }],
        series: [{}, line("max", "#b8bdc9", 1), line("p99", "#8fb3e8", 1), line("p90", "#5b8fd9", 1),
                 line("p50", "#0b3d91", 2), line("min", "#b8bdc9", 1)],
        bands: [{ series: [1, 5], fill: "rgba(150,158,175,0.18)" }, { series: [2, 3], fill: "rgba(91,143,217,0.22)" },
                { series: [3, 4], fill: "rgba(11,61,145,0.30)" }]
      };
      barOpts = {
        width: width, height: 150, cursor: { sync: sync }, scales: { x: { time: true } },
        axes: [{}, { size: 70 }],
        series: [{}, { label: "lost", stroke: "#d92d20", fill: "rgba(217,45,32,0.75)", paths: bars, points: { show: false } },
                 { label: "errors", stroke: "#f79009", fill: "rgba(247,144,9,0.75)", paths: bars, points: { show: false } }]
      };
      mainData = function () { var c = st.cols; return [st.x, c.max, c.p99, c.p90, c.p50, c.min]; };
      barData = function () { return [st.x, st.cols.lost, st.cols.errors]; };
    } else {
      mainOpts = {
        width: width, height: 280, cursor: { sync: sync }, scales: { x: { time: true } },
        axes: [{}, { size: 70 }],
        series: [{}, { label: "echoes/s", stroke: "#0b3d91", width: 2, fill: "rgba(11,61,145,0.08)", points: { show: false },
                       value: function (u, v) { return v == null ? "–" : v.toFixed(1); } }]
      };
      barOpts = {
        width: width, height: 150, cursor: { sync: sync }, scales: { x: { time: true } },
        axes: [{}, { size: 70 }],
        series: [{}, { label: "invalid key", stroke: "#d92d20", fill: "rgba(217,45,32,0.75)", paths: bars, points: { show: false } },
                 { label: "decode errors", stroke: "#7a5af8", fill: "rgba(122,90,248,0.75)", paths: bars, points: { show: false } },
                 { label: "socket errors", stroke: "#f79009", fill: "rgba(247,144,9,0.75)", paths: bars, points: { show: false } }]
      };
      mainData = function () { return [st.x, st.cols.eps]; };
      barData = function () { return [st.x, st.cols.invalid_key, st.cols.decode_error, st.cols.errors]; };
    }
    if (!live) {
      [mainOpts, barOpts].forEach(function (o) {
        o.tzDate = function (ts) { return uPlot.tzDate(new Date(ts * 1000), "Etc/UTC"); };
        // Whole seconds at the finest: snapshots are a second apart at the least, and a tick
        // between two would repeat its neighbour's label.
        o.axes[0] = { values: utcTicks, space: 70, incrs: REPORT_TICK_STEPS };
        o.series[0] = { label: "UTC", value: function (u, v) { return v == null ? "–" : utcText(v); } };
      });
    }
    var main = new uPlot(mainOpts, mainData(), $("chart-main"));
    var under = new uPlot(barOpts, barData(), $("chart-bars"));
    st.charts = [main, under];
    st.data = [mainData, barData];
  }

  function draw() {
    if (!st.role) return;
    if (!st.charts) makeCharts();
    st.charts.forEach(function (u, i) { u.setData(st.data[i]()); });
    $("chart-main").dataset.points = String(st.charts[0].data[0].length);
    $("chart-bars").dataset.points = String(st.charts[1].data[0].length);
    showTotals();
  }

  window.addEventListener("resize", function () {
    if (st.charts) st.charts.forEach(function (u) { u.setSize({ width: chartWidth(), height: u.height }); });
  });

  // ----------------------------------------------------------------------------------------------
  // Tables

  function fillValues(table, rows, o) {
    table.replaceChildren();
    rows.forEach(function (r) {
      var tr = document.createElement("tr");
      var value = r[0] === "loss" ? (num(o, "sent") ? (100 * num(o, "lost") / num(o, "sent")).toFixed(3) : "0.000")
                                  : o[r[0]];
      var shown = r[2] ? r[2](value) : typeof value !== "number" ? value
                                     : /_ns$/.test(r[0]) ? durationText(value) : countText(value);
      var td = text("td", shown);
      td.dataset.key = r[0];
      if (typeof value === "number") td.dataset.value = String(value);
      tr.append(text("th", r[1]), td);
      table.append(tr);
    });
  }

  function showTotals() {
    if (!st.latest) return;
    fillValues($("totals"), st.role === "client" ? CLIENT_TOTALS : SERVER_TOTALS, st.latest);
    if (!live) return;
    var up = $("fact-uptime");
    if (up) up.textContent = uptimeText(num(st.latest, "uptime_ms"));
  }

  function showSessions(rows) {
    var section = $("sessions-section");
    if (!Array.isArray(rows) || rows.length === 0) { section.hidden = true; return; }
    section.hidden = false;
    var table = $("sessions");
    table.replaceChildren();
    var head = document.createElement("tr");
    head.append(text("th", "#"));
    SESSION_COLUMNS.forEach(function (c) { head.append(text("th", c[1])); });
    table.append(head);
    rows.forEach(function (r, i) {
      var tr = document.createElement("tr");
      tr.append(text("td", i + 1));  // numbered as the metrics label them, from 1
      SESSION_COLUMNS.forEach(function (c) {
        tr.append(text("td", c[0] === "rtt_avg_ns" ? durationText(num(r, c[0])) : countText(num(r, c[0]))));
      });
      table.append(tr);
    });
  }

  function showFacts(facts) {
    var dl = $("run");
    dl.replaceChildren();
    facts.forEach(function (f) {
      if (f[1] == null || f[1] === "") return;
      var div = document.createElement("div");
      var dd = text("dd", f[1]);
      if (f[2]) dd.id = f[2];
      div.append(text("dt", f[0]), dd);
      dl.append(div);
    });
  }

  function showTag(tag) {
    $("tag").textContent = tag ? "[" + tag + "]" : "";
    document.title = "skerrow" + (st.role ? " " + st.role : "") + (tag ? " [" + tag + "]" : "");
  }

  function setState(state, message) {
    var e = $("state");
    e.dataset.state = state;
    e.textContent = message;
  }

  function clock(date) { return date.toTimeString().slice(0, 8); }

  // ----------------------------------------------------------------------------------------------
  // Live

  function runFacts(run) {
    var facts = [];
    var last = run.base_port + Math.max(run.sessions, 1) - 1;
    if (run.role === "client") {
      facts.push(["target", run.target], ["sessions", run.sessions], ["rate", run.rate + " packets/s per session"],
                 ["ports", run.base_port + "–" + last]);
    } else {
      facts.push(["ports", run.base_port + "–" + last + " (" + run.sessions + ")"]);
    }
    facts.push(["interval", run.interval_s + " s"], ["uptime", "–", "fact-uptime"]);
    return facts;
  }

  function poll() {
    var request = new XMLHttpRequest();
    request.open("GET", "/api/snapshots?after=" + st.last);
    request.timeout = 5000;
    request.onload = function () {
      var body = null;
      if (request.status === 200) {
        try { body = JSON.parse(request.responseText); } catch (e) { body = null; }
      }
      if (!body) { failed(); return; }
      answered(body);
    };
    request.onerror = request.ontimeout = failed;
    request.send();
  }

  function schedule() {
    var seconds = st.run ? st.run.interval_s : 1;
    st.timer = setTimeout(poll, Math.max(1, seconds) * 1000);
  }

  function answered(body) {
    // A lower number than the page has seen: another run answers on this port now; start over
    // from its first snapshot.
    if (body.last < st.last) {
      reset();
      poll();
      return;
    }
    st.failures = 0;
    st.run = body.run;
    st.capacity = body.run.capacity || Infinity;
    // An answer carries a page of the snapshots, up to `through`; the rest are asked for at once.
    var through = typeof body.through === "number" ? body.through : body.last;
    var n = body.snapshots.length;
    body.snapshots.forEach(function (o, i) { ingest(o, through - n + 1 + i === 1); });
    st.last = through;
    trim();
    if (through < body.last) {
      poll();
      return;
    }
    document.body.dataset.last = String(st.last);
    if (!st.role) $("role").textContent = body.run.role;
    showTag(body.run.tag);
    showFacts(runFacts(body.run));
    showSessions(body.sessions);
    draw();
    setState(n || st.last ? "live" : "waiting",
             st.last ? "live · " + st.x.length + " snapshots · updated " + clock(new Date())
                     : "live · first snapshot after one interval");
    showTotals();
    schedule();
  }

  function failed() {
    st.failures++;
    if (st.failures >= 2) {
      setState("ended", "ended · the run stopped answering at " + clock(new Date()) + " · showing its last data");
    } else {
      setState("waiting", "no answer · retrying");
    }
    schedule();
  }

  // ----------------------------------------------------------------------------------------------
  // Report

  function report(data) {
    var keys = data.keys;
    data.rows.forEach(function (row, i) {
      var o = {};
      for (var k = 0; k < keys.length; k++) o[keys[k]] = row[k];
      ingest(o, i === 0);
    });
    showTag(data.tag);
    var first = typeof data.first === "number" ? new Date(data.first) : null;
    var lastTime = st.x.length ? new Date(st.x[st.x.length - 1] * 1000) : null;
    // A long recording is thinned: each point then stands for several snapshots in a row.
    var thinned = data.per_point > 1 ?
      countText(data.rows.length) + " points of up to " + countText(data.per_point) + " snapshots each" +
      " (lowest and highest round trip kept, percentiles averaged by echoes, losses and errors summed;" +
      " totals exact)" : null;
    if (data.per_point > 1) $("bars-title").textContent += ", summed over the snapshots of each point";
    showFacts([["recording", data.source], ["snapshots", countText(data.snapshots)], ["drawn as", thinned],
               ["from", first ? utcText(first.getTime() / 1000) : null],
               ["to", lastTime ? utcText(lastTime.getTime() / 1000) : null],
               ["uptime", st.latest ? uptimeText(num(st.latest, "uptime_ms")) : null]]);
    draw();
    if (data.final) {
      // Named and in units as the totals are, then whatever else the final report holds.
      var f = data.final;
      var rows = (st.role === "client" ? CLIENT_TOTALS.concat(RTT_ROWS) : SERVER_TOTALS).concat([
        ["uptime_ms", "uptime", uptimeText],
        ["timestamp", "written at", function (v) { return utcText(timeOf({ timestamp: v })); }]]);
      var named = { tag: true, event: true };
      rows.forEach(function (r) { named[r[0]] = true; });
      rows = rows.filter(function (r) { return r[0] === "loss" || r[0] in f; });
      Object.keys(f).forEach(function (k) { if (!named[k]) rows.push([k, k]); });
      $("final-section").hidden = false;
      fillValues($("final"), rows, f);
    }
    setState("report", "report · " + countText(data.snapshots) + " snapshots");
    $("footer").textContent = "Written by skerrow --report" + (data.skipped ? " · " + data.skipped + " lines skipped" : "");
  }

  if (live) {
    $("footer").textContent = "Live from this run's metrics endpoint (Prometheus metrics at /metrics)";
    poll();
  } else {
    report(boot);
  }
})();
