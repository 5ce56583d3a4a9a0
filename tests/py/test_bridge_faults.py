"""Bridges seen from the host (libcove.so through ctypes): descriptions
refused with the bridge and field named, the status report (never the
password), a remote that refuses the credentials (backoff, the reason shown,
no busy loop), a link that stalls behind a proxy (keep-alive rebuilds it), a
hostile remote (garbage, an oversize packet, a flood) that closes only the
link, the health, metrics and $SYS views, a TLS remote whose certificate
names another host, and the bounds of the reconnect interval."""
import ctypes
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from covelib import load, reexec_for_sanitizer  # noqa: E402
from covetest import free_port, wait_until  # noqa: E402
from bridgetest import Collector, Mosquitto, make_certs, publish, run_tests  # noqa: E402

reexec_for_sanitizer()
lib = load()
for name, args, res in [("mqtt_add_bridge", [ctypes.c_char_p], ctypes.c_int),
                        ("mqtt_clear_bridges", [], ctypes.c_int),
                        ("mqtt_get_bridges_json", [], ctypes.c_char_p),
                        ("mqtt_get_health_json", [], ctypes.c_char_p),
                        ("mqtt_get_metrics_text", [], ctypes.c_char_p),
                        ("mqtt_set_sys_interval", [ctypes.c_int], ctypes.c_int),
                        ("mqtt_set_persistence_enabled", [ctypes.c_int], ctypes.c_int)]:
    getattr(lib, name).argtypes = args
    getattr(lib, name).restype = res


def add(desc):
    return lib.mqtt_add_bridge(json.dumps(desc).encode())


def err():
    return lib.mqtt_last_error().decode()


def status(name):
    for b in json.loads(lib.mqtt_get_bridges_json()):
        if b["name"] == name:
            return b
    return None


def start():
    port = free_port()
    lib.mqtt_set_persistence_enabled(0)
    assert lib.mqtt_broker_start(port, 0, None) == 0, err()
    return port


def stop():
    assert lib.mqtt_broker_stop() == 0
    assert lib.mqtt_clear_bridges() == 0


def br(name, port, **kw):
    b = {"name": name, "address": "127.0.0.1", "port": port, "keepalive": 2,
         "reconnect_min_ms": 200, "reconnect_max_ms": 1000,
         "topics": [{"filter": "out/#", "direction": "out", "qos": 1},
                    {"filter": "in/#", "direction": "in", "qos": 1}]}
    b.update(kw)
    return b


def local_round_trip(port):
    """A local client publishes and receives through the embedded broker."""
    c = Collector(port, [("local/#", 1)])
    publish(port, [("local/ping", b"pong", 1, False)])
    ok = wait_until(lambda: c.messages(), 10)
    c.close()
    return ok


def test_descriptions():
    base = {"name": "ok", "address": "h", "topics": [{"filter": "a/#"}]}
    bad = [
        ({"address": "h", "topics": [{"filter": "a"}]}, "bridge ?: name"),
        (dict(base, name="x" * 65), "name"),
        (dict(base, name="../etc"), "bridge ../etc: name"),
        (dict(base, port="1883"), "bridge ok: port"),
        (dict(base, protocol="4"), "bridge ok: protocol"),
        (dict(base, keepalive=-1), "bridge ok: keepalive"),
        (dict(base, topics=[]), "bridge ok: topics"),
        (dict(base, topics=[{"filter": "a", "qos": 3}]), "bridge ok: topics[0].qos"),
        (dict(base, topics=[{"filter": "a", "remote_prefix": "x/#/"}]),
         "bridge ok: topics[0].remote_prefix"),
        (dict(base, topics=[{"filter": "a"}, {"filter": "b+"}]), "bridge ok: topics[1].filter"),
        (dict(base, reconnect_min_ms=5000, reconnect_max_ms=1000), "bridge ok: reconnect_max_ms"),
        (dict(base, queue_max_mb=0), "bridge ok: queue_max_mb"),
        (dict(base, tls={"cert": "c.pem"}), "bridge ok: tls.key"),
        (dict(base, bridge_flag=True, protocol="5"), "bridge ok: bridge_flag"),
        (dict(base, colour="red"), "bridge ok: colour"),
    ]
    for desc, want in bad:
        assert add(desc) == -1, desc
        assert want in err(), (want, err())
    assert lib.mqtt_add_bridge(b"[{") == -1 and "not JSON" in err()
    # An array is refused whole when one of its bridges is bad.
    assert lib.mqtt_add_bridge(json.dumps([base, dict(base, name="two", port=0)]).encode()) == -1
    assert json.loads(lib.mqtt_get_bridges_json()) == []
    assert add(base) == 0
    assert add(base) == -1 and "bridge ok: name: already in use" in err()
    assert lib.mqtt_clear_bridges() == 0
    assert json.loads(lib.mqtt_get_bridges_json()) == []


def test_refused_credentials():
    d = tempfile.mkdtemp()
    os.chmod(d, 0o755)
    pw = os.path.join(d, "passwd")
    subprocess.run(["mosquitto_passwd", "-b", "-c", pw, "edge", "right"], check=True,
                   capture_output=True)
    os.chmod(pw, 0o644)
    remote = Mosquitto(extra=["allow_anonymous false", "password_file " + pw])
    try:
        assert add(br("creds", remote.port, username="edge", password="wrong-secret-9")) == 0
        port = start()
        try:
            assert wait_until(lambda: "refused" in status("creds")["last_error"], 10), \
                status("creds")
            s = status("creds")
            assert "not authorized" in s["last_error"] or "bad user name" in s["last_error"], s
            assert s["state"] != "connected"
            time.sleep(3)
            n = status("creds")["reconnects"]
            # Backoff from 200 ms doubling to 1 s: a handful in ~3.5 s, not hundreds.
            assert 1 <= n <= 12, n
            for text in [lib.mqtt_get_bridges_json(), lib.mqtt_get_health_json(),
                         lib.mqtt_get_metrics_text()]:
                assert b"wrong-secret-9" not in text
            assert local_round_trip(port)
        finally:
            stop()
    finally:
        remote.close()


class Proxy:
    """Forwards TCP between the bridge and the remote until paused; paused, it
    keeps both sockets open and forwards nothing (a stalled path)."""

    def __init__(self, target):
        self.target = target
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(8)
        self.port = self.srv.getsockname()[1]
        self.paused = threading.Event()
        self.conns = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                a, _ = self.srv.accept()
            except OSError:
                return
            self.conns += 1
            b = socket.create_connection(("127.0.0.1", self.target))
            for x, y in [(a, b), (b, a)]:
                threading.Thread(target=self.pipe, args=(x, y), daemon=True).start()

    def pipe(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                while self.paused.is_set():
                    time.sleep(0.05)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def test_stall_detected_by_keepalive():
    remote = Mosquitto()
    proxy = Proxy(remote.port)
    try:
        assert add(br("stall", proxy.port)) == 0
        port = start()
        try:
            assert wait_until(lambda: status("stall")["state"] == "connected", 10)
            proxy.paused.set()
            assert wait_until(lambda: "keep-alive" in status("stall")["last_error"], 15), \
                status("stall")
            proxy.paused.clear()
            assert wait_until(lambda: status("stall")["state"] == "connected" and
                              proxy.conns >= 2, 15), status("stall")
            far = Collector(remote.port, [("out/#", 1)])
            publish(port, [("out/after", b"stall", 1, False)])
            assert wait_until(lambda: far.messages(), 10)
            far.close()
        finally:
            stop()
    finally:
        remote.close()


def hostile_server(mode):
    """A remote that answers CONNECT and then misbehaves as `mode` says."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    stop_flag = threading.Event()

    def serve():
        srv.settimeout(0.2)
        while not stop_flag.is_set():
            try:
                c, _ = srv.accept()
            except OSError:
                continue
            try:
                c.recv(4096)
                if mode == "garbage":
                    c.sendall(b"\xff\x00garbage-not-mqtt" * 4)
                elif mode == "oversize":
                    c.sendall(b"\x20\x02\x00\x00" + b"\x30\xff\xff\xff\x7f")
                elif mode == "flood":
                    c.sendall(b"\x20\x02\x00\x00")
                    pkt = b"\x30" + bytes([2 + 4 + 100]) + b"\x00\x04in/x" + b"z" * 100
                    c.settimeout(0.5)
                    end = time.time() + 4
                    while time.time() < end and not stop_flag.is_set():
                        c.sendall(pkt * 200)
                time.sleep(0.5)
            except OSError:
                pass
            c.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    return srv, stop_flag, t


def test_hostile_remote():
    for mode, want in [("garbage", ""), ("oversize", "beyond the limit"), ("flood", "")]:
        srv, flag, t = hostile_server(mode)
        try:
            assert add(br("evil", srv.getsockname()[1])) == 0
            port = start()
            try:
                if mode == "flood":
                    assert wait_until(lambda: status("evil")["received"] > 1000, 10), \
                        status("evil")
                    # Local clients are served while the flood goes on.
                    assert local_round_trip(port)
                else:
                    assert wait_until(lambda: status("evil")["last_error"] != "", 10)
                    assert want in status("evil")["last_error"], status("evil")
                    assert status("evil")["state"] != "connected" or \
                        status("evil")["reconnects"] >= 1
                    assert local_round_trip(port)
            finally:
                stop()
        finally:
            flag.set()
            t.join()
            srv.close()


def test_reports():
    remote = Mosquitto()
    try:
        assert add(br("rep", remote.port, password="hidden-pw-1", username="u")) == 0
        lib.mqtt_set_sys_interval(1)
        port = start()
        try:
            assert wait_until(lambda: status("rep")["state"] == "connected", 10)
            health = json.loads(lib.mqtt_get_health_json())
            assert list(health)[-1] == "bridges", list(health)
            assert [b["name"] for b in health["bridges"]] == ["rep"]
            s = status("rep")
            for key in ["name", "state", "remote", "since", "last_error", "queued", "sent",
                        "received", "dropped", "reconnects"]:
                assert key in s, key
            assert s["remote"] == "127.0.0.1:%d" % remote.port
            assert b'cove_bridge_connected{bridge="rep"} 1' in lib.mqtt_get_metrics_text()
            sysc = Collector(port, [("$SYS/broker/connection/#", 0)])
            assert wait_until(lambda: ("$SYS/broker/connection/rep/state", b"1") in
                              [(t, p) for t, p, _, _ in sysc.messages()], 10), sysc.messages()
            remote.stop()
            assert wait_until(lambda: ("$SYS/broker/connection/rep/state", b"0") in
                              [(t, p) for t, p, _, _ in sysc.messages()], 10), sysc.messages()
            sysc.close()
            for text in [lib.mqtt_get_bridges_json(), lib.mqtt_get_health_json()]:
                assert b"hidden-pw-1" not in text
            # Adding while running is refused.
            assert add(br("late", 1)) == -1 and "stop the broker first" in err()
        finally:
            lib.mqtt_set_sys_interval(0)
            stop()
        # Without bridges the health report is as it was.
        port = start()
        assert "bridges" not in json.loads(lib.mqtt_get_health_json())
        stop()
    finally:
        remote.close()


def test_tls_host_name_checked():
    """A TLS remote whose certificate the trusted CA signed for another host
    name: with verification on, the link never comes up, whether the name
    checked is the address (127.0.0.1) or a server_name (localhost), and the
    status names the verification failure; the name the certificate was
    issued for gets through to the same remote."""
    d = tempfile.mkdtemp()
    os.chmod(d, 0o755)
    certs = make_certs(d, "other.example", "DNS:other.example")
    ca, cert, key = certs["ca.pem"], certs["server.pem"], certs["server.key"]
    remote = Mosquitto(tls=(ca, cert, key))
    try:
        assert add(br("byaddr", remote.tls_port, tls={"ca": ca})) == 0
        assert add(br("byname", remote.tls_port, tls={"ca": ca, "server_name": "localhost"})) == 0
        assert add(br("right", remote.tls_port,
                      tls={"ca": ca, "server_name": "other.example"})) == 0
        start()
        try:
            assert wait_until(lambda: status("right")["state"] == "connected", 10), \
                status("right")
            end = time.time() + 3
            while time.time() < end:
                for name in ("byaddr", "byname"):
                    assert status(name)["state"] != "connected", status(name)
                time.sleep(0.05)
            for name in ("byaddr", "byname"):
                s = status(name)
                assert s["reconnects"] >= 1, s
                assert "certificate verify failed" in s["last_error"], s
                assert "mismatch" in s["last_error"], s
        finally:
            stop()
    finally:
        remote.close()


def test_reconnect_interval_capped():
    """A remote that closes every connection at once, with reconnect_min_ms
    1000 and reconnect_max_ms 1500: the attempts come no closer than about
    the minimum and never further apart than about the maximum, however many
    fail in a row (0.5 s of slack each way for scheduling)."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    srv.settimeout(0.2)
    times, done = [], threading.Event()

    def serve():
        while not done.is_set():
            try:
                c, _ = srv.accept()
            except OSError:
                continue
            times.append(time.monotonic())
            c.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        assert add(br("capped", srv.getsockname()[1], reconnect_min_ms=1000,
                      reconnect_max_ms=1500)) == 0
        start()
        try:
            # Seven attempts take at most 9 s at 1.5 s apart; give them 16.
            wait_until(lambda: len(times) >= 7, 16)
        finally:
            stop()
        gaps = [round(b - a, 3) for a, b in zip(times, times[1:])][:6]
        assert len(gaps) == 6 and all(0.5 <= g <= 2.0 for g in gaps), gaps
    finally:
        done.set()
        t.join()
        srv.close()


def main():
    tests = [test_descriptions, test_refused_credentials, test_stall_detected_by_keepalive,
             test_hostile_remote, test_reports, test_tls_host_name_checked,
             test_reconnect_interval_capped]
    def tidy():
        if lib.mqtt_broker_status():
            lib.mqtt_broker_stop()
        lib.mqtt_clear_bridges()

    failed = run_tests("bridge faults", tests, tidy)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
