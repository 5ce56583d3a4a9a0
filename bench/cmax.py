#!/usr/bin/env python3
# The cmax scenario of scripts/bench: as many concurrent MQTT connections as the descriptor limit
# allows, spread over several processes and loopback source addresses (127.0.0.2, ...), each with
# keep-alive 60 and subscribed to a topic of its own and to a broadcast topic; held for --hold
# seconds without a byte (below the 90 s a keep-alive of 60 allows); then 1 to 1 messages between
# two of them and one broadcast to all of them. Prints RESULT lines (see bench/README.md):
# connections held, connect rate, the broker's resident memory per connection, its CPU while the
# connections are held, and the 1 to 1 and broadcast times. Client side only.
import argparse
import os
import resource
import select
import socket
import struct
import sys
import time
from multiprocessing import Pipe, Process

PER_PROC = 4800  # connections per generator process (each has the same descriptor limit)


def mqtt_str(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


def varlen(n):
    out = bytearray()
    while True:
        d, n = n % 128, n // 128
        out.append(d | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(b0, body):
    return bytes([b0]) + varlen(len(body)) + body


def hello(cid, topic):
    body = mqtt_str("MQTT") + bytes([4, 2]) + struct.pack(">H", 60) + mqtt_str(cid)
    sub = struct.pack(">H", 1) + mqtt_str(topic) + b"\x00" + mqtt_str("cmax/all") + b"\x00"
    return packet(0x10, body) + packet(0x82, sub)


def publish(topic, payload):
    return packet(0x30, mqtt_str(topic) + payload)


CONNACK_SUBACK = bytes.fromhex("20020000 90040001 0000")


def worker(k, first, count, port, conn):
    """Holds `count` connections from source address 127.0.0.(2+k); obeys the parent's commands."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    src = "127.0.0.%d" % (2 + k)
    ep = select.epoll()
    socks, bufs = {}, {}
    failed = 0
    t0 = time.time()
    # At most 256 handshakes in flight, so no listen backlog overflows.
    nxt, inflight, done = 0, {}, 0
    deadline = time.time() + 120
    while done + failed < count and time.time() < deadline:
        while len(inflight) < 256 and nxt < count:
            s = socket.socket()
            # A bound port in TIME_WAIT would otherwise keep listeners on 0.0.0.0 off it.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((src, 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            i = first + nxt
            nxt += 1
            socks[s.fileno()] = s
            bufs[s.fileno()] = b""
            inflight[s.fileno()] = hello("cmax-%d-%d" % (os.getpid(), i), "cmax/%d" % i)
            ep.register(s.fileno(), select.EPOLLOUT)
        for fd, ev in ep.poll(0.5):
            if fd not in inflight:
                continue
            if ev & select.EPOLLOUT and inflight[fd] is not None:
                if ev & (select.EPOLLERR | select.EPOLLHUP):
                    failed += 1
                    del inflight[fd]
                    ep.unregister(fd)
                    continue
                os.write(fd, inflight[fd])
                inflight[fd] = None
                ep.modify(fd, select.EPOLLIN)
                continue
            try:
                data = os.read(fd, 64)
            except OSError:
                data = b""
            if not data:
                failed += 1
                del inflight[fd]
                ep.unregister(fd)
                continue
            bufs[fd] += data
            if len(bufs[fd]) >= len(CONNACK_SUBACK):
                if bufs[fd][:len(CONNACK_SUBACK)] != CONNACK_SUBACK:
                    failed += 1
                else:
                    done += 1
                bufs[fd] = b""
                del inflight[fd]
    t1 = time.time()
    conn.send(("ready", done, failed, t1 - t0))
    while True:
        cmd = conn.recv()
        if cmd[0] == "check":
            # A connection the broker closed (a keep-alive miss) is readable: EOF.
            closed = sum(1 for fd, ev in ep.poll(0) if fd in socks)
            conn.send(("alive", done - closed))
        elif cmd[0] == "bcast":
            payload = cmd[1]
            want = len(publish("cmax/all", payload))
            got = {fd: 0 for fd in socks}
            left = set(socks)
            end = time.time() + 60
            while left and time.time() < end:
                for fd, ev in ep.poll(0.2):
                    if fd in left:
                        got[fd] += len(os.read(fd, 65536))
                        if got[fd] >= want:
                            left.discard(fd)
            conn.send(("got", len(socks) - len(left), time.time()))
        elif cmd[0] == "stop":
            for s in socks.values():
                s.close()
            conn.send(("stopped",))
            return


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def result(name, value):
    print("RESULT %s %.3f" % (name, value), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--conns", type=int, default=0, help="0: what the descriptor limit allows")
    ap.add_argument("--hold", type=float, default=60.0)
    ap.add_argument("--quick", action="store_true", help="hold 5 s instead")
    a = ap.parse_args()
    hold = 5.0 if a.quick else a.hold
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    # The broker has the same limit; it keeps some descriptors for itself.
    conns = a.conns or min(hard - 600, 100000)
    procs = (conns + PER_PROC - 1) // PER_PROC
    rss0 = rss_kib(a.pid)
    pipes, ps = [], []
    t0 = time.time()
    for k in range(procs):
        first = k * PER_PROC
        n = min(PER_PROC, conns - first)
        parent, child = Pipe()
        p = Process(target=worker, args=(k, first, n, a.port, child))
        p.start()
        pipes.append(parent)
        ps.append(p)
    ready = [c.recv() for c in pipes]
    elapsed = time.time() - t0
    held = sum(r[1] for r in ready)
    failed = sum(r[2] for r in ready)
    if failed:
        print("FAIL cmax %d of %d connections failed" % (failed, conns), flush=True)
    time.sleep(1.0)  # the broker settles its bookkeeping of the last ones
    rss1 = rss_kib(a.pid)
    result("cmax_connections", held)
    result("cmax_connects_per_s", held / max(max(r[3] for r in ready), 1e-9))
    result("cmax_kib_per_conn", (rss1 - rss0) / max(held, 1))
    # Held without a byte: the broker's CPU over that time.
    c0, w0 = cpu_ticks(a.pid), time.time()
    time.sleep(hold)
    c1, w1 = cpu_ticks(a.pid), time.time()
    hz = os.sysconf("SC_CLK_TCK")
    result("cmax_idle_cpu_pct", 100.0 * (c1 - c0) / hz / (w1 - w0))
    for c in pipes:
        c.send(("check",))
    alive = sum(c.recv()[1] for c in pipes)
    result("cmax_held_after", alive)
    if alive != held:
        print("FAIL cmax %d of %d connections were closed while held" % (held - alive, held),
              flush=True)
    # 1 to 1: a publisher and a subscriber of their own, among the held ones.
    pub = socket.create_connection(("127.0.0.1", a.port))
    sub = socket.create_connection(("127.0.0.1", a.port))
    pub.sendall(packet(0x10, mqtt_str("MQTT") + bytes([4, 2]) + struct.pack(">H", 60)
                       + mqtt_str("cmax-pub")))
    sub.sendall(packet(0x10, mqtt_str("MQTT") + bytes([4, 2]) + struct.pack(">H", 60)
                       + mqtt_str("cmax-sub"))
                + packet(0x82, struct.pack(">H", 1) + mqtt_str("cmax/one") + b"\x00"))
    for s, n in ((pub, 4), (sub, 9)):
        got = b""
        while len(got) < n:
            got += s.recv(n - len(got))
    msg = publish("cmax/one", b"x" * 64)
    rounds, t = 2000, time.time()
    for _ in range(rounds):
        pub.sendall(msg)
        got = b""
        while len(got) < len(msg):
            got += sub.recv(len(msg) - len(got))
    result("cmax_one_to_one_us", (time.time() - t) / rounds * 1e6)
    # A broadcast to every held connection.
    for c in pipes:
        c.send(("bcast", b"b" * 16))
    tb = time.time()
    pub.sendall(publish("cmax/all", b"b" * 16))
    got = [c.recv() for c in pipes]
    reached = sum(g[1] for g in got)
    result("cmax_broadcast_ms", (max(g[2] for g in got) - tb) * 1000)
    if reached != alive:
        print("FAIL cmax the broadcast reached %d of %d" % (reached, alive), flush=True)
    print("INFO cmax procs=%d rss_before_kib=%d rss_after_kib=%d connect_s=%.2f"
          % (procs, rss0, rss1, elapsed), flush=True)
    for c in pipes:
        c.send(("stop",))
        c.recv()
    for p in ps:
        p.join()
    pub.close()
    sub.close()


if __name__ == "__main__":
    sys.exit(main())
