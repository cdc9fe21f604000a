"""The live stream client (tessora_cn0.monitor) against real peers: RTKLIB's str2str as the caster,
fed by `tessora-cn0 replay`; the replay itself as a raw TCP server; small socket servers in threads
for the answers str2str never gives. Then the arithmetic of latency, observation rate and corruption."""
import base64
import contextlib
import datetime
import pathlib
import random
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

import tessora_cn0 as t
from tessora_cn0.monitor import protocol, timing
from tessora_cn0.monitor.client import StreamClient
from tessora_cn0.monitor.corruption import CorruptionWatch, binomial_tail
from tessora_cn0.monitor.sources import Source, parse_sources
from tessora_cn0.monitor.sourcetable import StrRecord, fetch_sourcetable, parse_sourcetable

SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "sample"
OBS = SAMPLE / "SMPL00DNK_R_20240650700_01H_30S_MO.rnx"   # 120 epochs, 30 s apart
NAV = SAMPLE / "SMPL00DNK_R_20240650700_01H_MN.rnx"
STR2STR = shutil.which("str2str")
TIMEOUT = 15            # seconds any wait of a test may take
STR_INFO = "SMPL00DNK;RTCM 3.3;1005(30),1077(1);2;GPS+GLO+GAL;TEST;DNK;55.67;12.57;0;0;tessora;none;B;N;9600;a;b"
needs_str2str = pytest.mark.skipif(STR2STR is None, reason="RTKLIB's str2str is not installed")


@pytest.fixture(scope="module")
def epochs():
    return t.read_rinex_obs(str(OBS))._rtcm3_epochs(nav=t.read_navigation(str(NAV)))


def until(condition, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_replay():
    """The replay at 50 times its pace (an epoch every 0.6 s) on a free port, and the port."""
    proc = subprocess.Popen([sys.executable, "-m", "tessora_cn0", "replay", str(OBS), "--nav", str(NAV),
                             "--speed", "50", "--tcp", "127.0.0.1:0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    line = proc.stderr.readline().decode() if select.select([proc.stderr], [], [], TIMEOUT)[0] else ""
    found = re.fullmatch(r"tessora-cn0 replay: serving on 127\.0\.0\.1:(\d+)\n", line)
    if not found:
        proc.kill()
    assert found, line
    return proc, int(found.group(1))


def start_caster(replay_port, port, mount="MNT1"):
    proc = subprocess.Popen([STR2STR, "-in", f"tcpcli://127.0.0.1:{replay_port}",
                             "-out", f"ntripc://user:pass@:{port}/{mount}:{STR_INFO}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        until(lambda: _listening(port))
    except AssertionError:
        proc.kill()
        raise
    return proc


def _listening(port):
    with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
        return True
    return False


def kill(*procs):
    for proc in procs:
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGCONT)
            proc.kill()
            proc.wait(TIMEOUT)


@pytest.fixture
def caster():
    """A replay feeding str2str's caster: [replay, replay port, caster port, caster process]; a test
    that restarts the caster puts the new process in the last place."""
    replay, replay_port = start_replay()
    setup = [replay, replay_port, free_port(), None]
    try:
        setup[3] = start_caster(replay_port, setup[2])
        yield setup
    finally:
        kill(setup[3], replay)


class Peer:
    """A TCP server on 127.0.0.1; handler(peer, conn) serves each connection on a thread of its own."""

    def __init__(self, handler, tls=None):
        self.handler, self.tls, self.requests, self.closed = handler, tls, [], False
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.closed:
            with contextlib.suppress(TimeoutError):
                conn, _ = self.listener.accept()
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(TIMEOUT)
        with contextlib.suppress(OSError):
            if self.tls is not None:
                conn = self.tls.wrap_socket(conn, server_side=True)
            self.handler(self, conn)
        conn.close()

    def read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data and (piece := conn.recv(4096)):
            data += piece
        self.requests.append(data.decode("latin-1"))
        return self.requests[-1]

    def close(self):
        self.closed = True
        self.thread.join(TIMEOUT)
        self.listener.close()


def answering(answer, linger=2.0):
    """A handler that reads the request, sends answer and keeps the connection open a while."""
    def handler(peer, conn):
        peer.read_request(conn)
        conn.sendall(answer)
        time.sleep(linger)
    return handler


class Recorder:
    """The callbacks of a StreamClient, kept: payload pieces, their host times, (state, detail)."""

    def __init__(self):
        self.pieces, self.times, self.states = [], [], []

    def on_data(self, source, data, host_time):
        self.pieces.append(data)
        self.times.append(host_time)

    def on_state(self, source, state, host_time, detail):
        self.states.append((state, detail))

    def words(self):
        return [state for state, _ in self.states]

    def data(self):
        return b"".join(self.pieces)


@contextlib.contextmanager
def running(address, rec, **options):
    client = StreamClient(parse_sources(address)[0], rec.on_data, rec.on_state, **options)
    client.start()
    try:
        yield client
    finally:
        started = time.monotonic()
        assert client.stop() and time.monotonic() - started < 2.0 and client.stats.state == "stopped"


def whole_epochs(received, epochs):
    """The received bytes, which must be a run of the replay's stream, cut to its whole epochs."""
    full = b"".join(data for _, data in epochs)
    offset = full.find(received)
    assert received and offset >= 0, "the payload is not the replay's stream"
    starts = [sum(len(d) for _, d in epochs[:k]) for k in range(len(epochs) + 1)]
    return full[min(s for s in starts if s >= offset):max(s for s in starts if s <= offset + len(received))]


def frames(epochs, count):
    return b"".join(data for _, data in epochs[:count])


# Addresses, sourcetables, requests, chunks.

def test_parse_sources_forms():
    a, b = parse_sources("ntrip://us%40er:p%3Ass%2Fw@caster.example.org:2101/MNT1,MNT2")
    assert (a.scheme, a.host, a.port, a.mount, a.user, a.password, b.name) == (
        "ntrip", "caster.example.org", 2101, "MNT1", "us@er", "p:ss/w", "MNT2")
    assert "p:ss" not in repr(a) and a.url() == "ntrip://us%40er@caster.example.org:2101/MNT1"
    (s,) = parse_sources("ntrips://h.example/ABC")
    assert (s.scheme, s.port, s.tls, s.user) == ("ntrips", 443, True, None)
    assert parse_sources("NTRIP://h/A")[0] == Source("ntrip", "h", 2101, "A")
    (s,) = parse_sources("tcp://[::1]:5000")
    assert (s.scheme, s.host, s.mount, s.name) == ("tcp", "::1", None, "[::1]:5000")
    (s,) = parse_sources("ntrip://u:@127.0.0.1:2101")
    assert (s.mount, s.name, s.password, s.with_mount("X").mount, s.with_mount("X").user) == (
        None, "127.0.0.1:2101", "", "X", "u")
    assert [x.name for x in parse_sources("tcp://a:1  ntrip://b:2/M\n")] == ["a:1", "M"]


@pytest.mark.parametrize("text, words", [
    ("", "no stream address"), ("http://h:1/M", "expected ntrip://"), ("h:2101/M", "expected ntrip://"),
    ("ntrip://:2101/M", "no host"), ("ntrip://h:99999/M", "port"), ("ntrip://h:abc/M", "port"),
    ("ntrip://h:0/M", "port"), ("tcp://h", "needs a port"), ("tcp://h:1/M", "only host:port"),
    ("tcp://u:p@h:1", "only host:port"), ("ntrip://h:1/A,,B", "empty mountpoint"),
    ("ntrip://h:1/A/B", "cannot hold"), ("ntrip://h:1/A?x=1", "'?'"), ("ntrip://:secret@h:1/A", "empty user"),
    ("ntrip://h:1/A,A", "twice"), ("ntrip://a%3Ab:secret@h:1/A", "%3A"),  # Basic authentication: no ':' in a user
])
def test_parse_sources_rejects(text, words):
    with pytest.raises(ValueError) as caught:
        parse_sources(text)
    assert words in str(caught.value) and "\n" not in str(caught.value) and "secret" not in str(caught.value)


def test_sourcetable_parsing_is_tolerant():
    text = ("CAS;caster.example.org;2101;EXAMPLE;Op;0;DEU;50.1;8.7;http://x\r\nNET;EXAMPLE;Op;B;N;http://x;;;\r\n"
            "junk line\r\nSTR;FULL;Frankfurt;RTCM 3.2;1004(1),1006(10);2;GPS+GLO;EUREF;DEU;50.09;8.66;0;1;TRIMBLE;"
            "none;B;N;5000;m;x\r\nSTR;SHORT;Somewhere;RTCM 3\nSTR;BAD;x;RTCM 3;;L;GPS;N;FRA;north;2.3;;;;;;;fast\r\n"
            "STR;;no mountpoint\r\nENDSOURCETABLE\r\nSTR;AFTER;end;RTCM 3\r\n")
    full, short, bad = parse_sourcetable(text.encode())
    assert full == StrRecord("FULL", "Frankfurt", "RTCM 3.2", "1004(1),1006(10)", 2, "GPS+GLO", "EUREF", "DEU",
                             50.09, 8.66, False, 1, "TRIMBLE", "none", "B", "N", 5000, "m;x")
    assert (short.mountpoint, short.format, short.carrier, short.latitude, short.misc) == (
        "SHORT", "RTCM 3", None, None, "")
    assert (bad.carrier, bad.latitude, bad.longitude, bad.bitrate, bad.nmea) == (None, None, 2.3, None, None)
    with pytest.raises(ValueError, match="no sourcetable"):
        fetch_sourcetable(parse_sources("tcp://127.0.0.1:1")[0])


def test_sourcetable_in_ntrip2_chunks_and_refusals():
    body = b"CAS;x;1\r\nSTR;A;a;RTCM 3\r\nSTR;B;b;RTCM 3.3\r\nENDSOURCETABLE\r\n"
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 7]), body[i:i + 7]) for i in range(0, len(body), 7))

    def handler(peer, conn):
        if "Authorization" in peer.read_request(conn):
            return conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=x\r\n\r\n")
        conn.sendall(b"HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/sourcetable\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n")
        time.sleep(1)  # the client ends at the last chunk, not at the close

    peer = Peer(handler)
    try:
        started = time.monotonic()
        records = fetch_sourcetable(parse_sources(f"ntrip://127.0.0.1:{peer.port}")[0], timeout=5)
        assert [r.mountpoint for r in records] == ["A", "B"] and time.monotonic() - started < 0.9
        assert peer.requests[0].startswith("GET / HTTP/1.1\r\n") and "Ntrip-Version: Ntrip/2.0" in peer.requests[0]
        with pytest.raises(protocol.NtripError, match=r"unauthorized \(401\)"):
            fetch_sourcetable(parse_sources(f"ntrip://u:p@127.0.0.1:{peer.port}")[0], timeout=5)
    finally:
        peer.close()


def test_requests():
    source = parse_sources("ntrip://us%40er:p%3Ass@127.0.0.1:2101/MNT1")[0]
    v2, v1 = (protocol.build_request(source, v).decode() for v in (2, 1))
    agent = f"User-Agent: NTRIP tessora-cn0/{t.__version__}"
    auth = f"Authorization: Basic {base64.b64encode(b'us@er:p:ss').decode()}"
    assert v2.startswith("GET /MNT1 HTTP/1.1\r\n") and v2.endswith("\r\n\r\n")
    assert {"Host: 127.0.0.1:2101", "Ntrip-Version: Ntrip/2.0", agent, auth} <= set(v2.split("\r\n"))
    assert v1.startswith("GET /MNT1 HTTP/1.0\r\n") and "Ntrip-Version" not in v1 and "Host:" not in v1
    assert {agent, auth} <= set(v1.split("\r\n"))
    assert "Authorization" not in protocol.build_request(parse_sources("ntrip://h:1/M")[0], 2).decode()


def test_chunked_decoding_at_any_boundary():
    rng = random.Random(7)
    payload = bytes(rng.randrange(256) for _ in range(3000))
    encoded, i = b"", 0
    while i < len(payload):
        size, ext = rng.randint(1, 400), b";name=value" if rng.random() < 0.3 else b""
        encoded += b"%X%s\r\n%s\r\n" % (len(payload[i:i + size]), ext, payload[i:i + size])
        i += size
    encoded += b"0\r\nTrailer: x\r\n\r\n"
    for cuts in [range(1, len(encoded)), sorted(rng.sample(range(1, len(encoded)), 40)), []]:
        decoder, bounds = protocol.ChunkedDecoder(), [0, *cuts, len(encoded)]
        assert b"".join(decoder.feed(encoded[a:b]) for a, b in zip(bounds, bounds[1:])) == payload and decoder.finished
    with pytest.raises(ValueError, match="chunk size"):
        protocol.ChunkedDecoder().feed(b"zz\r\n")
    with pytest.raises(ValueError, match="CRLF"):
        protocol.ChunkedDecoder().feed(b"2\r\nabX")


def test_icy_header_lines_are_dropped_but_data_passes():
    data = b"\xd3\x00\x13>\xd0" + bytes(range(40))
    for head in [b"", b"\r\n", b"Server: x\r\nContent-Type: gnss/data\r\n\r\n"]:
        skipper = protocol.IcyHeaderSkipper()
        out = b"".join(skipper.feed(head[i:i + 1]) for i in range(len(head)))
        assert out + b"".join(skipper.feed(data[i:i + 3]) for i in range(0, len(data), 3)) == data


# Against str2str.

@needs_str2str
def test_data_from_str2str_is_the_rtcm3_stream(caster, epochs):
    rec = Recorder()
    with running(f"ntrip://user:pass@127.0.0.1:{caster[2]}/MNT1", rec) as client:
        until(lambda: rec.times and rec.times[-1] - rec.times[0] >= 2.5)  # five epochs or more
    assert rec.states == [("connected", "Ntrip/1.0")]
    stream = t.read_rtcm3(whole_epochs(rec.data(), epochs))
    assert stream.obs.num_epochs >= 3 and stream.crc_failures == 0 and stream.skipped_bytes == 0
    stats = client.stats
    assert (stats.connects, stats.reconnects, stats.attempts, stats.protocol) == (1, 0, 1, "Ntrip/1.0")
    assert stats.bytes_received == len(rec.data()) and stats.last_data_time == rec.times[-1]
    assert 0.3 < stats.longest_gap < 3.0 and rec.times == sorted(rec.times) and abs(rec.times[-1] - time.time()) < 5


@needs_str2str
def test_sourcetable_of_str2str(caster):
    (record,) = fetch_sourcetable(parse_sources(f"ntrip://127.0.0.1:{caster[2]}")[0], timeout=5)
    assert record == StrRecord("MNT1", "SMPL00DNK", "RTCM 3.3", "1005(30),1077(1)", 2, "GPS+GLO+GAL", "TEST", "DNK",
                               55.67, 12.57, False, 0, "tessora", "none", "B", "N", 9600, "a;b")


@needs_str2str
@pytest.mark.parametrize("address, reason", [("user:wrong@{}/MNT1", "unauthorized (401)"),
                                             ("user:pass@{}/NOPE", "mountpoint not served (sourcetable returned)")])
def test_refusals_of_str2str_back_off(caster, address, reason):
    rec = Recorder()
    with running("ntrip://" + address.format(f"127.0.0.1:{caster[2]}"), rec, max_backoff=2) as client:
        until(lambda: len(client.stats.retry_delays) >= 3)  # then stopped within its 2 s wait
    stats = client.stats
    assert rec.states == [("disconnected", reason)] and stats.last_error == reason  # once, not at each retry
    assert stats.retry_delays[:3] == [1.0, 2.0, 2.0] and stats.attempts == 3 and stats.connects == 0 and not rec.pieces


@needs_str2str
def test_caster_restart(caster, epochs):
    rec = Recorder()
    with running(f"ntrip://user:pass@127.0.0.1:{caster[2]}/MNT1", rec, max_backoff=1) as client:
        until(lambda: rec.pieces)
        caster[3].terminate()
        caster[3].wait(TIMEOUT)
        until(lambda: "disconnected" in rec.words())
        before = len(rec.pieces)
        time.sleep(1.5)  # a retry or two refused
        caster[3] = start_caster(caster[1], caster[2])
        until(lambda: rec.words().count("connected") == 2 and len(rec.pieces) > before + 2)
    assert rec.words() == ["connected", "disconnected", "connected"]
    assert rec.states[1][1] in ("closed by the caster", "connection reset by the caster")
    assert client.stats.reconnects == 1 and client.stats.attempts >= 3
    assert t.read_rtcm3(whole_epochs(b"".join(rec.pieces[before:]), epochs)).crc_failures == 0


@needs_str2str
def test_silent_stream_outage_and_recovery(caster):
    rec = Recorder()
    try:
        with running(f"ntrip://user:pass@127.0.0.1:{caster[2]}/MNT1", rec, outage_after=1.5) as client:
            for outages in (1, 2):  # the second after the stream flowed again for a while
                until(lambda: rec.pieces)
                time.sleep(1.0 * (outages - 1))
                caster[0].send_signal(signal.SIGSTOP)
                until(lambda: rec.words().count("outage") == outages, timeout=5)
                time.sleep(0.5)
                caster[0].send_signal(signal.SIGCONT)
                until(lambda: rec.words().count("recovered") == outages, timeout=5)
            time.sleep(1.0)
    finally:
        caster[0].send_signal(signal.SIGCONT)
    assert rec.words() == ["connected", "outage", "recovered", "outage", "recovered"]
    gaps = client.stats.gaps
    assert len(gaps) == 2 and all(1.9 < gap < 4.5 and abs(start - time.time()) < 15 for start, gap in gaps)
    assert client.stats.longest_gap == max(gap for _, gap in gaps)


# Straight from the replay, and from small socket servers.

def test_tcp_from_replay_and_a_half_dead_connection(epochs):
    replay, port = start_replay()
    rec = Recorder()
    try:
        with running(f"tcp://127.0.0.1:{port}", rec, outage_after=1.0, max_backoff=1) as client:
            until(lambda: len(rec.pieces) >= 3)
            assert t.read_rtcm3(whole_epochs(rec.data(), epochs)).obs.num_epochs >= 2
            replay.send_signal(signal.SIGSTOP)  # the kernel still accepts connections: they stay silent
            until(lambda: "disconnected" in rec.words(), timeout=8)
            time.sleep(1.5)
            replay.send_signal(signal.SIGCONT)
            until(lambda: rec.words().count("connected") == 2)
    finally:
        kill(replay)
    assert rec.states[:3] == [("connected", "tcp"), ("outage", "no data for 1 s"), ("disconnected", "no data for 3 s")]
    assert rec.words() == ["connected", "outage", "disconnected", "connected"] and client.stats.reconnects >= 1


def test_chunked_stream_across_arbitrary_pieces(epochs):
    payload, rng = frames(epochs, 8), random.Random(3)
    encoded, i = b"", 0
    while i < len(payload):
        size = rng.randint(1, 700)
        encoded += b"%x\r\n%s\r\n" % (len(payload[i:i + size]), payload[i:i + size])
        i += size
    encoded += b"0\r\n\r\n"

    def handler(peer, conn):
        peer.read_request(conn)
        conn.sendall(b"HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nTransfer-Encoding: chunked\r\n\r\n")
        i = 0
        while i < len(encoded):  # slices of 1 to 60 bytes, apart in time: the reads end anywhere
            step = rng.randint(1, 60)
            conn.sendall(encoded[i:i + step])
            i += step
            time.sleep(0.001)
        time.sleep(2)

    peer, rec = Peer(handler), Recorder()
    try:
        with running(f"ntrip://us%20er:p%3Aw@127.0.0.1:{peer.port}/MNT", rec):
            until(lambda: "disconnected" in rec.words())
    finally:
        peer.close()
    assert rec.data() == payload and len(rec.pieces) > 5 and t.read_rtcm3(rec.data()).obs.num_epochs == 8
    assert rec.states == [("connected", "Ntrip/2.0"), ("disconnected", "stream ended by the caster (last chunk)")]
    request = peer.requests[0]
    assert request.startswith("GET /MNT HTTP/1.1\r\n") and f"Host: 127.0.0.1:{peer.port}\r\n" in request
    assert f"Authorization: Basic {base64.b64encode(b'us er:p:w').decode()}\r\n" in request


def test_garbage_between_frames_passes_through_and_failing_callbacks_do_not_stop_it(epochs):
    rng = random.Random(5)
    parts = []
    for _, data in epochs[:10]:
        parts += [bytes(rng.randrange(256) for _ in range(rng.randint(1, 300))) + b"\xd3\x00\x05junk", data]
    parts.append(bytes(1100))  # room for a candidate frame the junk began near the end

    def handler(peer, conn):
        for part in parts:
            conn.sendall(part)
            time.sleep(0.01)
        time.sleep(2)

    class Failing(Recorder):
        def on_data(self, *args):
            super().on_data(*args)
            raise RuntimeError("a consumer that fails")

        def on_state(self, *args):
            super().on_state(*args)
            raise RuntimeError("a consumer that fails")

    peer, rec = Peer(handler), Failing()
    try:
        with running(f"tcp://127.0.0.1:{peer.port}", rec) as client:
            until(lambda: len(rec.data()) == len(b"".join(parts)))
            assert client.running
    finally:
        peer.close()
    assert rec.data() == b"".join(parts) and rec.words() == ["connected"]
    stream = t.read_rtcm3(rec.data())
    assert stream.obs.num_epochs == 10 and stream.skipped_bytes > 10 * 8 and stream.crc_failures >= 10


def test_ntrip1_only_caster_gets_the_ntrip1_request(epochs):
    def handler(peer, conn):
        if " HTTP/1.1\r\n" in peer.read_request(conn):
            return conn.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n")
        conn.sendall(b"ICY 200 OK\r\nServer: old caster\r\n\r\n" + frames(epochs, 3))  # and closes

    peer, rec = Peer(handler), Recorder()
    try:
        with running(f"ntrip://127.0.0.1:{peer.port}/OLD", rec) as client:
            until(lambda: rec.data() == frames(epochs, 3) * 2)
    finally:
        peer.close()
    # After the fallback opened a stream, the reconnection asks in NTRIP 1 at once.
    assert [r.split("\r\n")[0] for r in peer.requests] == ["GET /OLD HTTP/1.1"] + ["GET /OLD HTTP/1.0"] * 2
    assert rec.states[:3] == [("connected", "Ntrip/1.0"), ("disconnected", "closed by the caster"),
                              ("connected", "Ntrip/1.0")] and client.stats.attempts == 3


@pytest.mark.parametrize("answer, reason", [
    (b"HTTP/1.1 404 Not Found\r\n\r\n", "mountpoint not found (404)"),
    (b"HTTP/1.1 200 OK\r\nContent-Type: gnss/sourcetable\r\n\r\nSTR;X;\r\nENDSOURCETABLE\r\n",
     "mountpoint not served (sourcetable returned)"),
    (b"HTTP/1.1 503 Service Unavailable\r\n\r\n", "refused: 503 Service Unavailable"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", "bad chunked transfer: bad chunk size line"),
    (None, "connection refused"),
])
def test_fault_answers(answer, reason):
    peer, rec = Peer(answering(answer, 0.5)), Recorder()
    port = peer.port if answer else free_port()
    try:
        with running(f"ntrip://127.0.0.1:{port}/M", rec):
            until(lambda: rec.states)
    finally:
        peer.close()
    assert len(rec.states) == 1 and rec.states[0][0] == "disconnected" and rec.states[0][1].startswith(reason)


def test_backoff_starts_again_after_a_good_connection(epochs):
    payload, served = frames(epochs, 12), []

    def handler(peer, conn):  # the others close at once
        served.append(time.monotonic())
        if len(served) == 3:  # 1.5 s of stream
            step = len(payload) // 15 + 1
            for i in range(0, len(payload), step):
                conn.sendall(payload[i:i + step])
                time.sleep(0.1)
        elif len(served) == 4:  # a moment's
            conn.sendall(payload[:100])

    peer, rec = Peer(handler), Recorder()
    try:
        with running(f"tcp://127.0.0.1:{peer.port}", rec, max_backoff=4, stable_after=1.0) as client:
            until(lambda: len(client.stats.retry_delays) >= 5)
    finally:
        peer.close()
    # 4.0 third without the good connection; a moment's data makes no good connection
    assert client.stats.retry_delays[:5] == [1.0, 2.0, 1.0, 2.0, 4.0]
    assert rec.words() == ["disconnected", "connected", "disconnected", "connected", "disconnected"]
    assert rec.data() == payload + payload[:100] and [round(b - a) for a, b in zip(served, served[1:])][:2] == [1, 2]


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    folder = tmp_path_factory.mktemp("tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(folder / "key.pem"),
                    "-out", str(folder / "cert.pem")], check=True, capture_output=True, timeout=TIMEOUT)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(folder / "cert.pem", folder / "key.pem")
    return folder / "cert.pem", context


def test_ntrips_verifies_the_certificate(certificate, epochs, monkeypatch):
    peer = Peer(answering(b"ICY 200 OK\r\n" + frames(epochs, 3)), tls=certificate[1])
    untrusted, trusted = Recorder(), Recorder()
    try:
        with running(f"ntrips://u:p@127.0.0.1:{peer.port}/SECURE", untrusted):
            until(lambda: untrusted.states)
        monkeypatch.setenv("SSL_CERT_FILE", str(certificate[0]))  # the system's store, as OpenSSL reads it
        with running(f"ntrips://u:p@127.0.0.1:{peer.port}/SECURE", trusted):
            until(lambda: trusted.data() == frames(epochs, 3))
    finally:
        peer.close()
    assert untrusted.words() == ["disconnected"] and "TLS failure: certificate verify failed" in untrusted.states[0][1]
    assert trusted.states == [("connected", "Ntrip/1.0")] and "Authorization: Basic" in peer.requests[-1]


# Latency, rate, corruption.

def test_leap_seconds_and_latency():
    days = [(1980, 1, 6), (1999, 6, 1), (2016, 12, 31, 23, 59, 59), (2017, 1, 1, 0, 0, 18), (2024, 3, 5)]
    assert [timing.gps_minus_utc(datetime.datetime(*d)) for d in days] == [0, 13, 17, 18, 18]
    gps = datetime.datetime(2024, 3, 5, 7, 0, 18)
    assert timing.gps_to_utc(gps) == datetime.datetime(2024, 3, 5, 7)
    host = datetime.datetime(2024, 3, 5, 7, 0, 1, 250000, tzinfo=datetime.timezone.utc).timestamp()
    assert timing.latency(gps, host) == pytest.approx(1.25)
    assert timing.latency((gps - datetime.datetime(1980, 1, 6)).total_seconds(), host) == pytest.approx(1.25)
    with pytest.raises(ValueError, match="without a zone"):
        timing.latency(gps.replace(tzinfo=datetime.timezone.utc), host)


def test_observation_rate_finds_gaps():
    rate, start = timing.ObservationRate(), datetime.datetime(2024, 3, 5, 7)
    at = [start + datetime.timedelta(seconds=30 * k) for k in [0, 1, 2, 3, 4, 4, 7, 8, 9, 11]]
    found = [gap for gap in map(rate.add, at) if gap]
    assert found == rate.gaps == [(at[4], at[6], 90.0), (at[8], at[9], 60.0)]
    assert rate.interval == 30.0 and rate.rate == pytest.approx(1 / 30) and rate.repeated == 1 and rate.epochs == 9
    early = timing.ObservationRate()
    assert [early.add(s) for s in (0.0, 1.0, 30.0)] == [None, None, None]  # too few intervals to judge


def feed(watch, counts):
    """Per-piece (good, failed) increments fed as cumulative counters; the state changes, in order."""
    changes, good, failed = [], 0, 0
    for i, (g, f) in enumerate(counts):
        good, failed = good + g, failed + f
        if change := watch.update(good, failed):
            changes.append((i, change))
    return changes


def test_corruption_watch_on_a_clean_stream():
    watch, clean = CorruptionWatch(window=200), [(10, 0)] * 100
    assert feed(watch, clean) == [] and watch.baseline == pytest.approx(1 / 801)  # 800 clean frames of history
    changes = feed(watch := CorruptionWatch(window=200), clean + [(5, 5)] * 4 + clean)
    assert [c for _, c in changes] == ["corrupted", "recovered"] and 100 <= changes[0][0] < 104 < changes[1][0]
    assert watch.state == "sound" and watch.history_failures == 0  # the corrupted window never joined the history
    watch = CorruptionWatch(window=50)
    feed(watch, [(10, 0)] * 20)
    total = watch.history_frames + watch.recent[1]
    assert watch.update(5, 0) is None and watch.update(8, 1) is None  # a new decoder: its counts since its start
    assert watch.history_frames + watch.recent[1] == total + 9


def test_corruption_watch_judges_a_noisy_stream_by_its_own_rate():
    rng = random.Random(11)
    noisy = [(10 - f, f) for f in (sum(rng.random() < 0.03 for _ in range(10)) for _ in range(400))]  # 3 % fail
    watch = CorruptionWatch(window=200)
    assert feed(watch, noisy) == [] and 0.02 < watch.baseline < 0.04
    assert [c for _, c in feed(CorruptionWatch(window=200), noisy + [(7, 3)] * 30)] == ["corrupted"]
    # The same 3 % on a stream whose history was clean is corruption.
    assert [c for _, c in feed(CorruptionWatch(window=200), [(10, 0)] * 200 + noisy[:100])] == ["corrupted"]
    assert binomial_tail(0, 10, 0.1) == 1.0 and binomial_tail(11, 10, 0.1) == 0.0
    assert binomial_tail(3, 10, 0.5) == pytest.approx(0.9453125)
    assert binomial_tail(4, 200, 0.001) == pytest.approx(5.5322622658978e-05, rel=1e-9)


@pytest.mark.parametrize("argv, message", [
    (["tcp://127.0.0.1:1", "ntrip://127.0.0.1:2/MNT1", "ntrip://u:p@127.0.0.1:3/MNT1"],
     "ntrip://u@127.0.0.1:3/MNT1: station MNT1 is given twice (also ntrip://127.0.0.1:2/MNT1)"),
    (["ntrip://127.0.0.1:2"], "ntrip://127.0.0.1:2: name the mountpoints (HOST:PORT/MOUNT,...) or give --all"),
    (["http://127.0.0.1:2/M"], "http://127.0.0.1:2/M"),
])
def test_the_command_refuses_addresses_it_cannot_watch(argv, message):
    done = subprocess.run([sys.executable, "-m", "tessora_cn0", "monitor", *argv], capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert done.returncode == 2 and message in done.stderr.splitlines()[-1]
    assert "p@" not in done.stderr  # no password in what an operator's log keeps
