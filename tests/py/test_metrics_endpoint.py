"""`cove --metrics ADDR:PORT`: GET /metrics over HTTP/1.1 in the Prometheus
text format (checked by the prometheus_client parser), HEAD with the same
headers and no body, nothing else on that port, a bad address refusing the
start, and many connections at once: scrapes are served while a client
drips a request a byte at a time (it gets 408 at the header timeout) and
while idle connections fill the connection cap; kept-alive connections
serve several requests; oversized requests are refused."""
import http.client
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, free_port, wait_port  # noqa: E402

import paho.mqtt.client as mqtt  # noqa: E402

BIN = os.environ["COVE_BIN"]


def request(port, method, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path)
    r = c.getresponse()
    body = r.read().decode()
    c.close()
    return r.status, r.getheader("Content-Type"), body


def main():
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        print("python3-prometheus-client is not installed; skipping")
        sys.exit(77)
    for bad in ("nonsense", "127.0.0.1:0", "127.0.0.1:70000", "localhost:9100", "1.2.3:x"):
        r = subprocess.run([BIN, "--port", str(free_port()), "--ws-port", "0", "--no-persist",
                            "--metrics", bad], capture_output=True, text=True, timeout=20)
        assert r.returncode == 2 and "bad --metrics" in r.stderr, (bad, r)

    mport = free_port()
    with Cove("--no-persist", "--metrics", "127.0.0.1:%d" % mport) as b:
        assert wait_port(mport)
        c = mqtt.Client(client_id="metrics-probe")
        c.connect("127.0.0.1", b.port)
        c.loop_start()
        c.publish("x/y", "1", qos=1).wait_for_publish(10)
        status, ctype, body = request(mport, "GET", "/metrics")
        assert status == 200, status
        assert ctype.startswith("text/plain; version=0.0.4"), ctype
        families = {f.name: f for f in text_string_to_metric_families(body)}
        assert families["cove_clients_connected"].type == "gauge"
        assert families["cove_clients_connected"].samples[0].value == 1
        received = families["cove_messages_received"]  # the parser drops _total
        assert received.type == "counter" and received.samples[0].value == 1, received
        c.loop_stop()
        c.disconnect()
        assert request(mport, "GET", "/nothing-here")[0] == 404
        assert request(mport, "POST", "/metrics")[0] == 405
        # Many scrapes in a row: the endpoint answers each one.
        for _ in range(20):
            assert request(mport, "GET", "/metrics")[0] == 200
        check_head(mport)
        check_keep_alive_and_limits(mport)
        check_slow_client(mport)
        check_connection_cap(mport, b.proc.pid)
    print("metrics endpoint: 5 passed, 0 failed")


def raw_exchange(port, data, timeout=10):
    """Sends data, then reads until the server closes; returns the bytes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    return got


def check_head(mport):
    # HEAD: the headers of the GET with its Content-Length, and no body.
    for _ in range(5):
        status, _, body = request(mport, "GET", "/metrics")
        got = raw_exchange(mport, b"HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head, _, rest = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), got[:200]
        assert rest == b"", "HEAD answered with a body of %d bytes" % len(rest)
        lines = dict(l.split(b": ", 1) for l in head.split(b"\r\n")[1:])
        assert lines[b"Content-Type"].startswith(b"text/plain; version=0.0.4"), lines
        if int(lines[b"Content-Length"]) == len(body.encode()):
            break
    else:
        raise AssertionError("HEAD's Content-Length never matched the GET's body")
    # HEAD of an unknown path: the 404 headers alone.
    got = raw_exchange(mport, b"HEAD /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 404 ") and got.endswith(b"\r\n\r\n"), got


def check_keep_alive_and_limits(mport):
    # One HTTP/1.1 connection serves request after request.
    c = http.client.HTTPConnection("127.0.0.1", mport, timeout=10)
    for _ in range(3):
        c.request("GET", "/metrics")
        r = c.getresponse()
        assert r.status == 200 and r.read(), r.status
    c.close()
    # Two requests in one write (pipelined) get two answers in order.
    got = raw_exchange(mport, b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                              b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 404 ") and b"HTTP/1.1 200 OK" in got, got[:300]
    # A head beyond 8 KiB, a declared body beyond the cap, another HTTP version,
    # a 405 naming what is allowed.
    big = b"GET /metrics HTTP/1.1\r\n" + b"X-Fill: " + b"a" * 9000 + b"\r\n\r\n"
    assert raw_exchange(mport, big).startswith(b"HTTP/1.1 431 ")
    huge = b"POST /metrics HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n"
    assert raw_exchange(mport, huge).startswith(b"HTTP/1.1 413 ")
    assert raw_exchange(mport, b"GET /metrics HTTP/2.0\r\n\r\n").startswith(b"HTTP/1.1 505 ")
    got = raw_exchange(mport, b"DELETE /metrics HTTP/1.1\r\nConnection: close\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 405 ") and b"\r\nAllow: GET, HEAD\r\n" in got, got


def check_slow_client(mport):
    # A client that sends its request a byte every 1.5 s holds up no scrape,
    # and gets 408 once the header timeout (10 s) has passed.
    drip = socket.create_connection(("127.0.0.1", mport), timeout=20)
    answer = []

    def dripper():
        data = b"GET /metrics HTTP/1.1\r\nHost: slow\r\n"
        started = time.monotonic()
        for byte in data:
            try:
                drip.send(bytes([byte]))
            except OSError:
                break
            ready = drip.recv(4096) if select_readable(drip, 1.5) else b""
            if ready or time.monotonic() - started > 20:
                answer.append((ready, time.monotonic() - started))
                return

    t = threading.Thread(target=dripper)
    t.start()
    served = 0
    deadline = time.monotonic() + 12
    while time.monotonic() < deadline and t.is_alive():
        c = http.client.HTTPConnection("127.0.0.1", mport, timeout=2)
        c.request("GET", "/metrics")
        assert c.getresponse().status == 200
        c.close()
        served += 1
        time.sleep(0.5)
    t.join(15)
    drip.close()
    assert served >= 8, served
    assert answer and answer[0][0].startswith(b"HTTP/1.1 408 "), answer
    assert 9 <= answer[0][1] <= 13, answer


def select_readable(sock, seconds):
    import select
    r, _, _ = select.select([sock], [], [], seconds)
    return bool(r)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def check_connection_cap(mport, pid):
    # Idle connections beyond the cap (64) never grow the server's descriptors
    # past it, and a scrape is still served beside them.
    base = open_fds(pid)
    idle = []
    for _ in range(100):
        idle.append(socket.create_connection(("127.0.0.1", mport), timeout=10))
    # Accepts go in order: once a scrape is answered, the idle ones were taken.
    for _ in range(3):
        status, _, body = request(mport, "GET", "/metrics")
        assert status == 200 and body
        assert open_fds(pid) - base <= 64, open_fds(pid) - base
    for s in idle:
        s.close()


if __name__ == "__main__":
    main()
