"""The cove program in sync durability (its default), SIGKILLed at random
moments under QoS 1 and QoS 2 load with a persistent session away, retained
changes and a bridge whose remote broker (a second cove) is down, 20 times:
after each restart every retained change that was acknowledged is there and
the bridge's queue holds at least every acknowledged message bound for the
remote; at the end the session holds every acknowledged message, none whose
PUBCOMP was sent twice, and once the remote is up every acknowledged message
arrives there, none of the QoS 2 ones twice. Then in journal mode, killed 3
times under retained changes: each restart loses at most what the last
250 ms held."""
import json
import os
import random
import shutil
import signal
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from bridgetest import bridge_metrics  # noqa: E402
from covetest import Cove, free_port, wait_until  # noqa: E402
from rawmqtt import Raw, packet, parse_publish, publish_packet, puback_packet, subscribe_packet  # noqa: E402

KILLS = 20
RETAINED_TOPICS = 8
# Messages one publisher sends at most, paced so the kill comes while they
# flow; 20 runs stay below the session's queue limit of 1000 messages.
PER_RUN = 50
PACE_S = 0.004


def publisher(port, start, stop, acked1, acked2, acked_b, retained_acked):
    """Publishes one message at a time, waiting for its acknowledgement."""
    try:
        c = Raw(port)
        c.handshake("kpub%d" % start, clean=True)
    except (OSError, AssertionError):
        return
    n = start
    try:
        while not stop.is_set() and n < start + PER_RUN:
            time.sleep(PACE_S)
            pid = n % 65535 + 1
            if n % 5 == 0 or n % 5 == 1 or n % 2 == 0:
                # QoS 1: a retained change; a message for the bridge alone (its
                # queue record is all the PUBACK waits for); one for the session.
                retain = n % 5 == 0
                topic = ("k/r/%d" % (n % RETAINED_TOPICS) if retain else
                         "k/b/x" if n % 5 == 1 else "k/q/a")
                c.send(publish_packet(topic, b"%d" % n, qos=1, pid=pid, retain=retain))
                p = c.recv_packet(2.0)
                if not p or p[0] != 0x40:
                    return
                if retain:
                    retained_acked[topic] = max(retained_acked.get(topic, -1), n)
                else:
                    (acked_b if n % 5 == 1 else acked1).add(n)
            else:
                c.send(publish_packet("k/q/b", b"%d" % n, qos=2, pid=pid))
                p = c.recv_packet(2.0)
                if not p or p[0] != 0x50:
                    return
                c.send(packet(0x62, struct.pack(">H", pid)))
                p = c.recv_packet(2.0)
                if not p or p[0] != 0x70:
                    return
                acked2.add(n)
            n += 1
    except OSError:
        return
    finally:
        c.close()


def retained_now(port, topics):
    c = Raw(port)
    c.handshake("kcheck", clean=True)
    c.send(subscribe_packet(1, [("k/r/#", 0)]))
    got = {}
    while True:
        p = c.recv_packet(1.0)
        if p is None:
            break
        if p[0] & 0xF0 == 0x30:
            topic, payload, _, _, _, _ = parse_publish(p[0], p[1])
            got[topic] = int(payload)
    c.close()
    return got


def drain(port, cid):
    c = Raw(port)
    assert c.handshake(cid, clean=False), "the persistent session is gone"
    seen = []
    while True:
        p = c.recv_packet(2.0)
        if p is None:
            break
        if p[0] & 0xF0 == 0x30:
            _, payload, qos, _, _, pid = parse_publish(p[0], p[1])
            seen.append(int(payload))
            if qos == 1:
                c.send(puback_packet(pid))
            elif qos == 2:
                c.send(packet(0x50, struct.pack(">H", pid)))
        elif p[0] & 0xF0 == 0x60:
            c.send(packet(0x70, p[1][:2]))
    c.close()
    return seen


MODE1_KILLS = 3
MODE1_WINDOW_S = 0.25


def journal_mode_window(rng):
    """Journal mode: a retained topic changed every few milliseconds, the
    broker killed; the value after the restart is at least the last one
    acknowledged 250 ms before the kill."""
    data = tempfile.mkdtemp(prefix="cove-journal-mode1-")
    try:
        cove = Cove("--durability", "journal", "--data", data)
        port = cove.port
        n = 0
        for i in range(MODE1_KILLS):
            acked = []  # (monotonic time of the PUBACK, value)
            stop = threading.Event()

            def run():
                nonlocal n
                try:
                    c = Raw(port)
                    c.handshake("k1pub", clean=True)
                    while not stop.is_set():
                        n += 1
                        c.send(publish_packet("k/r/m1", b"%d" % n, qos=1, pid=n % 65535 + 1,
                                              retain=True))
                        p = c.recv_packet(2.0)
                        if not p or p[0] != 0x40:
                            return
                        acked.append((time.monotonic(), n))
                        time.sleep(0.002)
                except (OSError, AssertionError):
                    return

            t = threading.Thread(target=run)
            t.start()
            time.sleep(rng.uniform(0.6, 1.0))
            cove.proc.send_signal(signal.SIGKILL)
            killed = time.monotonic()
            cove.proc.wait()
            stop.set()
            t.join()
            cove = Cove("--durability", "journal", "--data", data, port=port)
            back = retained_now(port, 1).get("k/r/m1", -1)
            due = max((v for at, v in acked if at <= killed - MODE1_WINDOW_S), default=-1)
            assert due > 0, "kill %d: nothing acknowledged early enough to judge" % i
            assert back >= due, ("journal mode kill %d: k/r/m1 is %d after the restart, %d was "
                                 "acknowledged more than 250 ms before the kill" % (i, back, due))
        cove.stop()
        print("journal mode: %d kills, each restart within the 250 ms window" % MODE1_KILLS)
    finally:
        shutil.rmtree(data, ignore_errors=True)


def far_session(far_port, far_data, cid):
    """The remote broker (snapshots, so the session outlives its stops) with
    a persistent session subscribed to what the bridge sends, left offline."""
    far = Cove("--durability", "snapshot", "--data", far_data, port=far_port)
    c = Raw(far_port)
    c.handshake(cid, clean=False)
    c.send(subscribe_packet(1, [("edge/#", 2)]))
    p = c.recv_packet()
    assert p and p[0] == 0x90, p
    c.close()
    rc, _, err = far.stop()
    assert rc == 0, err


def bridge_queued(metrics_port):
    return bridge_metrics(metrics_port, "far").get("queued_messages", -1)


def main():
    rng = random.Random(int(os.environ.get("COVE_KILL_SEED", "26")))
    data = tempfile.mkdtemp(prefix="cove-journal-kill-")
    far_data = tempfile.mkdtemp(prefix="cove-journal-kill-far-")
    acked1, acked2, acked_b, retained_acked = set(), set(), set(), {}
    try:
        port = None
        # The bridge's remote: down during the kills, so everything bound for
        # it waits in the bridge's queue (journaled, acknowledged in sync mode
        # once its record is on disk).
        far_port, metrics = free_port(), free_port()
        far_session(far_port, far_data, "kfar")
        bridges = os.path.join(far_data, "bridges.json")
        with open(bridges, "w") as f:
            json.dump([{"name": "far", "address": "127.0.0.1", "port": far_port,
                        "client_id": "kedge", "reconnect_min_ms": 100, "reconnect_max_ms": 300,
                        "topics": [{"filter": "k/q/#", "direction": "out", "qos": 2,
                                    "remote_prefix": "edge/"},
                                   {"filter": "k/b/#", "direction": "out", "qos": 1,
                                    "remote_prefix": "edge/"}]}], f)
        args = ["--durability", "sync", "--data", data, "--bridge", bridges,
                "--metrics", "127.0.0.1:%d" % metrics]
        cove = Cove(*args)
        port = cove.port
        s = Raw(port)
        s.handshake("ksub", clean=False)
        s.send(subscribe_packet(1, [("k/q/#", 2)]))
        p = s.recv_packet()
        assert p and p[0] == 0x90, p
        s.close()
        for i in range(KILLS):
            stop = threading.Event()
            t = threading.Thread(target=publisher,
                                 args=(port, i * 100000, stop, acked1, acked2, acked_b,
                                       retained_acked))
            t.start()
            time.sleep(rng.uniform(0.05, 0.3))
            cove.proc.send_signal(signal.SIGKILL)
            cove.proc.wait()
            stop.set()
            t.join()
            cove = Cove(*args, port=port)
            back = retained_now(port, RETAINED_TOPICS)
            for topic, n in retained_acked.items():
                assert back.get(topic, -1) >= n, (
                    "kill %d: %s holds %s, acknowledged %d" % (i, topic, back.get(topic), n))
            # Messages whose PUBACK was lost to the kill may be queued too.
            bound = len(acked1) + len(acked2) + len(acked_b)
            assert wait_until(lambda: bridge_queued(metrics) >= bound, 5), (
                "kill %d: the bridge queue holds %d, %d acknowledged for the remote"
                % (i, bridge_queued(metrics), bound))
        seen = drain(port, "ksub")
        # The remote comes up: the bridge delivers its queue to the session there.
        far = Cove("--durability", "snapshot", "--data", far_data, port=far_port)
        try:
            assert wait_until(lambda: bridge_queued(metrics) == 0, 30), (
                "the bridge queue did not drain: %d left" % bridge_queued(metrics))
            far_seen = drain(far_port, "kfar")
        finally:
            far.stop()
        cove.stop()
        far_missing = sorted((acked1 | acked2 | acked_b) - set(far_seen))
        far_twice = sorted(n for n in acked2 if far_seen.count(n) > 1)
        assert not far_missing, "acknowledged messages lost on the way to the remote: %s" % (
            far_missing[:20])
        assert not far_twice, "QoS 2 messages reached the remote twice: %s" % far_twice[:20]
        missing1 = sorted(acked1 - set(seen))
        missing2 = sorted(acked2 - set(seen))
        twice = sorted(n for n in acked2 if seen.count(n) > 1)
        assert not missing1, "acknowledged QoS 1 messages lost: %s" % missing1[:20]
        assert not missing2, "completed QoS 2 messages lost: %s" % missing2[:20]
        assert not twice, "completed QoS 2 messages delivered twice: %s" % twice[:20]
        assert len(acked1) + len(acked2) > KILLS, "too little load to mean anything"
        print("journal kill: %d kills, %d QoS 1 and %d QoS 2 acknowledged, %d retained topics, "
              "all back; %d (%d for the bridge alone) reached the remote through the bridge queue"
              % (KILLS, len(acked1), len(acked2), len(retained_acked), len(set(far_seen)),
                 len(acked_b)))
        journal_mode_window(rng)
    finally:
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(far_data, ignore_errors=True)


if __name__ == "__main__":
    main()
