"""`cove` listeners with real clients: mqtts:// and wss:// with certificates
made here by openssl (paho tls_set, mosquitto_pub/sub --cafile, client
certificates with --require-cert), IPv6 with -h ::1, loopback-only defaults,
TLS session resumption, the closing alert of a close the broker decides on, the warning beyond loopback, and the refusals: a taken WebSocket port, an
empty --auth file, malformed --listen URLs."""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, free_port, wait_until  # noqa: E402

BIN = os.environ["COVE_BIN"]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def make_certs(d):
    """A CA, a server certificate for 127.0.0.1, ::1 and localhost, a client
    certificate from the CA and one self-signed client certificate."""
    p = lambda n: os.path.join(d, n)  # noqa: E731
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
            "-keyout", p("ca.key"), "-out", p("ca.crt"))
    with open(p("san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n")
    for name, cn in (("server", "localhost"), ("client", "alice")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn,
                "-keyout", p(name + ".key"), "-out", p(name + ".csr"))
        extra = ["-extfile", p("san.ext")] if name == "server" else []
        openssl("x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-days", "2", "-out", p(name + ".crt"), *extra)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=mallory",
            "-keyout", p("rogue.key"), "-out", p("rogue.crt"))
    return p


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Sub:
    """A paho subscriber (TCP or WebSocket, with TLS) collecting payloads."""

    def __init__(self, port, ca, transport="tcp", topic="t/#"):
        self.got = []
        self.ready = threading.Event()
        self.c = mqtt.Client(client_id="sub-" + transport, transport=transport)
        self.c.tls_set(ca_certs=ca)
        self.c.on_connect = lambda c, u, f, rc: c.subscribe(topic, 1)
        self.c.on_subscribe = lambda c, u, mid, granted: self.ready.set()
        self.c.on_message = lambda c, u, m: self.got.append(m.payload)
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        assert self.ready.wait(10), "no SUBACK over TLS (%s)" % transport

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def mosquitto_pub(*args):
    return subprocess.run(["mosquitto_pub", *args], capture_output=True, text=True, timeout=30)


def tls_clients(p):
    mqtts, wss = free_port(), free_port()
    v6 = free_port() if ipv6_loopback() else None
    args = ["--no-persist", "--listen", "mqtts://127.0.0.1:%d" % mqtts,
            "--listen", "wss://localhost:%d" % wss,
            "--tls-cert", p("server.crt"), "--tls-key", p("server.key")]
    if v6:
        args += ["--listen", "mqtts://[::1]:%d" % v6]
    with Cove(*args) as broker:
        listening(mqtts, wss, *([v6] if v6 else []))
        # paho over mqtts and over wss, both receiving one message each way.
        tcp_sub = Sub(mqtts, p("ca.crt"))
        ws_sub = Sub(wss, p("ca.crt"), transport="websockets")
        big = b"x" * 200000  # larger than many TLS records
        r = mosquitto_pub("-h", "127.0.0.1", "-p", str(mqtts), "--cafile", p("ca.crt"),
                          "-t", "t/1", "-m", "over-tls", "-q", "1")
        assert r.returncode == 0, r.stderr
        pub = mqtt.Client(client_id="pub-ws", transport="websockets")
        pub.tls_set(ca_certs=p("ca.crt"))
        pub.connect("127.0.0.1", wss)
        pub.loop_start()
        pub.publish("t/2", big, qos=1).wait_for_publish()
        pub.disconnect()
        pub.loop_stop()
        if v6:
            r = mosquitto_pub("-h", "::1", "-p", str(v6), "--cafile", p("ca.crt"),
                              "-t", "t/3", "-m", "over-ipv6")
            assert r.returncode == 0, r.stderr
        want = [b"over-tls", big] + ([b"over-ipv6"] if v6 else [])
        for s in (tcp_sub, ws_sub):
            assert wait_until(lambda: len(s.got) >= len(want), 15), [len(g) for g in s.got]
            assert s.got == want, [g[:20] for g in s.got]
            s.close()
        # A client that does not speak TLS, and one that does not trust the
        # server's CA, get nothing; the broker goes on serving.
        r = mosquitto_pub("-h", "127.0.0.1", "-p", str(mqtts), "-t", "t/x", "-m", "plain")
        assert r.returncode != 0
        r = mosquitto_pub("-h", "127.0.0.1", "-p", str(mqtts), "--cafile", p("rogue.crt"),
                          "-t", "t/x", "-m", "untrusted")
        assert r.returncode != 0
        r = mosquitto_pub("-h", "127.0.0.1", "-p", str(broker.port), "-t", "t/x", "-m", "plain")
        assert r.returncode == 0, r.stderr
    return 3


def client_certificates(p):
    mqtts = free_port()
    with Cove("--no-persist", "--listen", "mqtts://127.0.0.1:%d" % mqtts, "--tls-cert",
              p("server.crt"), "--tls-key", p("server.key"), "--tls-ca", p("ca.crt"),
              "--require-cert"):
        listening(mqtts)
        base = ["-h", "127.0.0.1", "-p", str(mqtts), "--cafile", p("ca.crt"), "-t", "c", "-m", "m"]
        assert mosquitto_pub(*base).returncode != 0, "accepted without a client certificate"
        r = mosquitto_pub(*base, "--cert", p("rogue.crt"), "--key", p("rogue.key"))
        assert r.returncode != 0, "accepted a certificate the CA did not sign"
        r = mosquitto_pub(*base, "--cert", p("client.crt"), "--key", p("client.key"))
        assert r.returncode == 0, r.stderr
    return 1


def resumption(p):
    """A client that kept its session resumes it (TLS 1.2 and 1.3), over many
    connections in a row: the listener resumes from its tickets alone."""
    mqtts = free_port()
    connect = bytes([0x10, 13, 0, 4]) + b"MQTT" + bytes([4, 2, 0, 30, 0, 1]) + b"r"
    with Cove("--no-persist", "--listen", "mqtts://127.0.0.1:%d" % mqtts, "--tls-cert",
              p("server.crt"), "--tls-key", p("server.key")):
        listening(mqtts)
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            ctx = ssl.create_default_context(cafile=p("ca.crt"))
            ctx.minimum_version = ctx.maximum_version = version
            session, reused = None, []
            for _ in range(4):
                with socket.create_connection(("127.0.0.1", mqtts), timeout=10) as raw:
                    with ctx.wrap_socket(raw, server_hostname="localhost",
                                         session=session) as t:
                        # The CONNACK is read before the session is kept: a
                        # TLS 1.3 ticket comes after the handshake.
                        t.sendall(connect)
                        ack = b""
                        while len(ack) < 4:
                            chunk = t.recv(4 - len(ack))
                            assert chunk, "closed before CONNACK"
                            ack += chunk
                        assert ack == bytes([0x20, 2, 0, 0]), ack
                        reused.append(t.session_reused)
                        session = t.session
            assert reused == [False, True, True, True], (version, reused)
    return 1


def graceful_close(p):
    """A TLS client the broker closes on (here for a malformed CONNECT) that
    keeps sending reads an orderly end: the closing alert, not a reset."""
    mqtts = free_port()
    with Cove("--no-persist", "--listen", "mqtts://127.0.0.1:%d" % mqtts, "--tls-cert",
              p("server.crt"), "--tls-key", p("server.key")):
        listening(mqtts)
        ctx = ssl.create_default_context(cafile=p("ca.crt"))
        with socket.create_connection(("127.0.0.1", mqtts), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as t:
                t.sendall(bytes([0x10, 0]))
                for _ in range(20):
                    t.sendall(bytes([0xC0, 0]))  # PINGREQ, still sending
                assert t.recv(100) == b"", "data after a malformed CONNECT"
    return 1


def listening_addresses(port):
    """Local addresses with a listening socket on port, from /proc/net/tcp{,6}."""
    found = set()
    for name in ("tcp", "tcp6"):
        try:
            lines = open("/proc/net/" + name).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            addr, p = f[1].split(":")
            if int(p, 16) == port and f[3] == "0A":
                found.add(addr)
    return found


def listening(*ports):
    """Waits until every port has a listening socket: Cove waits for its
    plain port alone, and the TLS listeners open after it (without a
    connection, which would count as a failed handshake)."""
    assert wait_until(lambda: all(listening_addresses(x) for x in ports), 10), ports


def loopback_defaults():
    ws = free_port()
    with Cove("--no-persist", ws_port=ws) as broker:
        # Plain TCP and WebSocket on 127.0.0.1 and, where there is one, ::1; nothing else.
        # (Cove waits for the first; the others open after it.)
        for port in (broker.port, ws):
            want = {"0100007F"}
            if ipv6_loopback():
                want.add("00000000000000000000000001000000")
            assert wait_until(lambda: listening_addresses(port) == want, 10), (
                port, listening_addresses(port))
        if ipv6_loopback():
            r = mosquitto_pub("-h", "::1", "-p", str(broker.port), "-t", "a", "-m", "b")
            assert r.returncode == 0, r.stderr
        rc, _, err = broker.stop()
        assert "warning" not in err, err
    # Beyond loopback without credentials: a warning; with credentials: none.
    with Cove("--no-persist", "--bind", "0.0.0.0") as broker:
        assert listening_addresses(broker.port) == {"00000000"}
        _, _, err = broker.stop()
        assert "cove: warning: listening on 0.0.0.0 beyond loopback with no credentials" in err, err
    with tempfile.NamedTemporaryFile("w", suffix=".json") as auth:
        auth.write('[{"username":"u","password":"p"}]')
        auth.flush()
        with Cove("--no-persist", "--bind", "0.0.0.0", "--auth", auth.name) as broker:
            _, _, err = broker.stop()
            assert "warning" not in err, err
    return 3


def refusals():
    # A WebSocket port that is taken ends cove with status 1 and the reason.
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    ws = blocker.getsockname()[1]
    r = subprocess.run([BIN, "--port", str(free_port()), "--ws-port", str(ws), "--no-persist"],
                       capture_output=True, text=True, timeout=20)
    blocker.close()
    assert r.returncode == 1, (r.returncode, r.stderr)
    assert "cove: cannot listen on websocket port %d: Address already in use" % ws in r.stderr, \
        r.stderr
    # An --auth file without users would start with no check at all.
    for text in ("", " \n", "[]", '{"users": [ ]}'):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as auth:
            auth.write(text)
            auth.flush()
            r = subprocess.run([BIN, "--port", str(free_port()), "--ws-port", "0", "--no-persist",
                                "--auth", auth.name], capture_output=True, text=True, timeout=20)
            assert r.returncode == 1, (text, r)
            assert "holds no users" in r.stderr, r.stderr
    # Malformed listener flags are usage errors.
    for flags in (["--listen", "http://127.0.0.1:80"], ["--listen", "mqtt://::1:80"],
                  ["--listen", "mqtt://127.0.0.1"], ["--listen", "mqtt://127.0.0.1:0"],
                  ["--listen", "mqtts://127.0.0.1:8883"], ["--bind", "my-host"]):
        r = subprocess.run([BIN, "--port", str(free_port()), "--ws-port", "0", "--no-persist",
                            *flags], capture_output=True, text=True, timeout=20)
        assert r.returncode == 2, (flags, r)
    return 3


def main():
    with tempfile.TemporaryDirectory(prefix="cove-certs-") as d:
        p = make_certs(d)
        passed = tls_clients(p) + client_certificates(p) + resumption(p) + graceful_close(p)
    passed += loopback_defaults() + refusals()
    print("tls listeners: %d passed, 0 failed" % passed)


if __name__ == "__main__":
    main()
