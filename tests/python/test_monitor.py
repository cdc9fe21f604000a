"""tessora-cn0 monitor end to end: the sample day replayed through RTKLIB's str2str as an NTRIP caster
on 127.0.0.1, watched by the command as a process. Its events against detect_interference on the
same stream; the JSON lines, the hook, the metrics and the shutdown."""
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

import pytest

import tessora_cn0 as t
from test_monitor_client import NAV, OBS, STR2STR, TIMEOUT, free_port, kill, start_caster, until

pytestmark = pytest.mark.skipif(STR2STR is None, reason="RTKLIB's str2str is not installed")


def start_replay(speed):
    proc = subprocess.Popen([sys.executable, "-m", "tessora_cn0", "replay", str(OBS), "--nav", str(NAV),
                             "--speed", str(speed), "--tcp", "127.0.0.1:0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = proc.stderr.readline()
    return proc, int(line.rsplit(":", 1)[1])


def lines_of(path):
    return [json.loads(x) for x in open(path, encoding="utf-8")] if os.path.exists(path) else []


def test_the_monitor_judges_a_replayed_day_as_the_file_detector_does(tmp_path):
    events, hooked = tmp_path / "events.jsonl", tmp_path / "hook.txt"
    hook = tmp_path / "hook.sh"
    hook.write_text(f'#!/bin/sh\necho "$@" "$TESSORA_EVENT_KIND" >> {hooked}\n')
    hook.chmod(0o755)
    # The stream holds the recording and the ephemerides it broadcasts; the detector on it is the reference.
    rec, nav = t.read_rinex_obs(str(OBS)), t.read_navigation(str(NAV))
    stream = t.read_rtcm3(rec.to_rtcm3(nav))
    expected = t.detect_interference(stream.obs, stream.nav).events
    assert len(expected) == 1
    replay, caster, monitor = None, None, None
    try:
        port = free_port()
        # The caster first, the monitor connected to it, then the replay at 200 times its pace.
        replay, replay_port = start_replay(200)
        caster = start_caster(replay_port, port)
        monitor = subprocess.Popen([sys.executable, "-m", "tessora_cn0", "monitor",
                                    f"ntrip://user:pass@127.0.0.1:{port}/MNT1", "--events", str(events),
                                    "--on-event", str(hook), "--serve", "127.0.0.1:0"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        served = monitor.stderr.readline()
        assert served.startswith("tessora-cn0 monitor: serving on http://127.0.0.1:"), served
        metrics_url = served.split("on ", 1)[1].strip() + "metrics"
        replay.wait(60)
        until(lambda: any(x["type"] == "event" for x in lines_of(events)), timeout=30)
        from prometheus_client.parser import text_string_to_metric_families
        families = {f.name: f for f in text_string_to_metric_families(urllib.request.urlopen(metrics_url, timeout=TIMEOUT).read().decode())}
        epochs = [s.value for s in families["tessora_cn0_epochs"].samples if s.labels["station"] == "MNT1"]
        assert epochs and epochs[0] > 100
        monitor.send_signal(signal.SIGTERM)
        assert monitor.wait(TIMEOUT) == 0
    finally:
        kill(monitor, caster, replay)
    lines = lines_of(events)
    assert {"type": "stream", "mount": "MNT1", "state": "connected"}.items() <= lines[0].items()
    told = [x for x in lines if x["type"] == "event"]
    assert [x["action"] for x in told] == ["open", "close"]
    last = told[-1]
    assert (last["start"], last["end"], last["bands"], last["kind"]) == (
        expected[0].start, expected[0].end, expected[0].bands, expected[0].kind)
    assert last["station"] == "MNT1" and last.get("interrupted") is True  # still settling at the end
    hook_lines = hooked.read_text().splitlines()
    assert len(hook_lines) == 2 and hook_lines[0].startswith("open MNT1 2024-03-05T07:35:00.000Z")
    assert hook_lines[1].endswith("wideband")


def test_the_monitor_survives_its_caster_going_away(tmp_path):
    events = tmp_path / "events.jsonl"
    replay, caster, monitor = None, None, None
    try:
        port = free_port()
        replay, replay_port = start_replay(20)  # an epoch every 1.5 s
        caster = start_caster(replay_port, port)
        monitor = subprocess.Popen([sys.executable, "-m", "tessora_cn0", "monitor",
                                    f"ntrip://user:pass@127.0.0.1:{port}/MNT1", "--events", str(events)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        states = lambda: [x["state"] for x in lines_of(events) if x["type"] == "stream"]  # noqa: E731
        until(lambda: "connected" in states())
        kill(caster)
        until(lambda: "disconnected" in states())
        caster = start_caster(replay_port, port)
        until(lambda: states().count("connected") == 2, timeout=30)
        assert monitor.poll() is None  # it never exits
        monitor.send_signal(signal.SIGINT)
        assert monitor.wait(TIMEOUT) == 0
    finally:
        kill(monitor, caster, replay)
    assert states() == ["connected", "disconnected", "connected"]


def test_the_monitor_judges_against_the_store_and_records_its_day(tmp_path):
    from store_days import sample_day

    store_path = tmp_path / "s.db"
    with t.StationStore(store_path) as store:  # two clean weeks of the station's set-up before
        for weeks in (-2, -1):
            t.detect_interference(*sample_day(tmp_path, weeks), store=store, threshold_db=100.0)
    events = tmp_path / "events.jsonl"
    replay, caster, monitor = None, None, None
    try:
        port = free_port()
        replay, replay_port = start_replay(200)
        caster = start_caster(replay_port, port, mount="SMPL00DNK")
        monitor = subprocess.Popen([sys.executable, "-m", "tessora_cn0", "monitor",
                                    f"ntrip://user:pass@127.0.0.1:{port}/SMPL00DNK", "--events", str(events),
                                    "--store", str(store_path)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True)
        replay.wait(60)
        until(lambda: any(x["type"] == "event" for x in lines_of(events)), timeout=30)
        monitor.send_signal(signal.SIGTERM)
        assert monitor.wait(TIMEOUT) == 0, monitor.stderr.read()
    finally:
        kill(monitor, caster, replay)
    closed = [x for x in lines_of(events) if x["type"] == "event" and x["action"] == "close"]
    with t.StationStore(store_path) as store:
        days = store.days(station="SMPL00DNK").to_numpy()
        live = days["day"].tolist().index("2024-03-05")
        # Judged against the stored template of the set-up the stream announced, its event kept.
        assert days["mode"][live] == "live" and days["used_store"][live] and days["events"][live] == len(closed) == 1
        kept = store.events(station="SMPL00DNK", since="2024-03-05").to_numpy()
        starts = [str(x) + "Z" for x in kept["start"].astype("datetime64[ms]")]
        assert starts == [closed[0]["start"]] and kept["kind"].tolist() == [closed[0]["kind"]]
    # The day's file judged later with the store replaces the live day.
    proc = subprocess.run([sys.executable, "-m", "tessora_cn0", "report", str(OBS), "--nav", str(NAV),
                           "--store", str(store_path)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    with t.StationStore(store_path) as store:
        days = store.days(station="SMPL00DNK").to_numpy()
        assert days["mode"][days["day"].tolist().index("2024-03-05")] != "live"
