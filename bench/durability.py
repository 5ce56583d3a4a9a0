"""Durability benchmarks of the `cove` program (figures in bench/README.md):

  write-amp  100,000 retained topics of 100 bytes, then 10 retained changes
             per second for 10 s: bytes the broker writes per second
             (write_bytes of /proc/PID/io), in each durability mode.
  load       start-up with 100,000 retained messages in the snapshot plus a
             journal of 1,000,000 records, against the snapshot alone.

Usage: python3 bench/durability.py COVE_BINARY [write-amp|load ...]
Prints "RESULT figure value" lines (scripts/bench reads them) and INFO lines.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))
from covetest import free_port  # noqa: E402
from rawmqtt import Raw, publish_packet  # noqa: E402

TOPICS = 100_000


def start(cove, mode, data, port):
    p = subprocess.Popen([cove, "--threads", "1", "--durability", mode, "--data", data,
                          "--port", str(port),
                          "--ws-port", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0 = time.monotonic()
    while time.monotonic() - t0 < 120:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return p, time.monotonic() - t0
        except OSError:
            time.sleep(0.005)
    raise RuntimeError("cove did not start")


def written(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def flood(port, n, payload, topics=TOPICS):
    """n retained QoS 0 publishes over one connection, then a QoS 1 one whose
    PUBACK says the broker took them all."""
    c = Raw(port, timeout=60)
    c.handshake("flood", clean=True)
    buf = []
    for i in range(n):
        buf.append(publish_packet("r/%d" % (i % topics), payload(i), retain=True))
        if len(buf) == 2000:
            c.send(b"".join(buf))
            buf = []
    c.send(b"".join(buf) + publish_packet("r/done", b"1", qos=1, pid=1, retain=True))
    p = c.recv_packet(120)
    assert p and p[0] == 0x40, p
    c.close()


def write_amp(cove):
    for mode in ("snapshot", "journal", "sync"):
        data = tempfile.mkdtemp(prefix="cove-wamp-")
        port = free_port()
        p, _ = start(cove, mode, data, port)
        flood(port, TOPICS, lambda i: b"%-100d" % i)
        time.sleep(3)  # the load's own writes settle
        c = Raw(port)
        c.handshake("changer", clean=True)
        before, t0 = written(p.pid), time.monotonic()
        for i in range(100):
            c.send(publish_packet("r/%d" % (i * 997 % TOPICS), b"%-100d" % -i, qos=1,
                                  pid=i + 1, retain=True))
            pk = c.recv_packet(5)
            assert pk and pk[0] == 0x40
            time.sleep(max(0, t0 + (i + 1) * 0.1 - time.monotonic()))
        time.sleep(1)
        rate = (written(p.pid) - before) / (time.monotonic() - t0)
        print("INFO write-amp %-8s %10.1f KiB/s written over %.1f s" %
              (mode, rate / 1024, time.monotonic() - t0))
        print("RESULT write_amp_%s_kib_per_s %.1f" % (mode, rate / 1024), flush=True)
        c.close()
        p.send_signal(signal.SIGTERM)
        p.wait()
        shutil.rmtree(data, ignore_errors=True)


def load(cove):
    data = tempfile.mkdtemp(prefix="cove-load-")
    port = free_port()
    # The snapshot: 100,000 retained messages of 100 bytes, checkpointed by a clean stop.
    p, _ = start(cove, "journal", data, port)
    flood(port, TOPICS, lambda i: b"%-100d" % i)
    p.send_signal(signal.SIGTERM)
    p.wait()
    snap = data + "-snap"
    shutil.copytree(data, snap)
    # The journal: 1,000,000 retained changes, then a kill (no checkpoint).
    p, _ = start(cove, "journal", data, port)
    flood(port, 1_000_000, lambda i: b"%8d" % i)
    time.sleep(0.5)  # its last sync (100 ms)
    p.send_signal(signal.SIGKILL)
    p.wait()
    jsize = sum(os.path.getsize(os.path.join(data, f)) for f in os.listdir(data)
                if f.startswith("journal-") and f.endswith(".log"))

    def timed(src):
        best = None
        for _ in range(3):
            d = src + "-run"
            shutil.rmtree(d, ignore_errors=True)
            shutil.copytree(src, d)
            p, t = start(cove, "journal", d, port)
            p.send_signal(signal.SIGKILL)
            p.wait()
            shutil.rmtree(d, ignore_errors=True)
            best = t if best is None else min(best, t)
        return best

    t_snap, t_both = timed(snap), timed(data)
    print("INFO load snapshot only          %.3f s" % t_snap)
    print("INFO load snapshot + journal     %.3f s (journal %.1f MB, 1,000,000 records): %.2fx" %
          (t_both, jsize / 1e6, t_both / t_snap))
    print("RESULT load_snapshot_s %.3f" % t_snap)
    print("RESULT load_journal_s %.3f" % t_both)
    print("RESULT load_ratio %.2f" % (t_both / t_snap), flush=True)
    for d in (data, snap):
        shutil.rmtree(d, ignore_errors=True)


def main():
    cove = sys.argv[1]
    which = sys.argv[2:] or ["write-amp", "load"]
    for w in which:
        {"write-amp": write_amp, "load": load}[w](cove)


if __name__ == "__main__":
    main()
