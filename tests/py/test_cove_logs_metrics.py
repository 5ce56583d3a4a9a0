"""What goes wrong shows in `cove -v` and in the metrics: a refused login, an
access-rule denial (publish and subscribe, with user, client, topic and
action), a failed TLS handshake with its reason, a bridge that connects and
loses its link (to Debian's Mosquitto), and a WebSocket close frame 1000 or
1001 logged as a normal disconnect. The metrics count the same and pass the
Prometheus text parser (and promtool when installed)."""
import base64
import http.client
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from bridgetest import Mosquitto, bridge_file  # noqa: E402
from covetest import CoveLines, add_password, free_port, wait_port, wait_until  # noqa: E402
from rawmqtt import _str, connect_packet, packet  # noqa: E402
from test_tls_listeners import make_certs  # noqa: E402

BIN = os.environ["COVE_BIN"]


def metrics(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/metrics")
    body = conn.getresponse().read().decode()
    conn.close()
    return body


def sample(body, line_start):
    for line in body.splitlines():
        if line.startswith(line_start + " "):
            return float(line.rsplit(" ", 1)[1])
    return None


def drain(s):
    """Reads until the broker closes the connection (or 5 s pass)."""
    s.settimeout(5)
    try:
        while s.recv(4096):
            pass
    except OSError:
        pass


def ws_close(port, code, client_id):
    """A WebSocket client: upgrade, CONNECT, then a close frame with code."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Protocol: mqtt\r\n\r\n" % key).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    assert b" 101 " in head, head

    def frame(opcode, payload):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked

    login = _str("MQTT") + bytes([4, 0xC2]) + b"\x00\x3c"  # user name, password, clean
    s.sendall(frame(2, packet(0x10, login + _str(client_id) + _str("alice") + _str("secret"))))
    got = s.recv(4096)
    assert got[2:6] == b"\x20\x02\x00\x00", got
    s.sendall(frame(8, struct.pack("!H", code)))
    drain(s)
    s.close()


def main():
    d = tempfile.mkdtemp(prefix="cove-logs-")
    remote = None
    try:
        p = make_certs(d)
        pw = add_password(os.path.join(d, "pw.txt"), "alice", "secret")
        acl = os.path.join(d, "acl.txt")
        with open(acl, "w") as f:
            f.write("user alice\ntopic readwrite ok/#\n")
        remote = Mosquitto()
        bridges = bridge_file(d, [{"name": "hub", "address": "127.0.0.1", "port": remote.port,
                                   "reconnect_min_ms": 200, "reconnect_max_ms": 400,
                                   "topics": [{"filter": "ok/#", "direction": "out"}]}])
        port, ws, tls, mport = free_port(), free_port(), free_port(), free_port()
        with CoveLines("--port", str(port), "--ws-port", str(ws), "--bind", "127.0.0.1",
                       "--listen", "mqtts://127.0.0.1:%d" % tls, "--tls-cert", p("server.crt"),
                       "--tls-key", p("server.key"), "--password-file", pw, "--acl-file", acl,
                       "--bridge", bridges, "--metrics", "127.0.0.1:%d" % mport, "-v",
                       "--no-persist", "--stats-interval", "0", cwd=d) as b:
            assert wait_port(port) and wait_port(mport), b.err
            has = lambda pattern: b.wait_line(lambda l: pattern in l)  # noqa: E731
            assert has("Bridge hub connected to 127.0.0.1:%d." % remote.port), b.out

            # A refused login.
            codes = []
            bad = mqtt.Client(client_id="intruder")
            bad.username_pw_set("alice", "wrong")
            bad.on_connect = lambda cl, u, f, rc: codes.append(rc)
            bad.connect("127.0.0.1", port)
            bad.loop_start()
            assert wait_until(lambda: codes, 10)
            bad.loop_stop()
            assert codes == [5], codes
            assert has("Refused login from 127.0.0.1:"), b.out

            # ACL denials: a subscription and a publication.
            ok, subacks = [], []
            c = mqtt.Client(client_id="alice-1")
            c.username_pw_set("alice", "secret")
            c.on_connect = lambda cl, u, f, rc: ok.append(rc)
            c.on_subscribe = lambda cl, u, mid, granted: subacks.append(granted)
            c.connect("127.0.0.1", port)
            c.loop_start()
            assert wait_until(lambda: ok == [0], 10), ok
            c.subscribe("secret/#", 1)
            assert wait_until(lambda: subacks, 10)
            assert subacks == [(128,)], subacks
            c.publish("secret/x", "no", qos=1).wait_for_publish(10)
            assert has("Denied subscribe of secret/# to client alice-1 (u'alice') by the access "
                       "rules."), b.out
            assert has("Denied publish of secret/x to client alice-1 (u'alice') by the access "
                       "rules."), b.out

            # A TLS handshake that fails: plain MQTT bytes to the TLS port.
            with socket.create_connection(("127.0.0.1", tls), timeout=10) as s:
                s.sendall(connect_packet("not-tls") * 4)
                drain(s)
            line = has("TLS handshake from 127.0.0.1:")
            assert line and "failed: " in line and "wrong version number" in line, b.out

            # WebSocket close frames 1000 and 1001 are a normal end; 1002 is not.
            for code, client_id in ((1000, "page-closed"), (1001, "page-left"), (1002, "ws-bad")):
                ws_close(ws, code, client_id)
            assert has("Client page-closed disconnected: client closed the WebSocket."), b.out
            assert has("Client page-left disconnected: client closed the WebSocket."), b.out
            assert has("Client ws-bad disconnected: protocol error."), b.out

            body = metrics(mport)
            want = {
                "cove_refused_logins_total": 1,
                'cove_acl_denied_total{action="subscribe"}': 1,
                'cove_acl_denied_total{action="publish"}': 1,
                'cove_acl_denied_total{action="receive"}': 0,
                "cove_tls_handshake_failures_total": 1,
                'cove_listener_connections{transport="tcp",address="127.0.0.1",port="%d",'
                'tls="false"}' % port: 1,
                'cove_listener_connections{transport="tcp",address="127.0.0.1",port="%d",'
                'tls="true"}' % tls: 0,
            }
            for name, value in want.items():
                assert sample(body, name) == value, (name, sample(body, name), body)
            assert sample(body, "cove_memory_limit_bytes") > 0, body
            assert sample(body, "cove_memory_used_bytes") >= 0, body
            from prometheus_client.parser import text_string_to_metric_families
            names = {f.name for f in text_string_to_metric_families(body)}
            assert {"cove_acl_denied", "cove_listener_connections",
                    "cove_memory_used_bytes"} <= names, names
            if shutil.which("promtool"):
                r = subprocess.run(["promtool", "check", "metrics"], input=body, text=True,
                                   capture_output=True, timeout=30)
                assert r.returncode == 0, r.stdout + r.stderr

            # The bridge's remote goes away.
            remote.stop()
            line = has("Bridge hub lost its link to 127.0.0.1:%d: " % remote.port)
            assert line, b.out
            c.disconnect()
            c.loop_stop()
            assert b.stop() == 0, b.err
    finally:
        if remote:
            remote.close()
        shutil.rmtree(d, ignore_errors=True)
    print("cove logs and metrics: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
