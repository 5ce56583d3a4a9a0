"""QoS 2 exactly once across faults, against `cove` in full mode. A QoS 2
publisher and a persistent QoS 2 subscriber (raw clients that keep their own
session state as the standard asks of a client) drop their connections at
random points of the exchange, many times: every message the publisher
completed arrives exactly once. Then the same across SIGKILLs of `cove`,
restarted on its data directory each time: every message completed more than
one snapshot interval (250 ms, half a second with the writer's own
latency) before a kill arrives exactly once; what happened to the others
is counted and printed."""
import collections
import os
import random
import signal
import socket
import struct
import sys
import tempfile
import shutil
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, free_port, wait_until  # noqa: E402
from rawmqtt import (connect_packet, packet, parse_publish, publish_packet,  # noqa: E402
                     subscribe_packet, take_packet)

# The writer takes a snapshot at most every 250 ms, measured from the end of
# the previous one, and looks every 50 ms: a change is on disk within 250 ms
# plus a cycle plus the time of two writes. The test allows half a second;
# a sanitizer build writes several times slower, so there it allows two.
SNAPSHOT_INTERVAL = 2.0 if os.environ.get("COVE_SANITIZE") else 0.5


def ack(byte0, pid):
    return packet(byte0, struct.pack(">H", pid))


class Conn:
    """One connection attempt; every failure shows as None from recv."""

    def __init__(self, port, client_id):
        self.buf = b""
        self.sock = None
        try:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=2)
            self.sock.sendall(connect_packet(client_id, clean=False))
            pkt = self.recv(5)
            if not pkt or pkt[0] != 0x20 or pkt[1][1] != 0:
                self.close()
        except OSError:
            self.close()

    def ok(self):
        return self.sock is not None

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except (OSError, AttributeError):
            self.close()
            return False

    def recv(self, timeout):
        deadline = time.time() + timeout
        while self.sock:
            pkt, self.buf = take_packet(self.buf)
            if pkt:
                return pkt
            left = deadline - time.time()
            if left <= 0:
                return None
            try:
                self.sock.settimeout(left)
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except OSError:
                chunk = b""
            if not chunk:
                self.close()
                return None
            self.buf += chunk
        return None

    def close(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock = None


def connect(port_of, client_id, stop):
    """Connects again and again until it works (the broker may be restarting)."""
    while not stop.is_set():
        c = Conn(port_of(), client_id)
        if c.ok():
            return c
        time.sleep(0.02)
    return None


class Publisher(threading.Thread):
    """Publishes count QoS 2 messages one after another, dropping its
    connection at random points; resumes each exchange as a client must:
    PUBLISH again with DUP until PUBREC, then PUBREL until PUBCOMP."""

    def __init__(self, port_of, count, drop, stop, seed, lag_of=None):
        super().__init__(daemon=True)
        self.port_of, self.count, self.drop, self.stop = port_of, count, drop, stop
        # Messages the subscriber may be behind before the next publish waits:
        # the subscriber's queue stays far below its limit (1,000), which
        # would drop the oldest messages by design.
        self.lag_of = lag_of
        self.rnd = random.Random(seed)
        self.completed = {}  # payload -> time of its PUBCOMP
        self.started = {}  # payload -> time of its first PUBLISH
        self.drops = 0

    def run(self):
        c = None
        for i in range(self.count):
            pid = i % 65535 + 1
            payload = b"m%d" % i
            phase, sent = "publish", False
            if self.lag_of:
                deadline = time.time() + 60
                while self.lag_of() > 200 and time.time() < deadline and not self.stop.is_set():
                    time.sleep(0.005)
            while not self.stop.is_set():
                if c is None or not c.ok():
                    c = connect(self.port_of, "fault-pub", self.stop)
                    if c is None:
                        return
                if phase == "publish":
                    pkt = bytearray(publish_packet("f/m", payload, qos=2, pid=pid))
                    if sent:
                        pkt[0] |= 0x08
                    self.started.setdefault(payload, time.time())
                    c.send(bytes(pkt))
                    sent = True
                else:
                    c.send(ack(0x62, pid))
                if self.rnd.random() < self.drop:  # drop before the answer came
                    self.drops += 1
                    c.close()
                    continue
                got = c.recv(3)
                if got is None:
                    c.close()
                    continue
                if phase == "publish" and got[0] == 0x50 and got[1][:2] == struct.pack(">H", pid):
                    phase = "pubrel"
                elif phase == "pubrel" and got[0] == 0x70 and got[1][:2] == struct.pack(">H", pid):
                    self.completed[payload] = time.time()
                    break
        if c:
            c.close()


class Subscriber(threading.Thread):
    """A persistent QoS 2 subscriber: delivers a message when its PUBLISH
    first comes (a PUBLISH with DUP for an identifier awaiting PUBREL is not
    delivered again), PUBREC, and PUBCOMP on PUBREL; drops at random points."""

    def __init__(self, port_of, drop, stop, seed):
        super().__init__(daemon=True)
        self.port_of, self.drop, self.stop = port_of, drop, stop
        self.rnd = random.Random(seed)
        self.delivered = []
        self.awaiting = {}  # identifier -> payload, of the client's session, awaiting PUBREL
        self.completed = {}  # payload -> time of the PUBCOMP sent for it

    def run(self):
        c = None
        while not self.stop.is_set():
            if c is None or not c.ok():
                c = connect(self.port_of, "fault-sub", self.stop)
                if c is None:
                    return
            got = c.recv(0.5)
            if got is None:
                continue
            byte0, body = got
            if byte0 >> 4 == 3:
                _, payload, qos, _, dup, pid = parse_publish(byte0, body)
                assert qos == 2, qos
                # A PUBLISH without DUP is a new message, even on an identifier
                # whose PUBREL never came (the broker may have lost it in a kill).
                if pid not in self.awaiting or not dup:
                    self.delivered.append(bytes(payload))
                    self.awaiting[pid] = bytes(payload)
                if self.rnd.random() < self.drop:
                    c.close()
                    continue
                c.send(ack(0x50, pid))
            elif byte0 == 0x62:
                pid = struct.unpack(">H", body[:2])[0]
                if self.rnd.random() < self.drop:
                    c.close()
                    continue
                if c.send(ack(0x70, pid)) and pid in self.awaiting:
                    self.completed.setdefault(self.awaiting[pid], time.time())
                self.awaiting.pop(pid, None)
        if c:
            c.close()


def subscribe_once(port):
    c = Conn(port, "fault-sub")
    assert c.ok()
    c.send(subscribe_packet(1, [("f/#", 2)]))
    got = c.recv(5)
    assert got and got[0] == 0x90 and got[1][2:] == b"\x02", got
    c.close()


def drops_only():
    with Cove("--no-persist") as broker:
        subscribe_once(broker.port)
        stop = threading.Event()
        pub = Publisher(lambda: broker.port, 300, 0.2, stop, 1)
        sub = Subscriber(lambda: broker.port, 0.1, stop, 2)
        sub.start()
        pub.start()
        pub.join(120)
        assert not pub.is_alive(), "the publisher did not finish"
        assert len(pub.completed) == 300
        assert wait_until(lambda: len(set(sub.delivered)) >= 300, 60), len(set(sub.delivered))
        time.sleep(0.5)  # a duplicate would still be on its way
        stop.set()
        sub.join(10)
        counts = collections.Counter(sub.delivered)
        twice = [p for p, n in counts.items() if n > 1]
        assert not twice, "delivered more than once: %r" % twice[:10]
        assert set(counts) == set(pub.completed), "lost: %r" % (set(pub.completed) - set(counts))
        print("drops: %d publisher drops, %d messages exactly once" % (pub.drops, len(counts)))


def across_kills():
    data = tempfile.mkdtemp(prefix="cove-q2-")
    port = free_port()
    broker = Cove("--data", data, port=port)
    try:
        subscribe_once(port)
        stop_pub, stop_sub = threading.Event(), threading.Event()
        sub = Subscriber(lambda: port, 0.05, stop_sub, 4)
        pub = Publisher(lambda: port, 100000, 0.05, stop_pub, 3,
                        lag_of=lambda: len(pub.completed) - len(sub.completed))
        sub.start()
        pub.start()
        rnd = random.Random(5)
        kills = []
        for _ in range(4):
            time.sleep(rnd.uniform(0.6, 1.2))
            broker.proc.send_signal(signal.SIGKILL)
            broker.proc.wait()
            kills.append(time.time())
            broker = Cove("--data", data, port=port)
        time.sleep(1.0)
        stop_pub.set()  # the publisher stops after its current message
        pub.join(30)
        assert not pub.is_alive(), "the publisher did not stop"
        done = dict(pub.completed)
        # Whatever is still on its way arrives within the deadline; the counts below judge it.
        wait_until(lambda: set(done) <= set(sub.delivered), 30)
        time.sleep(0.5)  # a duplicate would still be on its way
        stop_sub.set()
        sub.join(10)
        counts = collections.Counter(sub.delivered)

        # A message is completed once both exchanges are: the publisher's
        # PUBCOMP came and the subscriber sent its PUBCOMP. Safe: no kill came
        # from its first PUBLISH until one snapshot interval after it was
        # completed. An exchange a kill cut into is among the rest: what the
        # broker had acknowledged since its last snapshot is lost with it.
        def safe(p):
            if p not in sub.completed:
                return False
            t = max(done[p], sub.completed[p])
            return not any(pub.started[p] <= k <= t + SNAPSHOT_INTERVAL for k in kills)

        safe_msgs = [p for p in done if safe(p)]
        bad = [(p, counts[p]) for p in safe_msgs if counts[p] != 1]
        rest = [p for p in done if not safe(p)]
        lost = sum(1 for p in rest if counts[p] == 0)
        dups = sum(1 for p in rest if counts[p] > 1)
        uncompleted = sum(1 for p in counts if p not in done)
        print("kills: %d kills, %d completed, %d safe exactly once; near a kill %d: %d lost, %d "
              "twice; %d delivered but not completed" %
              (len(kills), len(done), len(safe_msgs) - len(bad), len(rest), lost, dups, uncompleted))
        assert not bad, "completed well before a kill, not exactly once: %r" % bad[:10]
        assert len(safe_msgs) > 50, "too few messages to judge"
    finally:
        if broker.proc.poll() is None:
            broker.stop()
        shutil.rmtree(data, ignore_errors=True)


def main():
    drops_only()
    across_kills()
    print("QoS 2 across faults: 2 passed, 0 failed")


if __name__ == "__main__":
    main()
