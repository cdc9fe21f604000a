"""The monitor as a process through the faults of a real network, in one run of about three minutes:
a day of ESBC replayed at 30 times its pace (an epoch a second) into RTKLIB's str2str caster, and
read by the monitor through a forwarding proxy on 127.0.0.1 that keeps every byte the caster
delivered to the monitor and can inject garbage between the frames. In turn: garbage, a station
silent for 65 s, the caster killed and restarted; beside them a mountpoint asked with a wrong
password (401) and one the caster does not serve (its sourcetable comes back). The monitor must
tell each as a stream line, come back, never exit, and judge and record every epoch delivered."""
import contextlib
import datetime
import glob
import random
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import numpy as np
import pytest

import tessora_cn0 as t
from conftest import data_path
from test_monitor import lines_of
from test_monitor_client import STR2STR, TIMEOUT, free_port, kill, start_caster, until

pytestmark = pytest.mark.skipif(STR2STR is None, reason="RTKLIB's str2str is not installed")

OBS = "rinex/CRNX/V3/ESBC00DNK_R_20201770000_01D_30S_MO.rnx"
NAV = "rinex/NAV/V3/ESBC00DNK_R_20201770000_01D_MN.rnx"


class Proxy:
    """A TCP forwarder from the monitor to the caster, one upstream connection per monitor
    connection. Everything sent to the monitor is kept in `delivered`; while `garbage` is set,
    random bytes with a false frame header go before each RTCM frame."""

    def __init__(self, upstream_port):
        self.upstream_port, self.delivered, self.garbage = upstream_port, bytearray(), False
        self.lock, self.rng, self.closed = threading.Lock(), random.Random(11), False
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            with contextlib.suppress(TimeoutError, OSError):
                conn, _ = self.listener.accept()
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            up = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
        except OSError:  # the caster is down: the monitor sees a connection closed at once
            conn.close()
            return
        up.settimeout(None)
        threading.Thread(target=self._requests, args=(conn, up), daemon=True).start()
        pending = b""
        with contextlib.suppress(OSError):
            while piece := up.recv(65536):
                pending = self._forward(conn, pending + piece)
        for s in (conn, up):
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)
            s.close()

    def _requests(self, conn, up):
        with contextlib.suppress(OSError):
            while piece := conn.recv(4096):
                up.sendall(piece)
        with contextlib.suppress(OSError):
            up.shutdown(socket.SHUT_RDWR)  # the monitor hung up: so does the caster's side

    def _forward(self, conn, data):
        """Sends the whole frames of data (and any text before the first frame: the caster's answer);
        returns the rest."""
        out, i = bytearray(), 0
        while i < len(data):
            if data[i] != 0xD3:
                out.append(data[i])
                i += 1
                continue
            if len(data) - i < 3 or len(data) - i < 6 + ((data[i + 1] & 3) << 8 | data[i + 2]):
                break
            end = i + 6 + ((data[i + 1] & 3) << 8 | data[i + 2])
            if self.garbage:
                out += bytes(self.rng.randrange(256) for _ in range(self.rng.randint(20, 200))) + b"\xd3\x00\x13"
            out += data[i:end]
            i = end
        conn.sendall(out)
        with self.lock:
            self.delivered += out
        return data[i:]

    def close(self):
        self.closed = True
        self.listener.close()


def start_replay(obs, nav):
    proc = subprocess.Popen([sys.executable, "-m", "tessora_cn0", "replay", str(obs), "--nav", str(nav),
                             "--speed", "30", "--from", "2020-06-25T09:00:00", "--tcp", "127.0.0.1:0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return proc, int(proc.stderr.readline().rsplit(":", 1)[1])


def test_faults_are_told_survived_and_lose_no_delivered_epoch(tmp_path):
    obs, nav = data_path(OBS), data_path(NAV)
    events, record = tmp_path / "events.jsonl", tmp_path / "record"
    replay = caster = other = monitor = proxy = None
    try:
        replay, replay_port = start_replay(obs, nav)
        caster_port = free_port()
        caster = start_caster(replay_port, caster_port)
        proxy = Proxy(caster_port)
        other_port = free_port()
        other = start_caster(replay_port, other_port, "MNT2")
        monitor = subprocess.Popen(
            [sys.executable, "-m", "tessora_cn0", "monitor", f"ntrip://user:pass@127.0.0.1:{proxy.port}/MNT1",
             f"ntrip://user:wrong@127.0.0.1:{other_port}/MNT2", f"ntrip://user:pass@127.0.0.1:{caster_port}/NONE",
             "--events", str(events), "--record", str(record), "--serve", "127.0.0.1:0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        url = monitor.stderr.readline().split("on ", 1)[1].strip()
        told = lambda: [(x["mount"], x["state"]) for x in lines_of(events) if x["type"] == "stream"]  # noqa: E731
        until(lambda: ("MNT1", "connected") in told())
        time.sleep(45)  # 200 sound frames and more: the stream's own checksum history
        proxy.garbage = True
        until(lambda: ("MNT1", "corrupted") in told(), timeout=30)
        proxy.garbage = False
        until(lambda: ("MNT1", "recovered") in told(), timeout=90)
        replay.send_signal(signal.SIGSTOP)  # the station falls silent
        time.sleep(65)
        replay.send_signal(signal.SIGCONT)
        until(lambda: told().count(("MNT1", "connected")) == 2, timeout=30)
        kill(caster)
        until(lambda: told().count(("MNT1", "disconnected")) == 2)
        time.sleep(3)
        caster = start_caster(replay_port, caster_port)
        until(lambda: told().count(("MNT1", "connected")) == 3, timeout=30)
        time.sleep(5)
        assert monitor.poll() is None
        judged = urllib.request.urlopen(url + "events", timeout=TIMEOUT).read()
        assert judged.startswith(b"[")
        monitor.send_signal(signal.SIGTERM)
        assert monitor.wait(TIMEOUT * 2) == 0
    finally:
        if replay is not None and replay.poll() is None:
            replay.send_signal(signal.SIGCONT)
        kill(monitor, caster, other, replay)
        if proxy is not None:
            proxy.close()
    lines = [x for x in lines_of(events) if x["type"] == "stream"]
    good = [(x["state"], x["detail"]) for x in lines if x["mount"] == "MNT1"]
    assert [s for s, _ in good] == ["connected", "corrupted", "recovered", "outage", "disconnected", "connected",
                                    "disconnected", "connected"]
    assert good[3][1] == "no data for 20 s" and good[4][1] == "no data for 60 s"
    # The refused ones are told once each, not at every retry, and never connect.
    others = {(x["mount"], x["state"], x["detail"]) for x in lines if x["mount"] != "MNT1"}
    assert others == {("MNT2", "disconnected", "unauthorized (401)"),
                      ("NONE", "disconnected", "mountpoint not served (sourcetable returned)")}
    assert not [x for x in lines_of(events) if x["type"] == "event"]  # a clean stretch of a clean day
    # Every epoch the caster delivered was judged and recorded: the hourly files hold exactly what
    # the delivered bytes decode to.
    delivered = t.read_rtcm3(bytes(proxy.delivered))
    assert delivered.crc_failures >= 10 and delivered.obs.num_epochs > 60
    assert good[2][1] == f"{delivered.crc_failures} checksum failures so far"  # every garbage frame counted
    files = sorted(glob.glob(str(record / "MNT1" / "*.rnx")))
    assert files and delivered.obs.num_epochs == sum(t.read_rinex_obs(f).num_epochs for f in files)
    want = delivered.obs.observations().to_numpy()
    got = [t.read_rinex_obs(f).observations().to_numpy() for f in files]
    for column in ("time", "sv", "code"):
        np.testing.assert_array_equal(np.concatenate([g[column] for g in got]), want[column])
    # RINEX holds three decimals.
    np.testing.assert_allclose(np.concatenate([g["value"] for g in got]), want["value"], rtol=0, atol=5.1e-4)
    # The replay starts at 09:00 whether or not anybody listens: the stream is joined within a minute.
    first = datetime.datetime.fromisoformat(str(want["time"][0])[:19])
    assert datetime.datetime(2020, 6, 25, 9, 0) <= first <= datetime.datetime(2020, 6, 25, 9, 1)
