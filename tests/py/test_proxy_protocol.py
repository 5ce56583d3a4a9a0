"""`cove` listeners with ?proxy_protocol=1 behind a relay that plays the load
balancer: it prepends a PROXY header (v1 or v2) naming a source address of its
choosing and then passes bytes both ways. Real clients (paho over TCP and
wss://, mosquitto_pub over TCP and TLS) go through it; the -v log
names the header's source; a client that skips the relay is refused; the
first plain mqtt:// URL stays the TCP listener; malformed queries are usage
errors."""
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from bridgetest import make_certs  # noqa: E402
from covetest import Cove, free_port, wait_port, wait_until  # noqa: E402

BIN = os.environ["COVE_BIN"]
V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def header(version, source, sport, dport):
    """The PROXY header a balancer sends for a client at source:sport."""
    six = ":" in source
    if version == 1:
        dst = "2001:db8::1" if six else "192.0.2.1"
        return ("PROXY %s %s %s %d %d\r\n" % ("TCP6" if six else "TCP4", source, dst, sport,
                                               dport)).encode()
    fam = socket.AF_INET6 if six else socket.AF_INET
    dst = socket.inet_pton(fam, "2001:db8::1" if six else "192.0.2.1")
    block = socket.inet_pton(fam, source) + dst + struct.pack(">HH", sport, dport)
    block += b"\x04\x00\x03abc"  # a TLV, skipped
    return V2_SIG + bytes([0x21, 0x21 if six else 0x11]) + struct.pack(">H", len(block)) + block


class Relay:
    """Accepts on a free port, connects each client to the broker's port and
    sends the header first, then relays until either side closes."""

    def __init__(self, upstream, version, source):
        self.upstream, self.version, self.source = upstream, version, source
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                down, addr = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._pipe, args=(down, addr[1]), daemon=True).start()

    def _pipe(self, down, sport):
        try:
            up = socket.create_connection(("127.0.0.1", self.upstream), timeout=10)
        except OSError:
            down.close()
            return
        up.sendall(header(self.version, self.source, sport, self.upstream))
        pair = {down: up, up: down}
        try:
            while True:
                ready, _, _ = select.select(list(pair), [], [], 30)
                if not ready:
                    break
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    pair[s].sendall(data)
        except OSError:
            pass
        finally:
            down.close()
            up.close()

    def close(self):
        self.sock.close()


def mosquitto(tool, *args):
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=30)


def through_relays(certs):
    tcp, tls, wss = free_port(), free_port(), free_port()
    args = ["--no-persist", "-v", "--listen", "mqtt://127.0.0.1:%d?proxy_protocol=1" % tcp,
            "--listen", "mqtts://127.0.0.1:%d?proxy_protocol=1" % tls,
            "--listen", "wss://127.0.0.1:%d?proxy_protocol=true" % wss,
            "--tls-cert", certs["server.pem"], "--tls-key", certs["server.key"]]
    with Cove(*args) as broker:
        assert wait_port(tcp) and wait_port(tls) and wait_port(wss)
        r_tcp = Relay(tcp, 1, "198.51.100.7")
        r_tls = Relay(tls, 2, "203.0.113.44")
        r_wss = Relay(wss, 2, "2001:db8::9")
        got_msgs, subscribed = [], threading.Event()
        sub = mqtt.Client(client_id="sub")
        sub.on_connect = lambda c, u, f, rc: c.subscribe("t/#", 1)
        sub.on_subscribe = lambda c, u, mid, granted: subscribed.set()
        sub.on_message = lambda c, u, m: got_msgs.append(m.payload.decode())
        sub.connect("127.0.0.1", r_tcp.port)
        sub.loop_start()
        assert subscribed.wait(10), "no SUBACK through the relay"
        r = mosquitto("mosquitto_pub", "-h", "127.0.0.1", "-p", str(r_tls.port), "--cafile",
                      certs["ca.pem"], "-i", "pub-tls", "-t", "t/tls", "-m", "over-tls", "-q", "1")
        assert r.returncode == 0, r.stderr
        got = []
        ws = mqtt.Client(client_id="pub-wss", transport="websockets")
        ws.tls_set(ca_certs=certs["ca.pem"])
        ws.on_connect = lambda c, u, f, rc: got.append(rc)
        ws.connect("127.0.0.1", r_wss.port)
        ws.loop_start()
        assert wait_until(lambda: got, 10), "no CONNACK over wss:// through the relay"
        ws.publish("t/wss", b"over-wss", qos=1).wait_for_publish()
        ws.disconnect()
        ws.loop_stop()
        r = mosquitto("mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "t/plain",
                      "-m", "plain", "-q", "1")
        assert r.returncode == 0, r.stderr
        assert wait_until(lambda: len(got_msgs) >= 3, 10), got_msgs
        assert sorted(got_msgs) == ["over-tls", "over-wss", "plain"], got_msgs
        sub.disconnect()
        sub.loop_stop()
        # A client that skips the balancer sends no header and is refused;
        # the relayed ones go on.
        r = mosquitto("mosquitto_pub", "-h", "127.0.0.1", "-p", str(tcp), "-i", "direct",
                      "-t", "t/x", "-m", "direct")
        assert r.returncode != 0, "a proxied listener served a client without a header"
        r = mosquitto("mosquitto_pub", "-h", "127.0.0.1", "-p", str(r_tcp.port), "-i", "again",
                      "-t", "t/x", "-m", "again")
        assert r.returncode == 0, r.stderr
        for relay in (r_tcp, r_tls, r_wss):
            relay.close()
        _, log, _ = broker.stop()
    for who, source in (("sub", "198.51.100.7:"), ("pub-tls", "203.0.113.44:"),
                        ("pub-wss", "2001:db8::9:"), ("again", "198.51.100.7:")):
        line = [x for x in log.splitlines() if "New client connected from" in x and
                " as %s " % who in x]
        assert line and ("connected from %s" % source) in line[0], (who, line, log)
    assert " as direct " not in log, log
    return 3


def classic_listener_stays_plain():
    """Without --port the first plain mqtt:// URL is the TCP listener, even
    when a proxied one comes before it."""
    proxied, plain = free_port(), free_port()
    with tempfile.TemporaryDirectory(prefix="cove-proxy-") as d:
        proc = subprocess.Popen([BIN, "--no-persist", "--listen",
                                 "mqtt://127.0.0.1:%d?proxy_protocol=1" % proxied,
                                 "--listen", "mqtt://127.0.0.1:%d" % plain],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=d)
        try:
            assert wait_port(plain) and wait_port(proxied), proc.stderr
            r = mosquitto("mosquitto_pub", "-h", "127.0.0.1", "-p", str(plain), "-t", "a",
                          "-m", "m")
            assert r.returncode == 0, r.stderr
            r = mosquitto("mosquitto_pub", "-h", "127.0.0.1", "-p", str(proxied), "-t", "a",
                          "-m", "m")
            assert r.returncode != 0, "the proxied URL became the plain TCP listener"
        finally:
            proc.terminate()
            proc.communicate(timeout=10)
    return 1


def usage_errors():
    for url in ("mqtt://127.0.0.1:%d?proxy_protocol=2", "mqtt://127.0.0.1:%d?proxy=1",
                "mqtt://127.0.0.1:%d?", "ws://127.0.0.1:%d?proxy_protocol"):
        r = subprocess.run([BIN, "--port", str(free_port()), "--ws-port", "0", "--no-persist",
                            "--listen", url % free_port()], capture_output=True, text=True,
                           timeout=20)
        assert r.returncode == 2, (url, r)
    return 1


def main():
    with tempfile.TemporaryDirectory(prefix="cove-certs-") as d:
        passed = through_relays(make_certs(d))
    passed += classic_listener_stays_plain() + usage_errors()
    print("proxy protocol: %d passed, 0 failed" % passed)


if __name__ == "__main__":
    main()
