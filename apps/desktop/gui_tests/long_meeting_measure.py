#!/usr/bin/env python3
"""Measures a long meeting end to end, through the application's real windows: a session
on the fake audio backend against the development server with its lines sped up
(--line-spacing-ms) runs to QX_LONG_ROWS lines (default 5,000, a two- to three-hour
meeting's worth) on the live view, then stops; the meeting's page is then read and
jumped through. Prints:

- the live view's frame gaps (from requestAnimationFrame in the page) over the last
  thousand lines before the end: p99 and max, ms;
- the private dirty memory of the web process and of qx-desktop at 1,000 lines and at
  the end, MiB;
- how many of the old objects the page dropped (one every 2 s, each kept for 6 s) its
  script engine collected: none means no full collection ran in the session;
- the stop's time: the engine's, from "stopping" to "idle" as the page hears it, ms,
  and from the end button to the ended page, s;
- one transcript page's time (list_meeting_segments of 100 lines) at the start, the
  middle and the end of the meeting, ms: through the page's bridge, and the page's
  query alone on the database file;
- the jumps (?at=) to the first, a middle and the last line: landed or not, and when.

    long_meeting_measure.py <qx-desktop> <qx-devserver> <follow-sign-in>    (run under run-gui.sh)

QX_LONG_MINUTES=<m> runs the session for m minutes of wall-clock time instead of to a
number of lines, at a real meeting's pace unless QX_LONG_SPACING_MS says otherwise (6000 ms
of audio between two lines, a line about every 3 s on each side): it then prints, for each
minute, the least private dirty memory of both processes over that minute and how many of
the page's old objects had been collected by its end, each process's largest distance from
its figure at minute 2 over the later minutes, and the frame gaps from minute 2 to the end.

Environment: QX_LONG_ROWS (default 5000), QX_LONG_SPACING_MS (default 60; 6000 with
QX_LONG_MINUTES) the audio between two lines, QX_LONG_ROUTE (default /live) the page shown
while the session runs (/ for Home, to compare); QX_LONG_MAPS=1 also prints, for each
process, the mappings whose private dirty memory grew most from 1,000 lines (minute 2 with
QX_LONG_MINUTES) to the end (which allocator's memory it is); QX_LONG_APP_ENV
("NAME=value NAME=value") adds variables to the application's environment (an allocator's
or the script engine's settings, to compare); QX_LONG_OUTPUT=<file> writes the driver's and
the application's output there at the end; QX_LONG_SAMPLES=<file> writes every
memory sample (lines stored, seconds, qx-desktop MiB, web process MiB) there as CSV;
QX_LONG_GAPS=0 leaves the frame-gap recorder out (it asks the page for every frame: what
that costs the web process is then out of the figures, and no frame gaps are printed).
QX_LONG_HEAP_AT=<lines> takes the main page's script heap by class (an inspector heap
snapshot, which collects first) once that many lines are stored and again at the end, and
prints the classes whose live bytes grew most: whether what the web process gains is the
page's own objects. The engine keeps each snapshot and makes it in a full collection that
holds the page: a run with it tells where the memory is, not the memory or frame figures.

QX_LONG_TIMELINE=1 also records the main window's page in WebKit's Web Inspector
Timeline (instruments Timeline and ScriptProfiler, and the garbage collections) over the
same stretch as the frame gaps, through the remote inspector (inspector.py; the
application then serves it on a free port on 127.0.0.1). It prints, for every frame gap
over QX_LONG_GAP_MS (default 50), the records that overlap it (type, duration and what
they were about: the script's function and place, the event, the timer), the profiler's
samples in it by function (and the text of the application's scripts they ran under),
the collections with their kind and duration, and how much of the gap all that covers
(the rest: the page's main thread did nothing the Timeline records); then the
totals by record type (their own time, without their children's) over the stretch, the
functions most sampled and the collections. The recording's overhead lengthens the
frames a little: compare its frame gaps with a run without it. The page's bundle is
minified: a function is named by its place in the bundle (file:line:column). The UI's
build writes no source maps (apps/desktop/ui/vite.config.ts); a build beside it with
them (`npx vite build --sourcemap hidden --outDir <dir>` in apps/desktop/ui gives the
same bundle, same file names, with its .map files) named by QX_LONG_SOURCE_MAPS=<dir>
adds each sampled place's source file, line and column. QX_LONG_TIMELINE_JSON=<file>
writes the whole recording there as well (records, samples, collections, the long
frames and the page's time of the recording's time stamp). With QX_LONG_TIMELINE the
application is started by the probe, not by the driver: its output goes to this
measurement's own output, and QX_LONG_OUTPUT holds the driver's alone.
"""
import dataclasses
import json
import os
import sqlite3
import sys
import tempfile
import time

from app_gui import RoadRun, data_dir, descendants, dirty_kib, invoke, jump_result, process_name, processes_of
import inspector  # after app_gui, which puts the kit's WebDriver helpers on the path

# A frame-gap recorder in the page: the time between two animation frames, kept from
# `window.__qxGaps.reset()` on; `long` holds the frames (their start and end, on the
# page's clock) of the gaps over arguments[0] ms, and `mark` the page's time when the
# recording began, which a Timeline recording sees as the time stamp "qx-gaps".
GAPS = """
if (!window.__qxGaps) {
  const gaps = { list: [], long: [], last: null, over: Infinity,
                 reset() { this.list = []; this.long = []; this.last = null; } };
  const tick = (t) => {
    if (gaps.last !== null) {
      gaps.list.push(t - gaps.last);
      if (t - gaps.last > gaps.over) gaps.long.push([gaps.last, t]);
    }
    gaps.last = t;
    requestAnimationFrame(tick);
  };
  if (arguments[1]) requestAnimationFrame(tick);
  window.__qxGaps = gaps;
  // Whether the page's old objects are collected: one every 2 s is kept for 6 s (long
  // enough to be old) and then dropped; only a full collection frees it.
  const old = { made: 0, dropped: 0, freed: 0, held: [] };
  const registry = new FinalizationRegistry(() => { old.freed += 1; });
  setInterval(() => {
    const o = { pad: new Array(64).fill(old.made) };
    registry.register(o, 0);
    old.held.push(o);
    old.made += 1;
    if (old.held.length > 3) { old.held.shift(); old.dropped += 1; }
  }, 2000);
  window.__qxOld = old;
}
window.__qxGaps.reset();
window.__qxGaps.over = arguments[0];
console.timeStamp("qx-gaps");
window.__qxGaps.mark = performance.now();
"""


def dirty_by_process(app, home):
    """Private dirty memory, MiB: qx-desktop's and the web process's (the largest one)."""
    own_pid, w_pid = web_pid(app, home)
    return dirty_kib(own_pid) / 1024, (dirty_kib(w_pid) if w_pid else 0) / 1024


# Notes when the session turns "stopping" and "idle", as the page hears it.
STOP_WATCH = """
const done = arguments[0];
window.__qxStop = { stopping: null, idle: null };
window.__qxIpc.listen("session:state", (state) => {
  const now = performance.now();
  if (state.status === "stopping" && window.__qxStop.stopping === null) window.__qxStop.stopping = now;
  if (state.status === "idle" && window.__qxStop.stopping !== null && window.__qxStop.idle === null) window.__qxStop.idle = now;
}).then(() => done(true));
"""


def heap_by_class(ins):
    """The main page's live script heap (a heap snapshot, which collects first): {class
    name: (objects, bytes)}."""
    snap = json.loads(ins.command("Heap.snapshot", timeout=120)["snapshotData"])
    names = snap["nodeClassNames"]
    nodes = snap["nodes"]
    width = 4  # id, size, class name index, flags
    out = {}
    for i in range(0, len(nodes), width):
        name = names[nodes[i + 2]]
        count, size = out.get(name, (0, 0))
        out[name] = (count + 1, size + nodes[i + 1])
    return out


def print_heap_growth(first, last):
    """The classes whose live bytes grew most between two heap_by_class() figures."""
    (n0, a), (n1, b) = first, last
    total = lambda h: (sum(c for c, _ in h.values()), sum(s for _, s in h.values()))
    (c0, s0), (c1, s1) = total(a), total(b)
    print(f"--- the main page's live script heap at {n0} and {n1} lines: {c0} objects {s0 / 1024:.0f} KiB -> "
          f"{c1} objects {s1 / 1024:.0f} KiB ({(s1 - s0) / max(1, n1 - n0):.0f} bytes a line) ---")
    grown = sorted(set(a) | set(b), key=lambda k: -(b.get(k, (0, 0))[1] - a.get(k, (0, 0))[1]))
    for name in grown[:25]:
        (ca, sa), (cb, sb) = a.get(name, (0, 0)), b.get(name, (0, 0))
        print(f"  {name}: {ca} -> {cb} objects, {sa / 1024:.0f} -> {sb / 1024:.0f} KiB ({sb - sa:+d} bytes)")


def mappings(pid):
    """Private dirty KiB per mapping of `pid`: {(start, name): (kib, size_kib, perms)}."""
    out = {}
    key = None
    try:
        with open(f"/proc/{pid}/smaps", encoding="utf-8", errors="replace") as f:
            for line in f:
                head = line.split()
                if head and "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                    start, end = (int(x, 16) for x in head[0].split("-"))
                    key = (start, head[5] if len(head) > 5 else "[anon]")
                    out[key] = [0, (end - start) // 1024, head[1]]
                elif key is not None and line.startswith("Private_Dirty:"):
                    out[key][0] = int(head[1])
    except OSError:
        pass
    return out


def print_mapping_growth(name, before, after, top=8):
    grown = sorted(((after[k][0] - before.get(k, [0])[0], k) for k in after), reverse=True)
    gone = sum(v[0] for k, v in before.items() if k not in after)
    print(f"{name}: mappings that grew most (private dirty KiB; {gone} KiB in mappings gone since):")
    for delta, (start, label) in grown[:top]:
        kib, size, perms = after[(start, label)]
        print(f"  {delta:+8d} KiB  now {kib:8d} of {size:9d} KiB  {perms}  {start:#x}  {label}")


def web_pid(app, home):
    """qx-desktop's pid and its largest web process's (None when it has none)."""
    pids, children = processes_of(app, home)
    tree = [pids[0]] + descendants(pids[0], children)
    webs = [p for p in tree if process_name(p).startswith("WebKitWebProces")]
    return pids[0], max(webs, key=dirty_kib, default=None)


def covered_ms(spans, a, b):
    """How much of [a, b] (seconds) the spans [(start, end)] cover, ms."""
    total, reached = 0.0, a
    for start, end in sorted(spans):
        start, end = max(start, reached), min(end, b)
        if end > start:
            total += end - start
            reached = end
    return total * 1000


def print_timeline(timeline, long_frames, mark_ms, over_ms, maps=None, source_of=None):
    """The long frames and what the Timeline recorded in them, then the totals over the
    recording (see the module's docstring); `maps` (inspector.SourceMaps) names the
    sampled functions' places in the sources, `source_of(script id)` gives the text of a
    script the application ran in the page."""
    flat = list(inspector.flatten(timeline.records))
    stamp = next((r for _, r in flat if r["type"] == "TimeStamp" and (r.get("data") or {}).get("message") == "qx-gaps"),
                 None)
    if stamp is None:
        print("timeline: no time stamp from the page; the frames cannot be placed on the recording's clock")
        return
    # Seconds on the recording's clock of a time in ms on the page's clock.
    def clock(page_ms):
        return stamp["startTime"] + (page_ms - mark_ms) / 1000

    print(f"--- timeline: {len(long_frames)} frame gaps over {over_ms} ms ---")
    for start, end in long_frames:
        a, b = clock(start), clock(end)
        print(f"frame gap {end - start:.1f} ms at {(a - stamp['startTime']):.2f} s:")
        overlapping = [(depth, r) for depth, r in flat
                       if r["startTime"] < b and r.get("endTime", r["startTime"]) > a and inspector.duration_ms(r) >= 1]
        for depth, r in overlapping[:40]:
            print(f"  {'  ' * depth}{r['type']} {inspector.duration_ms(r):.1f} ms (own {inspector.self_ms(r):.1f})"
                  f" {inspector.describe(r)}")
        if len(overlapping) > 40:
            print(f"  ... {len(overlapping) - 40} more records")
        collections = [c for c in timeline.collections if c["startTime"] < b and c["endTime"] > a]
        for c in collections:
            print(f"  GC {c['type']} {(c['endTime'] - c['startTime']) * 1000:.1f} ms")
        spans = [(r["startTime"], r["endTime"]) for depth, r in flat if depth == 0 and r.get("endTime") is not None]
        spans += [(c["startTime"], c["endTime"]) for c in collections]
        print(f"  recorded work covers {covered_ms(spans, a, b):.0f} ms of the {end - start:.0f} ms")
        sampled, scripts = {}, {}
        for sample in timeline.samples:
            if a <= sample["timestamp"] <= b:
                key = inspector.sample_key(sample, maps)
                sampled[key] = sampled.get(key, 0) + 1
                outer = (sample.get("stackFrames") or [{}])[-1]
                if outer.get("sourceID") and not outer.get("url"):
                    scripts[outer["sourceID"]] = scripts.get(outer["sourceID"], 0) + 1
        if sampled:
            print(f"  script samples ({sum(sampled.values())}): " + "; ".join(
                f"{n} {key}" for key, n in sorted(sampled.items(), key=lambda kv: -kv[1])[:8]))
        # The scripts the application ran that the samples were under, by their text.
        texts = {}
        for script, n in scripts.items():
            text = (source_of(script) if source_of else None) or f"script {script}"
            text = " ".join(text.split())[:110]
            texts[text] = texts.get(text, 0) + n
        for text, n in sorted(texts.items(), key=lambda kv: -kv[1])[:4]:
            print(f"  under the application's script ({n} samples): {text}")

    span = ((max((r.get("endTime", r["startTime"]) for _, r in flat), default=0)
             - min((r["startTime"] for _, r in flat), default=0)) * 1000)
    print(f"--- timeline totals over {span / 1000:.1f} s: own time by record type ---")
    by_type = {}
    for _, r in flat:
        total, count = by_type.get(r["type"], (0.0, 0))
        by_type[r["type"]] = (total + inspector.self_ms(r), count + 1)
    for kind, (total, count) in sorted(by_type.items(), key=lambda kv: -kv[1][0]):
        print(f"  {kind}: {total:.0f} ms in {count} records")
    sampled = {}
    for sample in timeline.samples:
        key = inspector.sample_key(sample, maps)
        sampled[key] = sampled.get(key, 0) + 1
    print(f"script samples: {len(timeline.samples)}; most sampled:")
    for key, n in sorted(sampled.items(), key=lambda kv: -kv[1])[:12]:
        print(f"  {n} {key}")
    kinds = {}
    for c in timeline.collections:
        took = (c["endTime"] - c["startTime"]) * 1000
        count, total, longest = kinds.get(c["type"], (0, 0.0, 0.0))
        kinds[c["type"]] = (count + 1, total + took, max(longest, took))
    print("collections: " + ("; ".join(f"{kind} {n}, {total:.0f} ms in all, longest {longest:.1f} ms"
                                       for kind, (n, total, longest) in kinds.items()) or "none recorded"))


def print_minutes(samples, minute_olds, minutes):
    """By minute of the session: the least private dirty memory of each process over the
    minute, with the page's old objects collected by its end; then each process's largest
    distance from its figure at minute 2 over the later minutes. The sample taken as the
    session's time ran out starts no minute of its own (one sample is no least)."""
    by_minute = {}
    for lines, own, web, seconds in samples:
        if seconds >= minutes * 60:
            continue
        low = by_minute.setdefault(int(seconds // 60) + 1, [lines, own, web])
        low[0], low[1], low[2] = max(low[0], lines), min(low[1], own), min(low[2], web)
    olds = {minute: (dropped, freed) for minute, dropped, freed in minute_olds}
    print("minute  lines  qx-desktop  web process  (least private dirty over the minute, MiB; old objects collected)")
    for minute in sorted(by_minute):
        lines, own, web = by_minute[minute]
        dropped, freed = olds.get(minute, (None, None))
        print(f"{minute:6d} {lines:6d} {own:11.1f} {web:12.1f}" + (f"  {freed} of {dropped}" if dropped is not None else ""))
    if 2 not in by_minute:
        print("no figure at minute 2 to compare with")
        return
    later = [m for m in by_minute if m > 2]
    for index, name in ((1, "qx-desktop"), (2, "web process")):
        base = by_minute[2][index]
        if not later:
            print(f"{name}: {base:.1f} MiB at minute 2, no later minute")
            continue
        worst = max(later, key=lambda m: abs(by_minute[m][index] - base))
        print(f"{name}: {base:.1f} MiB at minute 2; furthest {by_minute[worst][index] - base:+.1f} MiB at minute {worst}, "
              f"{by_minute[max(later)][index] - base:+.1f} MiB at minute {max(later)}")


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    app, devserver, follower = (os.path.abspath(a) for a in sys.argv[1:4])
    minutes = float(os.environ.get("QX_LONG_MINUTES", "0"))
    rows = int(os.environ.get("QX_LONG_ROWS", "5000")) if minutes <= 0 else 0
    spacing = int(os.environ.get("QX_LONG_SPACING_MS", "60" if minutes <= 0 else "6000"))
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as home:
        extra = dict(item.split("=", 1) for item in os.environ.get("QX_LONG_APP_ENV", "").split())
        show_maps = os.environ.get("QX_LONG_MAPS") == "1"
        run = RoadRun(app, devserver, follower, home, "--quiet", "--line-spacing-ms", str(spacing), **extra)
        timeline = os.environ.get("QX_LONG_TIMELINE") == "1"
        heap_at = int(os.environ.get("QX_LONG_HEAP_AT", "0"))
        over_ms = float(os.environ.get("QX_LONG_GAP_MS", "50"))
        record_gaps = os.environ.get("QX_LONG_GAPS") != "0"
        inspector_port = inspector.free_port() if timeline or heap_at > 0 else None
        inspecting = taping = None
        try:
            road = run.open_onboarded(inspector_port=inspector_port)
            inspecting = run.inspector
            d = run.d
            road.start_session_from_live_view()
            road.wait_present("the session's first line", ".live-row[data-stream=them]", timeout=90)
            route = os.environ.get("QX_LONG_ROUTE", "/live")
            if route != "/live":
                road.go(route)
            # The live meeting and its stored lines, read beside the application.
            db = sqlite3.connect(os.path.join(data_dir(run.env), "qx.db"), timeout=30)
            started = time.monotonic()
            meeting_id = None
            while meeting_id is None and time.monotonic() - started < 60:
                row = db.execute("SELECT id FROM meetings WHERE status = 'live'").fetchone()
                meeting_id = row[0] if row else None
                time.sleep(0.5)
            if meeting_id is None:
                raise RuntimeError("no live meeting in the database")

            def stored():
                return db.execute("SELECT COUNT(*) FROM segments WHERE meeting_id = ?", (meeting_id,)).fetchone()[0]

            at_1000 = None
            # By lines: the gaps over the last thousand. By time: those from minute 2 on.
            gaps_from = max(0, rows - 1000)
            gaps_from_s = min(120.0, minutes * 60 / 2)
            minute_olds = []  # (minute, dropped, collected) at the end of each minute
            # The recorder asks the page for every frame, which costs the web process
            # memory of its own from its start on: it runs from the session's start, so
            # that both memory figures hold it, and keeps the gaps from `gaps_from` on.
            d.script(GAPS, over_ms, record_gaps)
            recording = False
            heap_first = None  # the page's script heap by class at QX_LONG_HEAP_AT lines
            last_print = 0.0
            samples = []  # (lines, qx-desktop MiB, web process MiB, seconds), about one a second
            while True:
                n = stored()
                elapsed = time.monotonic() - started
                samples.append((n, *dirty_by_process(app, home), elapsed))
                # The reference point of the mappings' growth: 1,000 lines, or minute 2.
                if at_1000 is None and (n >= 1000 if minutes <= 0 else elapsed >= 120):
                    at_1000 = dirty_by_process(app, home)
                    if show_maps:
                        own_pid, w_pid = web_pid(app, home)
                        maps_1000 = (mappings(own_pid), mappings(w_pid) if w_pid else {})
                    print(f"at {n} lines: private dirty qx-desktop {at_1000[0]:.1f} MiB, web process {at_1000[1]:.1f} MiB",
                          flush=True)
                if minutes > 0 and elapsed >= 60 * (len(minute_olds) + 1):
                    minute_olds.append((len(minute_olds) + 1,
                                        *d.script("return [window.__qxOld.dropped, window.__qxOld.freed];")))
                if heap_at > 0 and heap_first is None and n >= heap_at:
                    heap_first = (n, heap_by_class(inspecting))
                if not recording and (n >= gaps_from if minutes <= 0 else elapsed >= gaps_from_s):
                    if timeline:
                        taping = inspecting.start_timeline()
                    d.script(GAPS, over_ms, record_gaps)
                    recording = True
                if (n >= rows) if minutes <= 0 else (elapsed >= minutes * 60):
                    break
                if time.monotonic() - last_print > 30:
                    print(f"{n} lines after {elapsed:.0f} s: private dirty qx-desktop {samples[-1][1]:.1f} MiB, "
                          f"web process {samples[-1][2]:.1f} MiB", flush=True)
                    last_print = time.monotonic()
                time.sleep(1)
            heap_end = (n, heap_by_class(inspecting)) if heap_first is not None else None
            gaps = d.script("return window.__qxGaps.list;")
            shown = d.script("return [document.visibilityState, document.hasFocus()];")
            olds = d.script("return [window.__qxOld.dropped, window.__qxOld.freed];")
            pages = []  # every window's page at the end: its route and whether it is shown
            try:
                here = d.s("GET", "/window")
                for handle in d.s("GET", "/window/handles"):
                    d.s("POST", "/window", {"handle": handle})
                    pages.append(d.script("return location.pathname + ' ' + document.visibilityState;"))
                d.s("POST", "/window", {"handle": here})
            except Exception as e:  # noqa: BLE001 - a driver without window switching: the main page only
                pages.append(f"(windows not listed: {e})")
            if taping:
                long_frames, mark_ms = d.script("return [window.__qxGaps.long, window.__qxGaps.mark];")
                recorded = taping.stop()
                if os.environ.get("QX_LONG_TIMELINE_JSON"):
                    with open(os.environ["QX_LONG_TIMELINE_JSON"], "w", encoding="utf-8") as f:
                        json.dump({"recording": dataclasses.asdict(recorded), "long_frames": long_frames,
                                   "mark_ms": mark_ms}, f)
            at_end = dirty_by_process(app, home)
            if show_maps and at_1000 is not None:
                own_pid, w_pid = web_pid(app, home)
                print_mapping_growth("qx-desktop", maps_1000[0], mappings(own_pid))
                if w_pid:
                    print_mapping_growth("web process", maps_1000[1], mappings(w_pid))
            print(f"at {n} lines: private dirty qx-desktop {at_end[0]:.1f} MiB, web process {at_end[1]:.1f} MiB",
                  flush=True)

            if route != "/live":
                road.go("/live")
                road.wait_present("the live view", "[data-control=end]")
            # The stop: the engine's, from "stopping" to "idle" as the page hears it, and
            # the user's, from the end button to the ended page.
            d.async_script(STOP_WATCH)
            began = time.monotonic()
            road.click("[data-control=end]")
            road.wait_present("the ended page", "[data-testid=ended-page]", timeout=120)
            stop_s = time.monotonic() - began
            watched = d.script("return window.__qxStop;")
            engine_stop_ms = (watched["idle"] - watched["stopping"]
                              if watched.get("idle") is not None and watched.get("stopping") is not None else None)
            total = stored()

            # One transcript page at the start, the middle and the end: through the page's
            # bridge (the median of five), and the query alone on the database file.
            page_ms = []
            query_ms = []
            indexed = db.execute("SELECT COUNT(*) FROM sqlite_master WHERE name = 'segments_by_start'").fetchone()[0]
            order = ("CASE WHEN json_valid(data) THEN json_extract(data, '$.startMs') END" if indexed
                     else "json_extract(data, '$.startMs')")
            query = ("SELECT data FROM segments WHERE meeting_id = ?1 AND json_extract(data, '$.stability') = 'final'"
                     f" ORDER BY {order}, seq LIMIT ?2 OFFSET ?3")
            for offset in (0, total // 2, max(0, total - 100)):
                took = [d.async_script(
                    "const [args, done] = arguments; const t0 = performance.now();"
                    "window.__qxIpc.invoke('list_meeting_segments', args).then(() => done(performance.now() - t0),"
                    " (e) => done(-1));",
                    {"request": {"meetingId": meeting_id, "offset": offset, "limit": 100, "search": None,
                                 "speaker": None}}) for _ in range(5)]
                page_ms.append(sorted(took)[2])
                runs = []
                for _ in range(5):
                    t0 = time.perf_counter()
                    db.execute(query, (meeting_id, 100, offset)).fetchall()
                    runs.append((time.perf_counter() - t0) * 1000)
                query_ms.append(sorted(runs)[2])

            # The jumps.
            jumps = []
            for name, offset in (("first", 0), ("middle", total // 2), ("last", total - 1)):
                ok, page = invoke(d, "list_meeting_segments", {"request": {
                    "meetingId": meeting_id, "offset": offset, "limit": 1, "search": None, "speaker": None}})
                start_ms = page["items"][0]["startMs"]
                landed, took = jump_result(road, meeting_id, start_ms)
                jumps.append((name, offset, landed, took))

            print("--- long meeting figures ---")
            print(f"lines: {total} stored (spacing {spacing} ms); the page at the end: {shown[0]}, "
                  + ("focused" if shown[1] else "not focused") + "; every window's page: " + ", ".join(pages))
            print(f"old objects the page dropped: {olds[0]}, collected: {olds[1]}")
            stretch = (f"the last {rows - gaps_from} lines" if minutes <= 0
                       else f"{gaps_from_s / 60:g} minutes to the end")
            print(f"{route} frame gaps from {stretch}: p99 {percentile(gaps, 99):.1f} ms, "
                  f"max {max(gaps, default=float('nan')):.1f} ms ({len(gaps)} frames)")
            if minutes > 0:
                print_minutes(samples, minute_olds, minutes)
            elif at_1000 is not None:
                print(f"private dirty at 1000 lines: qx-desktop {at_1000[0]:.1f} MiB, web process {at_1000[1]:.1f} MiB")
                print(f"private dirty at {rows} lines: qx-desktop {at_end[0]:.1f} MiB, web process {at_end[1]:.1f} MiB "
                      f"(growth {at_end[0] - at_1000[0]:+.1f} and {at_end[1] - at_1000[1]:+.1f} MiB)")
            else:  # a shorter meeting than the reference point
                print(f"private dirty at {rows} lines: qx-desktop {at_end[0]:.1f} MiB, web process {at_end[1]:.1f} MiB "
                      "(no figure at 1000 lines to compare with)")
            if minutes <= 0:
                # A collection in the web process frees memory now and then: the least of the
                # figures over the 250 lines before each point shows what stays.
                def floor(upto):
                    near = [x for x in samples if upto - 250 <= x[0] <= upto]
                    return (min(x[1] for x in near), min(x[2] for x in near)) if near else (float("nan"),) * 2
                low_1000, low_end = floor(1000), floor(rows)
                print(f"least private dirty over the 250 lines before 1000 and before {rows}: qx-desktop "
                      f"{low_1000[0]:.1f} and {low_end[0]:.1f} MiB, web process {low_1000[1]:.1f} and {low_end[1]:.1f} MiB "
                      f"(growth {low_end[0] - low_1000[0]:+.1f} and {low_end[1] - low_1000[1]:+.1f} MiB)")
            print("stop: " + (f"{engine_stop_ms:.0f} ms from stopping to idle, " if engine_stop_ms is not None else "")
                  + f"{stop_s:.2f} s from the end button to the ended page")
            print("transcript page of 100 lines at the start, middle, end (median of 5): "
                  + ", ".join(f"{ms:.1f} ms" for ms in page_ms) + " through the bridge; "
                  + ", ".join(f"{ms:.1f} ms" for ms in query_ms) + " the query alone"
                  + (" (through the read index)" if indexed else " (no read index)"))
            for name, offset, landed, took in jumps:
                print(f"jump to the {name} line (row {offset}): " + (f"landed after {took:.2f} s" if landed else "NOT landed"))
            if heap_first is not None:
                print_heap_growth(heap_first, heap_end)
            if taping:
                maps = os.environ.get("QX_LONG_SOURCE_MAPS")
                print_timeline(recorded, long_frames, mark_ms, over_ms, inspector.SourceMaps(maps) if maps else None,
                               inspecting.script_source)
            if os.environ.get("QX_LONG_SAMPLES"):
                with open(os.environ["QX_LONG_SAMPLES"], "w", encoding="utf-8") as f:
                    f.write("lines,seconds,qx_desktop_mib,web_process_mib\n")
                    for lines, own, web, seconds in samples:
                        f.write(f"{lines},{seconds:.1f},{own:.1f},{web:.1f}\n")
            if os.environ.get("QX_LONG_OUTPUT"):
                with open(os.environ["QX_LONG_OUTPUT"], "w", encoding="utf-8") as f:
                    f.write(d.output(limit=1 << 30))
            return 0
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the output
            run.print_failure(e)
            return 1
        finally:
            run.stop()


if __name__ == "__main__":
    sys.exit(main())
