#!/usr/bin/env python3
"""The live monitor (`tessora-cn0 monitor`) at scale: many RTCM 3 streams at 1 Hz on this machine.

Each stream replays a window of a real 30-s day file (with its navigation file) at speed 30, one
epoch a second, as RinexObsData._rtcm3_epochs encodes it (MSM7 and ephemerides); each file serves
several streams, from windows an hour apart. A feeder process of this script serves every stream
from one selector loop, a listening port on 127.0.0.1 each, phases staggered within the second.
The monitor reads them as tcp:// (--casters K: K of them through RTKLIB's str2str NTRIP caster,
one str2str each); a second monitor with one stream is the memory reference. --spread S starts
the streams over S seconds instead of one: a station's detector runs its full pass every 600 s of
stream time (20 s here) from its first epoch, so streams started together run it in the same second.

Figures: the monitor's CPU after the warm-up (user + system over wall seconds, in cores), its RSS
at the end and per station ((RSS - RSS of the 1-stream monitor) / (streams - 1)), the 99th
percentile of arrival to judgement (the monitor's summary at SIGTERM), the epochs judged (/metrics)
against those sent, the --events lines and the load average, against GOALS.

    python3 bench/bench_monitor_scale.py [DATA_DIR] [--streams 200] [--minutes 10] [--warmup 60]
        [--casters 0] [--spread 1] [--json OUT]

Without the data folder it says so and exits 0.
"""
import argparse
import collections
import datetime
import heapq
import json
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

FILES = [  # (observation file, navigation file, first epoch): 30-s day files of the data folder
    ("rinex/CRNX/V3/ESBC00DNK_R_20201770000_01D_30S_MO.rnx", "rinex/NAV/V3/ESBC00DNK_R_20201770000_01D_MN.rnx",
     "2020-06-25T00:00:00"),
    ("rinex/CRNX/V3/NYA100NOR_S_20241240000_01D_30S_MO.rnx", "rinex/NAV/V3/NYA100NOR_S_20241240000_01D_GN.rnx",
     "2024-05-03T00:00:00"),
    ("rinex/CRNX/V3/AJAC00FRA_R_20242090000_01D_30S_MO.rnx", "rinex/NAV/V3/GRAS00FRA_R_20242090000_01D_EN.rnx",
     "2024-07-27T00:00:00"),
    ("goGPS_MATLAB/default/RINEX/zimm0010.21o", "rinex/NAV/V2/cbw10010.21n", "2021-01-01T00:00:00"),
    ("stations/pygnss-tec/BELE00BRA_R_20240110000_01D_30S_MO.crx.gz",
     "stations/pygnss-tec/BRDC00IGS_R_20240110000_01D_MN.rnx.gz", "2024-01-11T00:00:00"),
]
WINDOWS_PER_FILE = 4     # distinct windows of each file, starting an hour apart
SPARE_EPOCHS = 120       # epochs past the run's end, so that no stream runs dry before the stop
STR_INFO = "BNCH00DNK;RTCM 3.3;1077(1);2;GPS+GLO+GAL;TEST;DNK;55.67;12.57;0;0;bench;none;B;N;9600;a;b"
SUMMARY = re.compile(r"(\d+) judgements, time from arrival: median ([\d.]+) ms, 99th percentile ([\d.]+) ms")
GOALS = {"cpu_cores": 0.5, "mb_per_station": 20.0, "p99_ms": 100.0}


# --- the feeder process ------------------------------------------------------------------------

def encode_windows(windows):
    """Each window's epochs as bytes, one item per epoch (30 s of the file, sent a second apart)."""
    import tessora_cn0 as t
    files, out = {}, []
    for obs, nav, start, count in windows:
        if obs not in files:
            files[obs] = (t.read_rinex_obs(obs), t.read_navigation(nav))
        rec, navigation = files[obs]
        begin = datetime.datetime.fromisoformat(start)
        end = begin + datetime.timedelta(seconds=30 * (count - 1))
        out.append([data for _, data in rec._rtcm3_epochs(navigation, 7, begin, end)])
    return out


class Feeder:
    """All streams of one process: the listeners, the connections, the schedule (a heap of
    (due, stream, epoch)) and the counts. Stdin controls it: "go" starts, "stop" reports, EOF ends."""

    def __init__(self, windows, streams):
        self.epochs = [windows[w] for w in streams]
        n = len(streams)
        self.sel = selectors.DefaultSelector()
        self.ports, self.conns, self.pending = [], [None] * n, [b""] * n
        self.sent, self.missed, self.accepts = [0] * n, [0] * n, [0] * n
        self.heap, self.told = [], False
        for i in range(n):
            listener = socket.create_server(("127.0.0.1", 0), backlog=4)
            listener.setblocking(False)
            self.sel.register(listener, selectors.EVENT_READ, ("listen", i))
            self.ports.append(listener.getsockname()[1])
        self.sel.register(sys.stdin, selectors.EVENT_READ, ("control", None))

    def run(self):
        print(json.dumps({"ports": self.ports}), flush=True)
        while True:
            timeout = max(0.0, self.heap[0][0] - time.monotonic()) if self.heap else 1.0
            for key, _ in self.sel.select(timeout):
                kind, i = key.data
                if kind == "control" and not self.control(sys.stdin.readline().split()):
                    return
                if kind == "listen":
                    self.accept(key.fileobj, i)
                elif kind == "conn":
                    self.read(key.fileobj, i)
            if not self.told and all(self.conns):
                print("connected", flush=True)
                self.told = True
            self.due(time.monotonic())

    def control(self, words):
        if words[:1] == ["go"]:  # stream i starts at t0 + spread * i / n, then an epoch a second
            t0, n, spread = time.monotonic() + 0.5, len(self.epochs), float(words[1])
            self.heap = [(t0 + spread * i / n, i, 0) for i in range(n)]
        elif words == ["stop"]:
            self.heap = []
            print(json.dumps({"sent": self.sent, "missed": self.missed, "accepts": self.accepts,
                              "backlog_bytes": sum(map(len, self.pending))}), flush=True)
        return bool(words)

    def accept(self, listener, i):
        conn, _ = listener.accept()
        conn.setblocking(False)
        if self.conns[i] is not None:
            self.close(i)
        self.conns[i], self.accepts[i] = conn, self.accepts[i] + 1
        self.sel.register(conn, selectors.EVENT_READ, ("conn", i))

    def read(self, conn, i):
        try:
            if conn.recv(4096) == b"":  # a client's words (none expected) are dropped
                self.close(i)
        except BlockingIOError:
            pass
        except OSError:
            self.close(i)

    def close(self, i):
        self.sel.unregister(self.conns[i])
        self.conns[i].close()
        self.conns[i], self.pending[i] = None, b""

    def due(self, now):
        while self.heap and self.heap[0][0] <= now:
            when, i, k = heapq.heappop(self.heap)
            if k >= len(self.epochs[i]):
                continue
            if self.conns[i] is None:
                self.missed[i] += 1  # a live source does not wait for its client
            else:
                self.pending[i] += self.epochs[i][k]
                self.sent[i] += 1
            heapq.heappush(self.heap, (when + 1.0, i, k + 1))
        for i, data in enumerate(self.pending):
            if data:
                try:
                    self.pending[i] = data[self.conns[i].send(data):]
                except BlockingIOError:
                    pass
                except OSError:
                    self.close(i)


# --- the benchmark ------------------------------------------------------------------------------

def data_dir(arg):
    d = arg or os.environ.get("TESSORA_DATA_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data")
    return os.path.abspath(d)


def plan(data, streams, epochs):
    """(windows, stream -> window): stream i replays file i % F, window (i // F) % WINDOWS_PER_FILE."""
    files = [(os.path.join(data, o), os.path.join(data, n), first) for o, n, first in FILES
             if os.path.exists(os.path.join(data, o)) and os.path.exists(os.path.join(data, n))]
    windows = [(o, n, (datetime.datetime.fromisoformat(first) + datetime.timedelta(hours=w)).isoformat(), epochs)
               for o, n, first in files for w in range(WINDOWS_PER_FILE)]
    return windows, [(i % len(files)) * WINDOWS_PER_FILE + (i // len(files)) % WINDOWS_PER_FILE
                     for i in range(streams)], files


def start_caster(in_port, i):
    """str2str reading the feeder's port in_port, serving it as mountpoint BNiii of a caster."""
    with socket.create_server(("127.0.0.1", 0)) as s:
        port = s.getsockname()[1]
    proc = subprocess.Popen(["str2str", "-in", f"tcpcli://127.0.0.1:{in_port}",
                             "-out", f"ntripc://user:pass@:{port}/BN{i:03d}:{STR_INFO}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, f"ntrip://user:pass@127.0.0.1:{port}/BN{i:03d}"


def start_monitor(sources, tmp, label):
    events, err = os.path.join(tmp, f"{label}.events.jsonl"), os.path.join(tmp, f"{label}.stderr")
    with open(err, "w") as f:
        proc = subprocess.Popen([sys.executable, "-m", "tessora_cn0", "monitor", *sources, "--events", events,
                                 "--serve", "127.0.0.1:0"], stdout=subprocess.DEVNULL, stderr=f)
    return proc, events, err


def served_url(err, proc, timeout=60.0):
    """The status page's address, from the monitor's first line on stderr."""
    end = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < end:
        if m := re.search(r"serving on (http://\S+)", open(err).read()):
            return m.group(1)
        time.sleep(0.2)
    raise SystemExit(f"bench_monitor_scale: the monitor did not serve within {timeout:g} s:\n{open(err).read()}")


def read_line(proc, timeout):
    """The next line of a child's standard output, or "" after timeout seconds."""
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        return proc.stdout.readline().strip() if sel.select(timeout) else ""


def epochs_judged(url):
    """Epochs judged per station, from /metrics as Prometheus's own parser reads it."""
    from prometheus_client.parser import text_string_to_metric_families
    text = urllib.request.urlopen(url + "metrics", timeout=30).read().decode()
    return {s.labels["station"]: int(s.value) for f in text_string_to_metric_families(text) for s in f.samples
            if s.name == "tessora_cn0_epochs_total"}


def log_counts(path):
    """Stream lines by state, event lines by action and kind, and the first event lines."""
    states, events, first = collections.Counter(), collections.Counter(), []
    for line in open(path, encoding="utf-8") if os.path.exists(path) else ():
        x = json.loads(line)
        if x["type"] == "stream":
            states[x["state"]] += 1
        else:
            events[f"{x['action']} {x['kind']}"] += 1
            if len(first) < 10:
                first.append(x)
    return dict(states), dict(events), first


def stop_monitor(proc, err):
    """SIGTERM: (exit code, seconds to exit, the judgement summary it wrote)."""
    begin = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    code, took = proc.wait(300), time.monotonic() - begin
    m = SUMMARY.search(open(err).read())
    return code, took, (None if m is None else {"judgements": int(m.group(1)), "median_ms": float(m.group(2)),
                                                "p99_ms": float(m.group(3))})


def tell(feeder, word):
    feeder.stdin.write(word + "\n")
    feeder.stdin.flush()


def launch(args, data, tmp, procs):
    """The feeder, the casters and both monitors, once every stream is connected to the feeder."""
    windows, streams, files = plan(data, args.streams, int(args.minutes * 60) + SPARE_EPOCHS)
    plan_file = os.path.join(tmp, "feeder.json")
    with open(plan_file, "w", encoding="utf-8") as f:
        json.dump({"windows": windows, "streams": streams + [streams[0]]}, f)  # the last: the reference's
    feeder = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--feed", plan_file],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    procs.append(feeder)
    ports = json.loads(read_line(feeder, 300) or "{}")["ports"]
    sources = [f"tcp://127.0.0.1:{p}" for p in ports[:args.streams]]
    for i in range(args.streams - args.casters, args.streams):
        caster, sources[i] = start_caster(ports[i], i)
        procs.append(caster)
    time.sleep(1.0 if args.casters else 0.0)  # the casters' listeners up
    mon, ref = start_monitor(sources, tmp, "monitor"), start_monitor([f"tcp://127.0.0.1:{ports[-1]}"], tmp, "reference")
    procs += [mon[0], ref[0]]
    url = served_url(mon[2], mon[0])
    served_url(ref[2], ref[0])
    if read_line(feeder, 60) != "connected":
        raise SystemExit("bench_monitor_scale: not every stream connected to the feeder within 60 s")
    names = [s.rsplit("/", 1)[1] if s.startswith("ntrip") else s.split("//", 1)[1] for s in sources]
    return feeder, mon, ref, url, {"files": [os.path.basename(o) for o, _, _ in files], "windows": len(windows),
                                   "names": names}


def watch(args, proc, feeder, err):
    """The run from "go" to its end: (CPU cores after the warm-up, seconds measured, peak RSS)."""
    import psutil
    pm = psutil.Process(proc.pid)
    start, peak, cpu0, wall0 = time.monotonic(), 0, None, None
    end = start + args.minutes * 60
    tell(feeder, f"go {args.spread}")
    while (now := time.monotonic()) < end:
        if proc.poll() is not None or feeder.poll() is not None:
            raise SystemExit(f"bench_monitor_scale: {'monitor' if proc.poll() is not None else 'feeder'} "
                             f"ended during the run:\n{open(err).read()[-2000:]}")
        if cpu0 is None and now >= start + args.warmup:
            cpu0, wall0 = pm.cpu_times(), now
        peak = max(peak, pm.memory_info().rss)
        time.sleep(min(2.0, end - now))
    cpu1, wall1 = pm.cpu_times(), time.monotonic()
    return (cpu1.user + cpu1.system - cpu0.user - cpu0.system) / (wall1 - wall0), wall1 - wall0, peak


def run(args, data, tmp, procs):
    import psutil
    feeder, (mon, events, err), (ref, _, ref_err), url, out = launch(args, data, tmp, procs)
    names = out.pop("names")
    rss_before = psutil.Process(mon.pid).memory_info().rss
    cores, measured, peak = watch(args, mon, feeder, err)
    tell(feeder, "stop")
    counts, n = json.loads(read_line(feeder, 30)), args.streams
    time.sleep(3.0)  # the last epochs judged
    per_station, rss_end = epochs_judged(url), psutil.Process(mon.pid).memory_info().rss
    judged = sum(per_station.values())
    # Epochs sent and not judged, per route: a tcp:// stream is named by its address, a caster's by its mountpoint.
    short = {"tcp": 0, "caster": 0}
    for i, name in enumerate(names):
        short["caster" if name.startswith("BN") else "tcp"] += counts["sent"][i] - per_station.get(name, 0)
    ref_rss, load = psutil.Process(ref.pid).memory_info().rss, os.getloadavg()
    code, shutdown, summary = stop_monitor(mon, err)
    stop_monitor(ref, ref_err)
    states, kinds, first = log_counts(events)
    return dict(out, **{
        "streams": n, "minutes": args.minutes, "warmup_s": args.warmup, "casters": args.casters, "spread_s": args.spread,
        "cpu_cores": cores, "measured_s": measured, "rss_mb": rss_end / 1e6, "rss_peak_mb": max(peak, rss_end) / 1e6,
        "rss_before_mb": rss_before / 1e6, "rss_reference_mb": ref_rss / 1e6,
        "mb_per_station": (rss_end - ref_rss) / 1e6 / (n - 1), "mb_per_station_from_start": (rss_end - rss_before) / 1e6 / n,
        "judgement": summary, "exit_code": code, "shutdown_s": shutdown,
        "epochs_sent": sum(counts["sent"][:n]), "epochs_judged": judged, "unjudged_by_route": short, "epochs_missed": sum(counts["missed"][:n]),
        "reconnections": sum(a - 1 for a in counts["accepts"][:n] if a), "backlog_bytes": counts["backlog_bytes"],
        "stream_lines": states, "event_lines": kinds, "first_events": first, "load_average": list(load)})


def report(r):
    j = r["judgement"] or {"judgements": 0, "median_ms": float("nan"), "p99_ms": float("nan")}
    load = " ".join(f"{x:.2f}" for x in r["load_average"])
    print(f"monitor at scale: {r['streams']} streams ({r['casters']} through str2str casters) at 1 Hz, "
          f"{r['minutes']:g} min, starts spread over {r['spread_s']:g} s, {len(r['files'])} day files in {r['windows']} windows\n"
          f"  CPU        {r['cpu_cores']:.3f} cores over {r['measured_s']:.0f} s after a {r['warmup_s']:g} s warm-up\n"
          f"  memory     RSS {r['rss_mb']:.1f} MB at the end (peak {r['rss_peak_mb']:.1f}, before the data "
          f"{r['rss_before_mb']:.1f}, 1-stream monitor {r['rss_reference_mb']:.1f})\n"
          f"             {r['mb_per_station']:.2f} MB per station against the 1-stream monitor, "
          f"{r['mb_per_station_from_start']:.2f} MB against the start\n"
          f"  latency    {j['judgements']} judgements, arrival to judgement: median {j['median_ms']:.1f} ms, "
          f"99th percentile {j['p99_ms']:.1f} ms (SIGTERM to exit {r['shutdown_s']:.1f} s, code {r['exit_code']})\n"
          f"  epochs     {r['epochs_judged']} judged of {r['epochs_sent']} sent ({r['epochs_missed']} missed while "
          f"disconnected, {r['reconnections']} reconnections, {r['backlog_bytes']} bytes unsent at the stop;\n"
          f"             not judged: {r['unjudged_by_route']['tcp']} of the tcp:// streams', "
          f"{r['unjudged_by_route']['caster']} of the casters')\n"
          f"  log        stream lines {r['stream_lines']}, event lines {r['event_lines'] or 'none'}")
    for e in r["first_events"]:
        print(f"             {e['action']} {e['station']} {e['kind']} {e['start']} .. {e['end']} "
              f"{e['peak_degradation_db']} dB {','.join(e['bands'])}")
    print(f"  load       {load} (1, 5, 15 min) on {os.cpu_count()} cores")
    r["goals_met"] = {k: r[k] < GOALS[k] for k in ("cpu_cores", "mb_per_station")} | {"p99_ms": j["p99_ms"] < GOALS["p99_ms"]}
    print("  goals      " + ", ".join(f"{k} < {GOALS[k]:g}: {'met' if ok else 'NOT met'}" for k, ok in r["goals_met"].items()))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--feed":  # the feeder process
        with open(sys.argv[2], encoding="utf-8") as f:
            feed = json.load(f)
        return Feeder(encode_windows(feed["windows"]), feed["streams"]).run()
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("data", nargs="?", help="the shared data folder (TESSORA_DATA_DIR, ../shared/data)")
    p.add_argument("--streams", type=int, default=200)
    p.add_argument("--minutes", type=float, default=10.0)
    p.add_argument("--warmup", type=float, default=60.0, help="seconds left out of the CPU figure")
    p.add_argument("--spread", type=float, default=1.0,
                   help="seconds over which the streams' starts are spread (1: phases within the second)")
    p.add_argument("--casters", type=int, default=0, help="streams routed through str2str NTRIP casters")
    p.add_argument("--json", metavar="OUT")
    args = p.parse_args()
    if not 0 < args.warmup < args.minutes * 60 or not 0 <= args.casters <= args.streams or args.streams < 2:
        p.error("need 2 streams or more, a warm-up shorter than the run, and at most --streams casters")
    data = data_dir(args.data)
    if not os.path.isdir(data) or not plan(data, 1, 1)[2]:
        print(f"bench_monitor_scale: no day files under {data}; skipped")
        return 0
    procs = []
    with tempfile.TemporaryDirectory(prefix="bench_monitor_") as tmp:
        try:
            result = run(args, data, tmp, procs)
        finally:
            for proc in reversed(procs):
                if proc.poll() is None:
                    proc.kill()
                    proc.wait(10)
    report(result)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
