// The page of a skerrow run: the round trip over time with its spread as bands (client) or the
// echoes per second (server), the path's jitter and IPDV (client, when its snapshots carry them),
// the losses, errors and rejections per interval beneath, and the totals. Live it polls GET /api/snapshots?after=N once per interval, and at once for the next
// page while an answer says more are waiting; as a report it draws the recording embedded in the
// document. A many-targets run (live, or its recording) is drawn as a table of its targets with
// the charts of the one chosen (below, "Many targets"). Every text that came from the run is set
// as text, never as markup.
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
    ["icmp_network_unreachable", "ICMP network unreachable"], ["remarked", "re-marked (DSCP)"]
  ];
  var SERVER_TOTALS = [
    ["packets_received", "packets received"], ["packets_sent", "packets sent (echoes)"],
    ["invalid_key", "invalid key"], ["decode_error", "decode errors"],
    ["recv_error", "receive errors"], ["send_error", "send errors"]
  ];
  var RTT_ROWS = [
    ["rtt_avg_ns", "round trip, average"], ["rtt_min_ns", "round trip, lowest"], ["rtt_p50_ns", "round trip, p50"],
    ["rtt_p90_ns", "round trip, p90"], ["rtt_p95_ns", "round trip, p95"], ["rtt_p99_ns", "round trip, p99"],
    ["rtt_max_ns", "round trip, highest"], ["jitter_ns", "jitter"], ["ipdv_p50_ns", "IPDV p50"],
    ["ipdv_p99_ns", "IPDV p99"]
  ];
  var SESSION_COLUMNS = [
    ["sent", "sent"], ["received", "received"], ["lost", "lost"], ["duplicated", "dup"], ["reordered", "reord"],
    ["too_low", "too low"], ["too_high", "too high"], ["errors", "errors"], ["short", "short"], ["icmp", "ICMP"],
    ["remarked", "re-marked"], ["rtt_avg_ns", "avg RTT"]
  ];

  var st = {
    role: null, run: null, last: 0, prev: null, latest: null, x: [], cols: {}, charts: null,
    failures: 0, skipped: 0, capacity: Infinity, timer: null, path: false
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
  var CLIENT_COLS = ["max", "p99", "p90", "p50", "min", "lost", "errors", "jitter", "ipdv50", "ipdv99"];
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
      // The path's figures come with --extended-stats (and always live); without them, no chart.
      if (typeof o.jitter_ns === "number") st.path = true;
      c.jitter.push(rtt(o.jitter_ns)); c.ipdv50.push(rtt(o.ipdv_p50_ns)); c.ipdv99.push(rtt(o.ipdv_p99_ns));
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
    st.path = false;
    $("path-charts").hidden = true;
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

  // The path's chart, once a snapshot carries its figures: jitter and IPDV on the round trip's scale.
  function makePathChart() {
    var opts = pathChartOpts(chartWidth(), { key: "skerrow" }, 220);
    if (!live) {
      opts.tzDate = function (ts) { return uPlot.tzDate(new Date(ts * 1000), "Etc/UTC"); };
      opts.axes[0] = { values: utcTicks, space: 70, incrs: REPORT_TICK_STEPS };
      opts.series[0] = { label: "UTC", value: function (u, v) { return v == null ? "–" : utcText(v); } };
    }
    var data = function () { var c = st.cols; return [st.x, c.jitter, c.ipdv50, c.ipdv99]; };
    $("path-charts").hidden = false;
    st.charts.push(new uPlot(opts, data(), $("chart-path")));
    st.data.push(data);
  }

  function draw() {
    if (!st.role) return;
    if (!st.charts) makeCharts();
    if (st.role === "client" && st.path && st.charts.length === 2) makePathChart();
    st.charts.forEach(function (u, i) { u.setData(st.data[i]()); });
    $("chart-main").dataset.points = String(st.charts[0].data[0].length);
    $("chart-bars").dataset.points = String(st.charts[1].data[0].length);
    if (st.charts[2]) $("chart-path").dataset.points = String(st.charts[2].data[0].length);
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
      if (r[0] !== "loss" && !(r[0] in o)) return;  // a recording made without --extended-stats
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

  // ----------------------------------------------------------------------------------------------
  // Many targets: one row per target, worst first (highest loss of the last interval, then highest
  // p99; a target with nothing measured counts as worse than any number, since nothing is known of
  // it), sortable by any column; a click on a row draws that target's charts. Live the page polls
  // GET /api/fleet once per interval, and GET /api/target for the chosen target; as a report it
  // draws the targets embedded in the document.

  var fleet = {
    rows: new Map(), sort: { key: "last_loss", dir: -1 }, selected: null, charts: null, chartsFor: null,
    failures: 0, run: null, data: null, path: live
  };

  function lossText(v) {
    if (v == null) return "–";
    if (v === 0) return "0";
    return v < 0.1 ? v.toPrecision(2) : v < 10 ? v.toFixed(2) : v.toFixed(1);
  }
  function rttText(ns) { return ns ? durationText(ns) : "–"; }
  // Of the packets decided in a span, the share lost: an interval that gave up packets sent in an
  // earlier one stays within 100%.
  function lossOf(received, lost) { return received + lost > 0 ? 100 * lost / (received + lost) : null; }

  var FLEET_COLUMNS = [
    { key: "name", label: "target", text: true },
    { key: "host", label: "host", text: true, live: true },
    { key: "state", label: "state", text: true, live: true },
    { key: "last_loss", label: "loss %", show: lossText, group: 1, loss: true },
    { key: "last_p50", label: "p50", show: rttText, group: 1 },
    { key: "last_p99", label: "p99", show: rttText, group: 1 },
    { key: "last_jitter", label: "jitter", show: rttText, group: 1, path: true },
    { key: "span_loss", label: "loss %", show: lossText, group: 2, loss: true },
    { key: "span_p50", label: "p50", show: rttText, group: 2 },
    { key: "span_p99", label: "p99", show: rttText, group: 2 },
    { key: "trend", label: "", spark: true }
  ];
  // Live the store always has the path's figures; a recording only when made with --extended-stats.
  function fleetColumns() {
    return FLEET_COLUMNS.filter(function (c) { return (live || !c.live) && (fleet.path || !c.path); });
  }

  // Unknown (no packet, no round trip) sorts as the worst value there is.
  function sortValue(v) { return v == null ? Infinity : v; }
  function compareBy(key, a, b) {
    var x = a[key], y = b[key];
    if (key === "name" || key === "host" || key === "state") { x = String(x || ""); y = String(y || ""); }
    else { x = sortValue(x); y = sortValue(y); }
    return x < y ? -1 : x > y ? 1 : 0;
  }
  function fleetOrder(a, b) {
    return fleet.sort.dir * compareBy(fleet.sort.key, a, b) || -compareBy("last_loss", a, b) ||
           -compareBy("last_p99", a, b) || compareBy("name", a, b);
  }

  function fleetHead() {
    var groups = $("fleet-groups"), head = $("fleet-head"), cols = document.createElement("colgroup");
    groups.replaceChildren();
    head.replaceChildren();
    var spans = {};
    fleetColumns().forEach(function (c) {
      var col = document.createElement("col");
      col.dataset.key = c.key;
      cols.append(col);
      var th = text("th", null, c.text ? "text" : null);
      th.dataset.key = c.key;
      if (c.spark) {
        th.textContent = live ? "loss per minute" : "loss over time";
      } else {
        var button = text("button", c.label);
        button.type = "button";
        button.addEventListener("click", function () {
          fleet.sort = fleet.sort.key === c.key ? { key: c.key, dir: -fleet.sort.dir } : { key: c.key, dir: c.text ? 1 : -1 };
          showFleetRows();
        });
        th.append(button);
      }
      head.append(th);
      var g = c.group || 0;
      if (spans[g] && g) { spans[g].colSpan++; return; }
      var gth = text("th", g === 1 ? (live ? "last interval" : "last snapshot that decided packets") :
                           g === 2 ? (live ? "last hour" : "whole recording") : "");
      spans[g] = gth;
      groups.append(gth);
    });
    $("fleet").prepend(cols);
    $("fleet").classList.toggle("report", !live);
  }

  function sparkline(values) {
    var ns = "http://www.w3.org/2000/svg", W = 120, H = 22, slot = W / 60, bar = (slot * 0.8).toFixed(2);
    var svg = document.createElementNS(ns, "svg");
    svg.setAttribute("class", "spark");
    svg.setAttribute("width", String(W));
    svg.setAttribute("height", String(H));
    svg.setAttribute("viewBox", "0 0 " + W + " " + H);
    var loss = "", none = "", highest = null;
    values.forEach(function (v, i) {
      var x = (W - (values.length - i) * slot).toFixed(2);
      if (v == null) { none += "M" + x + " " + (H - 3) + "h" + bar + "v3h-" + bar + "Z"; return; }
      highest = highest == null ? v : Math.max(highest, v);
      if (v <= 0) return;
      // One logarithmic scale for every row, so that rows compare: 0.1% fills a tenth, 1% a third.
      var h = Math.max(1.5, Math.log10(1 + Math.min(v, 100) * 10) / Math.log10(1001) * H);
      loss += "M" + x + " " + (H - h).toFixed(2) + "h" + bar + "v" + h.toFixed(2) + "h-" + bar + "Z";
    });
    var base = document.createElementNS(ns, "rect");
    base.setAttribute("class", "base");
    base.setAttribute("x", String(W - values.length * slot));
    base.setAttribute("y", String(H - 1));
    base.setAttribute("width", String(values.length * slot));
    base.setAttribute("height", "1");
    svg.append(base);
    [["none", none], ["loss", loss]].forEach(function (p) {
      if (!p[1]) return;
      var path = document.createElementNS(ns, "path");
      path.setAttribute("class", p[0]);
      path.setAttribute("d", p[1]);
      svg.append(path);
    });
    var title = document.createElementNS(ns, "title");
    title.textContent = values.length ? "highest loss " + lossText(highest) + " %" : "no data yet";
    svg.append(title);
    svg.dataset.points = String(values.length);
    return svg;
  }

  function fleetRow(s) {
    var r = fleet.rows.get(s.name);
    if (!r) {
      var tr = document.createElement("tr");
      tr.tabIndex = 0;
      tr.dataset.name = s.name;
      var cells = {};
      fleetColumns().forEach(function (c) {
        var td = text("td", null, c.text ? "text" : c.spark ? "trend" : null);
        td.dataset.key = c.key;
        cells[c.key] = td;
        tr.append(td);
      });
      var name = s.name;
      tr.addEventListener("click", function () { choose(name); });
      tr.addEventListener("keydown", function (e) {
        if (e.key === "Enter" || e.key === " ") { e.preventDefault(); choose(name); }
      });
      r = { tr: tr, cells: cells, trend: null };
      fleet.rows.set(s.name, r);
    }
    r.summary = s;
    fleetColumns().forEach(function (c) {
      var td = r.cells[c.key], v = s[c.key];
      if (c.spark) {
        var key = JSON.stringify(v);
        if (key !== r.trend) { td.replaceChildren(sparkline(v)); r.trend = key; }
        return;
      }
      var shown = c.show ? c.show(v) : v == null || v === "" ? "–" : String(v);
      // The text node changed in place: a thousand rows polled every second make no new nodes.
      if (!td.firstChild) td.textContent = shown;
      else if (td.firstChild.nodeValue !== shown) td.firstChild.nodeValue = shown;
      if (!c.text) {
        var value = v == null ? "" : String(v);
        if (td.dataset.value !== value) td.dataset.value = value;
        if (c.loss) td.classList.toggle("bad", v != null && v > 0);
      }
    });
    if (r.cells.state && r.cells.state.dataset.state !== s.state) r.cells.state.dataset.state = s.state;
    var title = s.host ? s.name + " · " + s.host + (s.address && s.address !== s.host ? " (" + s.address + ")" : "") : s.name;
    if (r.tr.title !== title) r.tr.title = title;
    var selected = s.name === fleet.selected ? "true" : "false";
    if (r.tr.getAttribute("aria-selected") !== selected) r.tr.setAttribute("aria-selected", selected);
  }

  function showFleetRows() {
    var list = [];
    fleet.rows.forEach(function (r) { list.push(r.summary); });
    list.sort(fleetOrder);
    // Moved only when the order changed: a table laid out again costs more than all the rest.
    var body = $("fleet-rows"), shown = body.children, same = shown.length === list.length;
    for (var i = 0; same && i < list.length; i++) same = shown[i] === fleet.rows.get(list[i].name).tr;
    if (!same) body.replaceChildren.apply(body, list.map(function (s) { return fleet.rows.get(s.name).tr; }));
    fleetColumns().forEach(function (c, i) {
      var th = $("fleet-head").children[i];
      if (c.key === fleet.sort.key) th.setAttribute("aria-sort", fleet.sort.dir < 0 ? "descending" : "ascending");
      else th.removeAttribute("aria-sort");
    });
  }

  // Every target's summary: rows kept for the names still there, new rows for new names.
  function showFleet(summaries) {
    var seen = new Set();
    summaries.forEach(function (s) { seen.add(s.name); fleetRow(s); });
    fleet.rows.forEach(function (r, name) { if (!seen.has(name)) fleet.rows.delete(name); });
    showFleetRows();
    $("fleet-section").hidden = false;
    document.body.dataset.targets = String(summaries.length);
  }

  function choose(name) {
    fleet.selected = name;
    fleet.rows.forEach(function (r, n) { r.tr.setAttribute("aria-selected", n === name ? "true" : "false"); });
    $("target-section").hidden = false;
    if (live) pollTarget(null); else showReportTarget(name);
  }

  // ---- the chosen target's charts

  // One point alone (a target's first interval or minute) gets a minute either side, not years.
  function xRange(u, min, max) { return min === max ? [min - 60, max + 60] : [min, max]; }
  // Ticks no closer than `finest` seconds: intervals are whole seconds apart, minutes a minute.
  function timeAxis(o, finest) {
    var steps = REPORT_TICK_STEPS.filter(function (s) { return s >= (finest || 1); });
    o.scales.x.range = xRange;
    o.axes[0] = { space: 70, incrs: steps };
    if (live) return o;
    o.tzDate = function (ts) { return uPlot.tzDate(new Date(ts * 1000), "Etc/UTC"); };
    o.axes[0].values = utcTicks;
    o.series[0] = { label: "UTC", value: function (u, v) { return v == null ? "–" : utcText(v); } };
    return o;
  }
  function rttLine(label, stroke, w) {
    return { label: label, stroke: stroke, width: w, points: { show: false }, value: function (u, v) { return msText(v); } };
  }
  function rttChartOpts(width, withMin) {
    var series = [{}, rttLine("max", "#b8bdc9", 1), rttLine("p99", "#8fb3e8", 1), rttLine("p90", "#5b8fd9", 1),
                  rttLine("p50", "#0b3d91", 2)];
    var bands = [{ series: [2, 3], fill: "rgba(91,143,217,0.22)" }, { series: [3, 4], fill: "rgba(11,61,145,0.30)" }];
    if (withMin) {
      series.push(rttLine("min", "#b8bdc9", 1));
      bands.unshift({ series: [1, 5], fill: "rgba(150,158,175,0.18)" });
    }
    return timeAxis({
      width: width, height: 260, cursor: { sync: { key: "skerrow-target" } },
      scales: { x: { time: true }, y: { distr: 3, log: 10 } },
      axes: [{}, { size: 70, values: function (u, vals) { return vals.map(tickText); } }], series: series, bands: bands
    });
  }
  function barChartOpts(width, bars, sync, finest) {
    var paths = uPlot.paths.bars({ size: [0.7, 60] });
    return timeAxis({
      width: width, height: 140, cursor: { sync: { key: sync } }, axes: [{}, { size: 70 }],
      // Bars stand on zero, whatever their lowest.
      scales: { x: { time: true }, y: { range: function (u, min, max) { return [0, max > 0 ? max * 1.1 : 1]; } } },
      series: [{}].concat(bars.map(function (b) {
        return { label: b[0], stroke: b[1], fill: b[2], paths: paths, points: { show: false } };
      }))
    }, finest);
  }
  function minuteLine(series) {
    series.points = { show: function (u) { return u.data[0].length < 10; } };
    return series;
  }
  function hourChartOpts(width) {
    return timeAxis({
      width: width, height: 200, cursor: { sync: { key: "skerrow-hour" } },
      scales: { x: { time: true }, y: { distr: 3, log: 10 } },
      axes: [{}, { size: 70, values: function (u, vals) { return vals.map(tickText); } }],
      // Points where they are few (the first minutes of a run), lines once they are many.
      series: [{}, minuteLine(rttLine("p99", "#5b8fd9", 1.5)), minuteLine(rttLine("p50", "#0b3d91", 2))]
    }, 60);
  }

  // Jitter (RFC 3550) and the absolute IPDV (RFC 5481) per interval, on the round trip's log scale.
  function pathChartOpts(width, sync, height) {
    return {
      width: width, height: height, cursor: { sync: sync },
      scales: { x: { time: true }, y: { distr: 3, log: 10 } },
      axes: [{}, { size: 70, values: function (u, vals) { return vals.map(tickText); } }],
      series: [{}, rttLine("jitter", "#0b3d91", 2), rttLine("IPDV p50", "#12b76a", 1), rttLine("IPDV p99", "#f79009", 1)]
    };
  }

  var LOST = ["lost", "#d92d20", "rgba(217,45,32,0.75)"];
  var REMARKED = ["re-marked", "#0e9384", "rgba(14,147,132,0.75)"];

  // `charts`: [element id, options maker, data] for each chart; made again when the target changes.
  function drawTarget(name, charts) {
    var width = chartWidth();
    if (fleet.chartsFor !== name || !fleet.charts || fleet.charts.length !== charts.length) {
      if (fleet.charts) fleet.charts.forEach(function (u) { u.destroy(); });
      fleet.charts = charts.map(function (c) { return new uPlot(c[1](width), c[2], $(c[0])); });
      fleet.chartsFor = name;
    } else {
      fleet.charts.forEach(function (u, i) { u.setData(charts[i][2]); });
    }
    charts.forEach(function (c) { $(c[0]).dataset.points = String(c[2][0].length); });
  }

  window.addEventListener("resize", function () {
    if (fleet.charts) fleet.charts.forEach(function (u) { u.setSize({ width: chartWidth(), height: u.height }); });
  });

  function column(rows, i, f) { return rows.map(function (r) { return f ? f(r[i]) : r[i]; }); }

  function showLiveTarget(t) {
    $("target-title").textContent = t.name;
    showFactsIn($("target-facts"), [["host", t.host], ["address", t.address || "–"], ["state", t.state],
                                    ["interval", t.interval_s + " s"]]);
    var k = {};
    t.intervals.keys.forEach(function (key, i) { k[key] = i; });
    var rows = t.intervals.rows, x = column(rows, k.t, function (v) { return v / 1000; });
    var m = {};
    t.minutes.keys.forEach(function (key, i) { m[key] = i; });
    var minutes = t.minutes.rows, mx = column(minutes, m.t, function (v) { return v / 1000; });
    $("target-rtt-title").textContent = "Round-trip time per interval (p50 line; p50–p90 and p90–p99 bands; " +
                                        "highest as the top line; log scale)";
    $("target-bars-title").textContent = "Lost, duplicated, reordered and re-marked packets per interval";
    $("target-hour").hidden = false;
    $("target-final-section").hidden = true;
    $("target-path").hidden = false;
    var remarked = 0;
    rows.forEach(function (r) { remarked += r[k.remarked] || 0; });
    $("target-facts").append(factItem("re-marked, last " + rows.length + " intervals", countText(remarked)));
    drawTarget(t.name, [
      ["chart-target-rtt", function (w) { return rttChartOpts(w, false); },
       [x, column(rows, k.max_ns, rtt), column(rows, k.p99_ns, rtt), column(rows, k.p90_ns, rtt), column(rows, k.p50_ns, rtt)]],
      ["chart-target-path", function (w) { return timeAxis(pathChartOpts(w, { key: "skerrow-target" }, 200)); },
       [x, column(rows, k.jitter_ns, rtt), column(rows, k.ipdv_p50_ns, rtt), column(rows, k.ipdv_p99_ns, rtt)]],
      ["chart-target-bars", function (w) {
        return barChartOpts(w, [LOST, ["duplicated", "#7a5af8", "rgba(122,90,248,0.75)"],
                                ["reordered", "#f79009", "rgba(247,144,9,0.75)"], REMARKED], "skerrow-target");
      }, [x, column(rows, k.lost), column(rows, k.duplicated), column(rows, k.reordered), column(rows, k.remarked)]],
      ["chart-target-hour", hourChartOpts, [mx, column(minutes, m.p99_ns, rtt), column(minutes, m.p50_ns, rtt)]],
      ["chart-target-hour-loss", function (w) { return barChartOpts(w, [["loss %", LOST[1], LOST[2]]], "skerrow-hour", 60); },
       [mx, minutes.map(function (r) { return lossOf(r[m.received], r[m.lost]); })]]
    ]);
  }

  function factItem(name, value) {
    var div = document.createElement("div");
    div.append(text("dt", name), text("dd", value));
    return div;
  }
  function showFactsIn(dl, facts) {
    dl.replaceChildren();
    facts.forEach(function (f) {
      if (f[1] == null || f[1] === "") return;
      dl.append(factItem(f[0], f[1]));
    });
  }

  // ---- live

  function get(url, done) {
    var request = new XMLHttpRequest();
    request.open("GET", url);
    request.timeout = 5000;
    request.onload = function () {
      var body = null;
      if (request.status === 200) {
        try { body = JSON.parse(request.responseText); } catch (e) { body = null; }
      }
      done(body, request.status);
    };
    request.onerror = request.ontimeout = function () { done(null, 0); };
    request.send();
  }

  function liveSummary(t) {
    var last = t.last || {}, hour = t.hour || {};
    return { name: t.name, host: t.host, address: t.address, state: t.state,
             last_loss: t.last ? last.loss : null, last_p50: last.p50_ns, last_p99: last.p99_ns,
             last_jitter: last.jitter_ns,
             span_loss: hour.loss, span_p50: hour.p50_ns, span_p99: hour.p99_ns, trend: t.trend || [] };
  }

  function scheduleFleet() {
    var seconds = fleet.run ? fleet.run.interval_s : 1;
    setTimeout(pollFleet, Math.max(1, seconds) * 1000);
  }

  function pollFleet() {
    get("/api/fleet", function (body) {
      if (!body || !Array.isArray(body.targets)) { fleetFailed(); return; }
      fleet.failures = 0;
      fleet.run = body.run;
      st.role = "client";
      $("role").textContent = "client";
      showTag(body.run.tag);
      document.title = "skerrow fleet" + (body.run.tag ? " [" + body.run.tag + "]" : "");
      showFacts([["targets", countText(body.targets.length)], ["interval", body.run.interval_s + " s"],
                 ["latest interval", body.run.now_ms ? clock(new Date(body.run.now_ms)) : "–"]]);
      showFleet(body.targets.map(liveSummary));
      $("fleet-note").textContent = "worst first by default (highest loss, then highest p99); a click on a column sorts by " +
                                    "it, a click on a row shows that target";
      setState("live", "live · " + body.targets.length + " targets · updated " + clock(new Date()));
      if (fleet.selected) pollTarget(scheduleFleet); else scheduleFleet();
    });
  }

  function pollTarget(then) {
    var name = fleet.selected;
    get("/api/target?name=" + encodeURIComponent(name), function (body, status) {
      if (name === fleet.selected) {
        if (body) {
          showLiveTarget(body);
        } else if (status === 404) {
          $("target-title").textContent = name + " is no longer watched";
        }
      }
      if (then) then();
    });
  }

  function fleetFailed() {
    fleet.failures++;
    if (fleet.failures >= 2) {
      setState("ended", "ended · the run stopped answering at " + clock(new Date()) + " · showing its last data");
    } else {
      setState("waiting", "no answer · retrying");
    }
    scheduleFleet();
  }

  // ---- report

  function reportSummary(t, k) {
    var rows = t.rows, last = t.last, received = 0, lost = 0, p50s = [];
    rows.forEach(function (r) {
      received += r[k.interval_received];
      lost += r[k.interval_lost];
      if (r[k.rtt_p50_ns] > 0) p50s.push(r[k.rtt_p50_ns]);
    });
    p50s.sort(function (a, b) { return a - b; });
    // At most 60 bars: points taken together in groups.
    var per = Math.max(1, Math.ceil(rows.length / 60)), trend = [];
    for (var i = 0; i < rows.length; i += per) {
      var gr = 0, gl = 0;
      rows.slice(i, i + per).forEach(function (r) { gr += r[k.interval_received]; gl += r[k.interval_lost]; });
      trend.push(lossOf(gr, gl));
    }
    return { name: t.name, last_loss: last ? lossOf(last[k.interval_received], last[k.interval_lost]) : null,
             last_p50: last ? last[k.rtt_p50_ns] : null, last_p99: last ? last[k.rtt_p99_ns] : null,
             last_jitter: last && fleet.path ? last[k.jitter_ns] : null,
             span_loss: lossOf(received, lost), span_p50: p50s.length ? p50s[p50s.length >> 1] : null,
             span_p99: t.p99_max || null, trend: trend };
  }

  function fleetReport(data) {
    var k = {};
    data.keys.forEach(function (key, i) { k[key] = i; });
    fleet.data = data;
    fleet.keys = k;
    st.role = "client";
    $("role").textContent = "client";
    showTag(data.tag);
    document.title = "skerrow fleet" + (data.tag ? " [" + data.tag + "]" : "");
    var thinned = data.targets.some(function (t) { return t.per_point > 1; });
    showFacts([["recording", data.source], ["targets", countText(data.targets.length)],
               ["snapshots", countText(data.snapshots)],
               ["drawn as", thinned ? "up to " + countText(data.max_points) + " points per target, each of up to " +
                                      countText(data.per_point_max) + " snapshots (lowest and highest round trip " +
                                      "kept, percentiles averaged by echoes, losses and errors summed)" : null],
               ["left out", data.targets_left_out ? countText(data.targets_left_out) + " snapshots of targets beyond the first " +
                                                    countText(data.max_targets) : null],
               ["from", data.first ? utcText(data.first / 1000) : null], ["to", data.last ? utcText(data.last / 1000) : null]]);
    showFleet(data.targets.map(function (t) { return reportSummary(t, k); }));
    $("fleet-note").textContent = "worst first by default (highest loss of the last snapshot that decided packets, then " +
                                  "highest p99); a click on a column sorts by it, a click on a row shows that target";
    setState("report", "report · " + data.targets.length + " targets · " + countText(data.snapshots) + " snapshots");
    $("footer").textContent = "Written by skerrow --report" + (data.skipped ? " · " + data.skipped + " lines skipped" : "");
  }

  function showReportTarget(name) {
    var data = fleet.data, k = fleet.keys, t = null;
    data.targets.forEach(function (c) { if (c.name === name) t = c; });
    if (!t) return;
    $("target-title").textContent = t.name;
    showFactsIn($("target-facts"), [["snapshots", countText(t.snapshots)],
                                    ["drawn as", t.per_point > 1 ? countText(t.rows.length) + " points of up to " +
                                                 countText(t.per_point) + " snapshots each" : null],
                                    ["from", t.snapshots ? utcText(t.first / 1000) : null],
                                    ["to", t.rows.length ? utcText(t.rows[t.rows.length - 1][k.t] / 1000) : null]]);
    var rows = t.rows, x = column(rows, k.t, function (v) { return v / 1000; });
    $("target-rtt-title").textContent = "Round-trip time (p50 line; p50–p90, p90–p99 and min–max bands; log scale)";
    $("target-bars-title").textContent = "Lost packets and errors " + (t.per_point > 1 ? "summed over the snapshots of each point"
                                                                                       : "per snapshot");
    $("target-hour").hidden = true;
    $("target-path").hidden = !fleet.path;
    var charts = [
      ["chart-target-rtt", function (w) { return rttChartOpts(w, true); },
       [x, column(rows, k.rtt_max_ns, rtt), column(rows, k.rtt_p99_ns, rtt), column(rows, k.rtt_p90_ns, rtt),
        column(rows, k.rtt_p50_ns, rtt), column(rows, k.rtt_min_ns, rtt)]],
      ["chart-target-bars", function (w) {
        return barChartOpts(w, [LOST, ["errors", "#f79009", "rgba(247,144,9,0.75)"]], "skerrow-target");
      }, [x, column(rows, k.interval_lost), column(rows, k.interval_errors)]]
    ];
    if (fleet.path) {
      charts.push(["chart-target-path", function (w) { return timeAxis(pathChartOpts(w, { key: "skerrow-target" }, 200)); },
                   [x, column(rows, k.jitter_ns, rtt), column(rows, k.ipdv_p50_ns, rtt), column(rows, k.ipdv_p99_ns, rtt)]]);
    }
    drawTarget(t.name, charts);
    var section = $("target-final-section");
    section.hidden = !t.final;
    if (t.final) {
      var f = t.final, rows2 = CLIENT_TOTALS.concat(RTT_ROWS).concat([["uptime_ms", "uptime", uptimeText]]);
      fillValues($("target-final"), rows2.filter(function (r) { return r[0] === "loss" || r[0] in f; }), f);
    }
  }

  function startFleet() {
    $("single-charts").hidden = true;
    $("totals-section").hidden = true;
    if (!live) fleet.path = Array.isArray(boot.keys) && boot.keys.indexOf("jitter_ns") >= 0;
    fleetHead();
    if (live) {
      $("footer").textContent = "Live from this run's metrics endpoint (Prometheus metrics at /metrics)";
      pollFleet();
    } else {
      fleetReport(boot);
    }
  }

  if (boot.fleet) {
    startFleet();
  } else if (live) {
    $("footer").textContent = "Live from this run's metrics endpoint (Prometheus metrics at /metrics)";
    poll();
  } else {
    report(boot);
  }
})();
