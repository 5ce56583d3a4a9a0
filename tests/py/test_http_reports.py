"""`cove --http ADDR:PORT` (and its synonym --metrics, config keys `http` and
`metrics`): besides /metrics the server answers GET /health and GET /clients
with the library's JSON reports; a port alone listens on 127.0.0.1 only
(never on every interface); anything else is 404 and another method 405."""
import http.client
import json
import os
import socket
import sys
import tempfile

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import CoveLines, free_port, wait_port, wait_until  # noqa: E402


def request(port, method, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, r.getheader("Content-Type"), body


def listen_addresses(port):
    """The local addresses (hex, as /proc/net/tcp{,6} writes them) of the
    listening sockets on port."""
    out = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split()
                addr, p = cols[1].rsplit(":", 1)
                if cols[3] == "0A" and int(p, 16) == port:
                    out.add(addr)
    return out


def non_loopback_address():
    """An IPv4 address of this machine outside 127/8, or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("192.0.2.1", 9))  # no packet is sent for a UDP connect
        addr = s.getsockname()[0]
    except OSError:
        return None
    finally:
        s.close()
    return None if addr.startswith("127.") else addr


def serve(args, d):
    tcp = free_port()
    return CoveLines("--port", str(tcp), "--ws-port", "0", "--no-persist", "--stats-interval",
                     "0", *args, cwd=d), tcp


def reports(d):
    """The reports over HTTP with a connected client, on a port-only --http."""
    h = free_port()
    c, tcp = serve(["--http", str(h)], d)
    with c:
        line = c.start_line()
        assert line and "metrics on http://127.0.0.1:%d/metrics" % h in line, (line, c.err)
        assert wait_port(h)
        # Port alone: 127.0.0.1 and nothing else (0100007F is 127.0.0.1).
        assert listen_addresses(h) == {"0100007F"}, listen_addresses(h)
        other = non_loopback_address()
        if other:
            s = socket.socket()
            s.settimeout(3)
            assert s.connect_ex((other, h)) != 0, "the HTTP port answers on %s" % other
            s.close()
        sub = mqtt.Client(client_id="report-probe")
        sub.connect("127.0.0.1", tcp)
        sub.loop_start()
        sub.subscribe("probe/#", 1)
        # /clients: the JSON array of connected clients with their subscriptions.
        def probe_listed():
            status, ctype, body = request(h, "GET", "/clients")
            assert status == 200 and ctype == "application/json", (status, ctype)
            clients = json.loads(body)
            return [x for x in clients if x["client_id"] == "report-probe" and x["subscriptions"]]
        assert wait_until(probe_listed, 10), request(h, "GET", "/clients")
        entry = probe_listed()[0]
        assert entry["subscriptions"] == [{"filter": "probe/#", "qos": 1}], entry
        # /health: the guards' counters and the listeners.
        status, ctype, body = request(h, "GET", "/health")
        assert status == 200 and ctype == "application/json", (status, ctype, body)
        health = json.loads(body)
        first = health["listeners"][0]
        assert (first["transport"], first["port"], first["listening"]) == ("tcp", tcp, True), health
        assert "acl_denied_publish" in health, health
        # HEAD: the same headers, no body; unknown paths and methods refused.
        status, ctype, body = request(h, "HEAD", "/health")
        assert status == 200 and ctype == "application/json" and body == b"", (status, body)
        for method, path, want in (("GET", "/health/x", 404), ("GET", "/client", 404),
                                   ("GET", "/nothing-here", 404), ("POST", "/clients", 405),
                                   ("DELETE", "/health", 405), ("GET", "/metrics", 200)):
            assert request(h, method, path)[0] == want, (method, path)
        sub.loop_stop()
        sub.disconnect()
        assert c.stop() == 0, c.err


def synonyms(d):
    """--metrics is the same flag; the config keys `http` and `metrics` too;
    ADDR:PORT binds that address; an error names the flag as written."""
    for how in ("flag-metrics", "key-http", "key-metrics", "flag-addr"):
        h = free_port()
        if how == "flag-metrics":
            args = ["--metrics", str(h)]
        elif how == "flag-addr":
            args = ["--http", "127.0.0.1:%d" % h]
        else:
            conf = os.path.join(d, how + ".conf")
            with open(conf, "w") as f:
                f.write("# the HTTP endpoint\n%s %d\n" % (how[4:], h))
            args = ["-c", conf]
        c, _ = serve(args, d)
        with c:
            line = c.start_line()
            assert line and "metrics on http://127.0.0.1:%d/metrics" % h in line, (how, line, c.err)
            assert wait_port(h)
            assert listen_addresses(h) == {"0100007F"}, (how, listen_addresses(h))
            status, ctype, _ = request(h, "GET", "/health")
            assert status == 200 and ctype == "application/json", (how, status)
            assert c.stop() == 0, c.err
    import subprocess
    for flag in ("--http", "--metrics"):
        r = subprocess.run([os.environ["COVE_BIN"], "--no-persist", flag, "nonsense"],
                           capture_output=True, text=True, timeout=20)
        assert r.returncode == 2 and "bad %s" % flag in r.stderr, (flag, r)


def main():
    with tempfile.TemporaryDirectory() as d:
        reports(d)
        synonyms(d)
    print("http reports: 2 passed, 0 failed")


if __name__ == "__main__":
    main()
