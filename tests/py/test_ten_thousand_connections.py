"""Ten thousand real MQTT connections on `cove` with four worker threads:
every one is accepted, answered and held (the health figures and metrics
count them, spread over every loop), a broadcast reaches every one of them,
and once the clients go the broker holds none. The client sockets live in
this process, so the broker's process has its descriptors for the
connections."""
import os
import resource
import selectors
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from covetest import CoveLines, free_port, metrics_samples, wait_until  # noqa: E402
from rawmqtt import connect_packet, parse_publish, publish_packet, subscribe_packet, take_packet  # noqa: E402

N = 10000
LOOPS = 4


def read_each(socks, want, deadline_s):
    """Reads every socket until want(buffer) says it holds what it should;
    returns the sockets that did not get there before the deadline."""
    sel = selectors.DefaultSelector()
    bufs = {}
    for s in socks:
        bufs[s] = b""
        sel.register(s, selectors.EVENT_READ)
    left = len(socks)
    end = time.monotonic() + deadline_s
    while left and time.monotonic() < end:
        for key, _ in sel.select(timeout=1.0):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            if not data:
                sel.unregister(s)
                continue
            bufs[s] += data
            if want(bufs[s]):
                sel.unregister(s)
                left -= 1
    pending = [s for s in socks if s in sel.get_map().values() or not want(bufs[s])]
    sel.close()
    return pending


def packets(buf):
    out = []
    while True:
        p, buf = take_packet(buf)
        if p is None:
            return out
        out.append(p)


def answered(buf):
    got = [p[0] for p in packets(buf)]
    return got[:2] == [0x20, 0x90]


def broadcast_seen(buf):
    for byte0, body in packets(buf):
        if byte0 >> 4 == 3:
            topic, payload, _, _, _, _ = parse_publish(byte0, body)
            if topic == "all/now" and payload == b"to everyone":
                return True
    return False


def held(mport):
    """The connections the metrics count, or -1 while the endpoint is busy."""
    try:
        return metrics_samples(mport)["cove_connections"]
    except OSError as e:
        print("metrics:", repr(e))
        return -1


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < N + 200:
        print("descriptor limit %d is below %d connections: skipped" % (hard, N))
        sys.exit(77)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port, mport = free_port(), free_port()
    with tempfile.TemporaryDirectory() as d:
        with CoveLines("--port", str(port), "--ws-port", "0", "--no-persist", "--stats-interval",
                       "0", "--threads", str(LOOPS), "--max-connections", str(N + 100),
                       "--metrics", "127.0.0.1:%d" % mport, cwd=d) as c:
            assert "on %d threads)" % LOOPS in c.start_line(), c.start_line()
            socks = []
            # From several loopback source addresses, as many clients would come.
            for i in range(N):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind(("127.0.0.%d" % (2 + i % 4), 0))
                s.connect(("127.0.0.1", port))
                s.setblocking(False)
                s.send(connect_packet("many-%d" % i, keepalive=60) +
                       subscribe_packet(1, [("all/#", 0)]))
                socks.append(s)
            late = read_each(socks, answered, 120)
            assert not late, "%d of %d connections got no CONNACK and SUBACK" % (len(late), N)
            m = metrics_samples(mport)
            assert m["cove_connections"] == N, m["cove_connections"]
            per_loop = [v for k, v in m.items() if k.startswith("cove_loop_connections{")]
            assert len(per_loop) == LOOPS and sum(per_loop) == N, per_loop
            assert min(per_loop) >= N // LOOPS - 1, per_loop  # dealt in turn

            pub = socket.create_connection(("127.0.0.1", port), timeout=10)
            pub.sendall(connect_packet("many-pub"))
            assert pub.recv(4) == bytes.fromhex("20020000")
            pub.sendall(publish_packet("all/now", b"to everyone"))
            missed = read_each(socks, broadcast_seen, 120)
            assert not missed, "%d of %d missed the broadcast" % (len(missed), N)

            for s in socks:
                s.close()
            pub.close()
            assert wait_until(lambda: held(mport) == 0, 60), held(mport)
            assert c.stop() == 0, c.err
    print("ten thousand connections: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
