"""The memory cap against what clients can make the `cove` program hold, read
as the process's resident memory (VmRSS): one case per thing a client can
grow (the message history, QoS 1 output to readers that stopped reading,
subscriptions, topic aliases) and the retained store read back in full by a
subscriber that keeps reading. Each case runs its own broker with a 64 MiB
cap, pushes several times that, and expects the resident memory to grow by
no more than a small factor of the cap."""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, wait_until  # noqa: E402
from rawmqtt import Raw, _str, _varlen, packet, publish_packet, subscribe_packet, take_packet  # noqa: E402

CAP_MIB = 64
MIB = 1 << 20
# Growth allowed over the idle broker: the cap, and as much again for what
# the allocator keeps around what it counts (headers, freed blocks).
GROWTH_MAX = 2 * CAP_MIB * MIB


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def connect_v5(client_id, clean=True, props=b""):
    body = _str("MQTT") + bytes([5, 0x02 if clean else 0]) + struct.pack(">H", 0)
    body += _varlen(len(props)) + props + _str(client_id)
    return packet(0x10, body)


def publish_v5(topic, payload, alias=0):
    props = (b"\x23" + struct.pack(">H", alias)) if alias else b""
    return packet(0x30, _str(topic) + _varlen(len(props)) + props + payload)


def drain(sock, stop):
    """Reads and discards until stop is set or the peer closes."""
    sock.settimeout(0.2)
    while not stop.is_set():
        try:
            if not sock.recv(1 << 20):
                return
        except socket.timeout:
            continue
        except OSError:
            return


def stalled(port, name, clean):
    """A QoS 1 reader of # that never reads: its receive window is small."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    r = Raw.__new__(Raw)
    r.sock, r.buf = s, b""
    r.handshake(name, clean)
    r.send(subscribe_packet(1, [("#", 1)]))
    pkt = r.recv_packet()
    assert pkt and pkt[0] == 0x90, pkt
    return r


def case_history(port, pid):
    """500 messages of 1 MB to a topic nobody reads; the publisher leaves."""
    pub = Raw(port)
    pub.handshake("hist")
    payload = b"h" * 1000000
    for i in range(500):
        pub.send(publish_packet("h/none", payload))
    pub.send(b"\xc0\x00")  # the PINGRESP follows every PUBLISH before it
    assert pub.recv_packet(30) == (0xD0, b"")
    pub.close()
    return "500 x 1 MB unread"


def case_qos1_stalled(port, pid):
    """Twenty QoS 1 readers of # that stopped reading (half of them with a
    session) under a flood of QoS 1 that stays below the 16 MiB backlog bound
    of each (which would close them)."""
    readers = [stalled(port, "st%d" % i, i % 2 == 0) for i in range(20)]
    pub = Raw(port)
    pub.handshake("flood")
    stop = threading.Event()
    t = threading.Thread(target=drain, args=(pub.sock, stop))
    t.start()
    payload = b"q" * 60000
    for i in range(230):
        pub.send(publish_packet("f/%d" % (i % 16), payload, qos=1, pid=i % 65535 + 1))
    stop.set()
    t.join()
    pub.sock.settimeout(30)
    pub.send(b"\xc0\x00")
    pub.buf = b""
    while True:  # PUBACKs first, then the PINGRESP
        p = pub.recv_packet(30)
        assert p, "no PINGRESP"
        if p[0] == 0xD0:
            break
    return readers, "20 stalled QoS 1 readers, 230 x 60 kB"


def case_subscriptions(port, pid):
    """Ten persistent sessions with 10,000 filters of 250 bytes each."""
    refused = 0
    for n in range(10):
        c = Raw(port, timeout=30)
        c.handshake("subs%d" % n, clean=False)
        for batch in range(5):
            filters = [("s/%d/%06d/" % (n, batch * 2000 + i) + "x" * 250)[:250]
                       for i in range(2000)]
            c.send(subscribe_packet(batch + 1, [(f, 1) for f in filters]))
            p = c.recv_packet(60)
            assert p and p[0] == 0x90, p
            refused += p[1][2:].count(0x80)
        c.send(b"\xe0\x00")
        c.close()
    return refused, "10 sessions x 10,000 filters of 250 bytes"


def case_aliases(port, pid):
    """Eight MQTT 5 clients setting all 65,535 aliases to topics of 200 bytes,
    connected while the memory is read."""
    closed, clients = 0, []
    for n in range(8):
        c = Raw(port, timeout=30)
        c.send(connect_v5("alias%d" % n))
        p = c.recv_packet()
        assert p and p[0] == 0x20 and p[1][1] == 0, p
        data = b"".join(publish_v5(("a/%d/%05d/" % (n, i) + "y" * 200)[:200], b"v", i)
                        for i in range(1, 65536))
        try:
            c.sock.sendall(data)
            c.send(b"\xc0\x00")
            while True:
                p = c.recv_packet(30)
                if not p or p[0] == 0xE0:
                    closed += 1
                    break
                if p[0] == 0xD0:
                    break
        except OSError:
            closed += 1
        if p and p[0] == 0xE0:
            assert p[1][:1] == b"\x97", p  # Quota exceeded
        clients.append(c)
    return clients, closed, "8 clients x 65,535 aliases of 200 bytes"


def fill_retained(port):
    """Retained messages of 1 kB until twice the cap was offered."""
    pub = Raw(port)
    pub.handshake("ret")
    payload = b"r" * 1000
    total = 2 * CAP_MIB * MIB // len(payload)
    for i in range(0, total, 1000):
        pub.send(b"".join(publish_packet("r/%07d" % j, payload, retain=True)
                          for j in range(i, min(i + 1000, total))))
    pub.send(b"\xc0\x00")
    assert pub.recv_packet(60) == (0xD0, b"")
    pub.close()
    return total


def read_retained(port, name):
    """A subscriber to r/# that reads as fast as it can: the retained
    messages it receives until 2 s pass without one."""
    c = Raw(port, timeout=30)
    c.handshake(name)
    c.send(subscribe_packet(1, [("r/#", 0)]))
    got, buf = 0, b""
    c.sock.settimeout(2)
    while True:
        try:
            chunk = c.sock.recv(1 << 20)
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
        while True:
            pkt, buf = take_packet(buf)
            if not pkt:
                break
            if pkt[0] & 0xF1 == 0x31:
                got += 1
    c.close()
    return got


def run_rss_case(name, fn, extra=()):
    with Cove("--no-persist", "--quiet", "--memory-limit", str(CAP_MIB), *extra) as broker:
        pid = broker.proc.pid
        base = rss(pid)
        result = fn(broker.port, pid)
        time.sleep(0.5)
        grown = rss(pid) - base
        print("%-12s %s: resident memory grew by %d MiB (cap %d MiB)"
              % (name, result[-1] if isinstance(result, tuple) else result, grown // MIB,
                 CAP_MIB))
        rc, _, err = broker.stop()
        assert rc == 0, (rc, err)
        return grown, result


def main():
    if os.environ.get("COVE_SANITIZE"):
        # A sanitizer's shadow memory and quarantine say nothing of the broker's own.
        print("memory cap rss: skipped under a sanitizer")
        sys.exit(77)
    failed = []

    def check(name, ok, why):
        if not ok:
            failed.append("%s: %s" % (name, why))

    grown, _ = run_rss_case("history", case_history)
    check("history", grown < GROWTH_MAX, "grew %d MiB" % (grown // MIB))

    grown, (readers, _) = run_rss_case("qos1", case_qos1_stalled)
    check("qos1", grown < GROWTH_MAX, "grew %d MiB" % (grown // MIB))
    for r in readers:
        r.close()

    grown, (refused, _) = run_rss_case("subs", case_subscriptions)
    check("subs", grown < GROWTH_MAX, "grew %d MiB" % (grown // MIB))
    check("subs", refused > 0, "no filter was refused")

    grown, (clients, closed, _) = run_rss_case("aliases", case_aliases,
                                               ("--topic-alias-maximum", "65535"))
    check("aliases", grown < GROWTH_MAX, "grew %d MiB" % (grown // MIB))
    for c in clients:
        c.close()

    # Retained: the store fills the cap; two subscribers in turn, each
    # reading as fast as it can, receive every stored message alike.
    with Cove("--no-persist", "--quiet", "--memory-limit", str(CAP_MIB)) as broker:
        offered = fill_retained(broker.port)
        first = read_retained(broker.port, "reader1")
        second = read_retained(broker.port, "reader2")
        print("retained     %d offered, %d and %d received by two readers" % (offered, first,
                                                                               second))
        # About cap / 1 kB were stored: each reader gets them all.
        check("retained", first == second, "%d then %d" % (first, second))
        check("retained", first > CAP_MIB * MIB // 1100 // 2, "only %d received" % first)
        check("retained", first < offered, "nothing was refused: %d" % first)
        broker.stop()

    for f in failed:
        print("FAILED", f)
    print("memory cap rss: %d failed" % len(failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
