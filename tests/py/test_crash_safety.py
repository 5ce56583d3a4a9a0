"""Crash safety of the state files: `cove` is killed with SIGKILL at random
moments while clients keep changing retained messages and persistent
sessions. After every kill each state file present parses; the next start
loads it without a warning, removes any ".tmp", and has every retained
message the file held back."""
import base64
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove  # noqa: E402
from rawmqtt import Raw, parse_publish, publish_packet, subscribe_packet  # noqa: E402

KILLS = 24
TOPICS = 40
SESSIONS = 6


def file_state(data):
    """Parses both state files (each must be valid JSON when present)."""
    retained, sessions = None, None
    for name in os.listdir(data):
        assert not name.endswith(".corrupt"), name
    path = os.path.join(data, "retained.json")
    if os.path.exists(path):
        with open(path, "rb") as f:
            doc = json.loads(f.read().decode("utf-8"))
        retained = {}
        for e in doc["retained"]:
            retained[e["topic"]] = base64.b64decode(e["payload_b64"])
    path = os.path.join(data, "sessions.json")
    if os.path.exists(path):
        with open(path, "rb") as f:
            doc = json.loads(f.read().decode("utf-8"))
        sessions = {s["client_id"]: s for s in doc["sessions"]}
        for s in sessions.values():
            for q in s["queue"]:
                base64.b64decode(q["payload_b64"])
    return retained, sessions


def retained_now(port):
    """Every retained message under crash/ as the broker hands it to a new subscriber."""
    c = Raw(port)
    c.handshake("checker")
    c.send(subscribe_packet(1, [("crash/r/#", 0), ("crash-marker", 0)]))
    got = {}
    marker_sent = False
    while True:
        pkt = c.recv_packet()
        assert pkt is not None, "broker went silent while retained messages were replayed"
        if pkt[0] == 0x90 and not marker_sent:
            # Retained messages go out as the subscription is made; a message
            # published after the SUBACK arrives behind all of them.
            c.send(publish_packet("crash-marker", b"end"))
            marker_sent = True
            continue
        if pkt[0] & 0xF0 != 0x30:
            continue
        topic, payload, _, retain, _, _ = parse_publish(*pkt)
        if topic == "crash-marker":
            break
        assert retain, topic
        got[topic] = payload
    c.close()
    return got


def drain(client, stop):
    """Reads and drops acknowledgements so the broker never stalls on us."""
    try:
        while not stop.is_set() and client.recv_packet(0.2) is not None:
            pass
    except OSError:
        pass


def churn(port, stop, rng_seed):
    """Keeps changing retained messages and sessions until stop is set."""
    rng = random.Random(rng_seed)
    pub = Raw(port)
    pub.handshake("crash-pub")
    reader = threading.Thread(target=drain, args=(pub, stop), daemon=True)
    reader.start()
    pid = 1
    try:
        while not stop.is_set():
            op = rng.random()
            if op < 0.6:
                t = "crash/r/%d" % rng.randrange(TOPICS)
                size = rng.choice([1, 10, 300, 4000, 30000, 200000])
                payload = bytes(rng.getrandbits(8) for _ in range(min(size, 64))) * (size // 64 + 1)
                pub.send(publish_packet(t, payload[:size], qos=rng.randrange(2), pid=pid,
                                        retain=True))
            elif op < 0.65:
                pub.send(publish_packet("crash/r/%d" % rng.randrange(TOPICS), b"", retain=True))
            elif op < 0.9:
                pub.send(publish_packet("crash/q/%d" % rng.randrange(5), b"queued-%d" % pid,
                                        qos=1, pid=pid))
            else:
                # A persistent session comes and goes; sometimes it takes its queue.
                s = Raw(port)
                s.handshake("crash-s%d" % rng.randrange(SESSIONS), clean=False)
                s.send(subscribe_packet(1, [("crash/q/#", 1)]))
                s.recv_packet(1)
                s.close()
            pid = pid % 65535 + 1
    except (OSError, AssertionError):
        pass  # the broker was killed under us
    finally:
        pub.close()


def main():
    data = tempfile.mkdtemp(prefix="cove-crash-")
    try:
        cut = run(data)
    finally:
        shutil.rmtree(data, ignore_errors=True)
    print("crash safety: %d kills (%d during a snapshot write), 1 passed, 0 failed" % (KILLS, cut))


def run(data):
    rng = random.Random(int(os.environ.get("COVE_CRASH_SEED", "1234")))
    saw_retained_file = 0
    cut_writes = 0
    for i in range(KILLS + 1):
        # What the files hold now, right after the previous kill.
        retained, sessions = file_state(data)
        cut_writes += any(n.endswith(".tmp") for n in os.listdir(data))
        cove = Cove("--durability", "snapshot", "--data", data)
        names = os.listdir(data)
        assert not [n for n in names if n.endswith(".tmp")], names
        if retained is not None:
            saw_retained_file += 1
            back = retained_now(cove.port)
            missing = [t for t in retained if back.get(t) != retained[t]]
            assert not missing, "iteration %d: retained messages not back: %s" % (i, missing)
            assert set(back) == set(retained), (i, sorted(set(back) - set(retained)))
        if sessions:
            cid = sorted(sessions)[0]
            s = Raw(cove.port)
            assert s.handshake(cid, clean=False), "iteration %d: session %s not back" % (i, cid)
            s.close()
        if i == KILLS:
            rc, _, err = cove.stop()
            assert rc == 0, (rc, err)
            assert "storage" not in err, err
            break
        stop = threading.Event()
        workers = [threading.Thread(target=churn, args=(cove.port, stop, rng.random()))
                   for _ in range(2)]
        for w in workers:
            w.start()
        if i % 2:
            # A random moment: early, mid-way, or after several snapshots.
            time.sleep(rng.choice([0.02, 0.1, 0.26, 0.4, 0.7]) + rng.random() * 0.3)
        else:
            # The moment a snapshot has begun writing its temporary file.
            deadline = time.time() + 3
            while time.time() < deadline and not any(
                    n.endswith(".tmp") for n in os.listdir(data)):
                time.sleep(0.0002)
        cove.proc.send_signal(signal.SIGKILL)
        _, err = cove.proc.communicate(timeout=10)
        cove.own_data = None
        stop.set()
        for w in workers:
            w.join(10)
        # The start of the run just ended printed any storage warning it had.
        assert "storage" not in err, "iteration %d: %s" % (i, err)
    assert saw_retained_file >= KILLS // 2, saw_retained_file
    return cut_writes


if __name__ == "__main__":
    main()
