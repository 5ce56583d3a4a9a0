"""Ten thousand real MQTT connections to one `cove` (--max-connections
10000), from several loopback source addresses: every one is accepted and
subscribed, the next one is refused and counted, a message from one reaches
exactly the one it is addressed to, a broadcast reaches all of them, nobody
is timed out, and the counts against the limit come back down as they leave.
The broker runs four worker threads: the connections are dealt to the loops
in turn, each loop holding thousands of readable ones at once."""
import os
import resource
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, assert_refused, free_port, metrics_samples, wait_until  # noqa: E402
from rawmqtt import connect_packet, publish_packet, subscribe_packet  # noqa: E402

N = 10000
LOOPS = 4
SOURCES = ["127.0.0.%d" % i for i in range(2, 6)]


def metrics(port):
    return metrics_samples(port)


def dial(port, i):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Without it, the port of a socket bound to its source address stays
    # unusable for listeners on 0.0.0.0 while it is in TIME_WAIT: other
    # tests' brokers could not bind it for a minute.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((SOURCES[i % len(SOURCES)], 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s


def pump(ep, socks, bufs, want, timeout):
    """Reads until every socket's buffer holds `want` bytes (or the deadline)."""
    pending = {s.fileno() for s in socks if len(bufs[s.fileno()]) < want}
    end = time.time() + timeout
    while pending and time.time() < end:
        for fd, ev in ep.poll(0.2):
            if fd not in bufs:
                continue
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                continue
            if not data:
                raise AssertionError("the broker closed connection %d (%s)" % (fd, metrics(MPORT)))
            bufs[fd] += data
            if len(bufs[fd]) >= want:
                pending.discard(fd)
    return len(pending)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < N + 200:
        print("SKIP: the descriptor limit (%d) is too low for %d connections" % (hard, N))
        sys.exit(77)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    global MPORT
    mport = MPORT = free_port()
    with Cove("--no-persist", "--stats-interval", "0", "--max-connections", str(N),
              "--threads", str(LOOPS), "--metrics", "127.0.0.1:%d" % mport) as b:
        ep = select.epoll()
        socks, bufs = [], {}
        # Dialled a thousand at a time (so the listen backlog never overflows);
        # each writes CONNECT (keep-alive 60) and SUBSCRIBE to its own topic
        # and to "all" once connected.
        for first in range(0, N, 1000):
            hello = {}
            for i in range(first, min(N, first + 1000)):
                s = dial(b.port, i)
                socks.append(s)
                bufs[s.fileno()] = b""
                hello[s.fileno()] = (connect_packet("many-%d" % i, keepalive=60)
                                     + subscribe_packet(1, [("c/%d" % i, 0), ("all", 0)]))
                ep.register(s.fileno(), select.EPOLLOUT)
            end = time.time() + 30
            while hello and time.time() < end:
                for fd, ev in ep.poll(0.2):
                    if fd in hello and ev & select.EPOLLOUT:
                        os.write(fd, hello.pop(fd))
                        ep.modify(fd, select.EPOLLIN)
            assert not hello, "%d connections never became writable" % len(hello)
        # CONNACK 20 02 00 00 and SUBACK 90 04 00 01 00 00 on every one.
        left = pump(ep, socks, bufs, 10, 60)
        assert left == 0, "%d of %d connections got no CONNACK and SUBACK" % (left, N)
        for s in socks:
            got = bufs[s.fileno()]
            assert got[:10] == bytes.fromhex("20020000 90040001 0000"), got.hex()
            bufs[s.fileno()] = b""

        m = metrics(mport)
        assert m["cove_connections"] == N, m["cove_connections"]
        assert m["cove_connections_max"] == N, m["cove_connections_max"]
        assert m["cove_refused_full_total"] == 0, m["cove_refused_full_total"]
        per_loop = [v for k, v in m.items() if k.startswith("cove_loop_connections{")]
        assert len(per_loop) == LOOPS and sum(per_loop) == N, per_loop
        assert min(per_loop) >= N // LOOPS - 1, per_loop  # dealt in turn

        # One more is accepted and closed at once, and counted.
        assert_refused(b.port, "many-extra")
        assert wait_until(lambda: metrics(mport)["cove_refused_full_total"] == 1, 10)

        # Every connection pings at once: each loop finds thousands readable
        # in one wait, and every one gets its PINGRESP.
        for s in socks:
            os.write(s.fileno(), b"\xc0\x00")
        left = pump(ep, socks, bufs, 2, 60)
        assert left == 0, "%d of %d connections got no PINGRESP" % (left, N)
        wrong = [i for i, s in enumerate(socks) if bufs[s.fileno()] != b"\xd0\x00"]
        assert not wrong, "connections %s got %r" % (wrong[:5], bufs[socks[wrong[0]].fileno()])
        for s in socks:
            bufs[s.fileno()] = b""

        # One to one: only the addressed connection gets it.
        to = 7777
        os.write(socks[0].fileno(), publish_packet("c/%d" % to, b"just you"))
        one = publish_packet("c/%d" % to, b"just you")
        assert pump(ep, [socks[to]], bufs, len(one), 10) == 0, "the 1 to 1 message never came"
        assert bufs[socks[to].fileno()] == one, bufs[socks[to].fileno()]
        bufs[socks[to].fileno()] = b""
        # A broadcast: every connection gets it once (no stray copy of the
        # 1 to 1 message anywhere either).
        everyone = publish_packet("all", b"to all")
        os.write(socks[1].fileno(), everyone)
        left = pump(ep, socks, bufs, len(everyone), 60)
        assert left == 0, "%d of %d connections missed the broadcast" % (left, N)
        wrong = [i for i, s in enumerate(socks) if bufs[s.fileno()] != everyone]
        assert not wrong, "connections %s got %r" % (wrong[:5], bufs[socks[wrong[0]].fileno()])

        m = metrics(mport)
        assert m["cove_keepalive_timeouts_total"] == 0, m["cove_keepalive_timeouts_total"]
        assert m["cove_connect_timeouts_total"] == 0, m["cove_connect_timeouts_total"]
        assert m["cove_connections"] == N, m["cove_connections"]

        # Half of them leave with a DISCONNECT, the rest by closing: the count goes to zero.
        for i, s in enumerate(socks):
            if i % 2 == 0:
                s.send(b"\xe0\x00")
            s.close()
        assert wait_until(lambda: metrics(mport)["cove_connections"] == 0, 20), \
            metrics(mport)["cove_connections"]
        ep.close()
        rc, out, err = b.stop()
        assert rc == 0, (rc, err)
    print("many connections: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
