"""State across processes: one `cove` keeps retained messages and persistent
sessions (with queued and in-flight messages) in its data directory; a new
`cove` process on the same directory has all of it back, queues in order and
in-flight messages resent with the identifiers they had."""
import json
import os
import shutil
import sys
import tempfile
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, wait_until  # noqa: E402
from rawmqtt import Raw, parse_publish, publish_packet, subscribe_packet  # noqa: E402

RETAINED = {"keep/a": b"alpha", "keep/b": bytes(range(256)), "keep/c/deep": b"x" * 70000}


def paho_client(client_id, clean=True):
    c = mqtt.Client(client_id=client_id, clean_session=clean)
    c.connected = threading.Event()
    c.subscribed = threading.Event()
    c.flags = {}
    c.got = []

    def on_connect(cl, u, flags, rc):
        assert rc == 0, rc
        cl.flags = flags
        cl.connected.set()

    def on_subscribe(cl, u, mid, granted):
        cl.subscribed.set()

    def on_message(cl, u, m):
        cl.got.append((m.topic, m.payload, m.qos, m.retain))

    c.on_connect, c.on_subscribe, c.on_message = on_connect, on_subscribe, on_message
    return c


def start_paho(c, port):
    c.connect("127.0.0.1", port)
    c.loop_start()
    assert c.connected.wait(5)


def stop_paho(c):
    c.disconnect()
    c.loop_stop()


def publish_all(port, items):
    """Publishes (topic, payload, qos, retain) items and waits for every PUBACK."""
    c = paho_client("pub")
    start_paho(c, port)
    infos = [c.publish(t, p, q, r) for t, p, q, r in items]
    for i in infos:
        i.wait_for_publish(5)
        assert i.is_published()
    stop_paho(c)


def main():
    data = tempfile.mkdtemp(prefix="cove-persist-")
    try:
        run(data)
    finally:
        shutil.rmtree(data, ignore_errors=True)
    print("persistence across processes: 1 passed, 0 failed")


def run(data):
    first = Cove("--durability", "snapshot", "--data", data)
    port = first.port
    publish_all(port, [(t, p, 1, True) for t, p in RETAINED.items()])

    # A paho client with a persistent session and a QoS 1 subscription goes away.
    sess = paho_client("paho-keeper", clean=False)
    start_paho(sess, port)
    sess.subscribe("q/#", 1)
    assert sess.subscribed.wait(5)
    stop_paho(sess)

    # A raw client keeps a session too and receives messages it never acknowledges.
    raw = Raw(port)
    assert not raw.handshake("raw-keeper", clean=False)
    raw.send(subscribe_packet(1, [("q/#", 1)]))
    assert raw.recv_packet()[0] == 0x90
    raw.close()

    publish_all(port, [("q/%d" % i, b"m%d" % i, 1, False) for i in range(1, 4)])
    raw = Raw(port)
    assert raw.handshake("raw-keeper", clean=False)
    inflight = []
    for _ in range(3):
        pkt = raw.recv_packet()
        topic, payload, qos, _, _, pid = parse_publish(*pkt)
        assert qos == 1 and pid != 0
        inflight.append((topic, payload, pid))
    assert [t for t, _, _ in inflight] == ["q/1", "q/2", "q/3"], inflight
    raw.close()  # no PUBACK: the three stay queued with their identifiers
    # Each publish_all connects first: the broker has handled every earlier
    # close by the time it answers that CONNECT, so what follows is queued.
    publish_all(port, [("q/%d" % i, b"m%d" % i, 1, False) for i in range(4, 6)])

    rc, _, err = first.stop()
    assert rc == 0, (rc, err)
    names = sorted(os.listdir(data))
    assert names == ["retained.json", "sessions.json"], names
    saved = json.load(open(os.path.join(data, "sessions.json")))
    by_id = {s["client_id"]: s for s in saved["sessions"]}
    assert [(q["topic"], q["pid"]) for q in by_id["raw-keeper"]["queue"]] == \
        [(t, p) for t, _, p in inflight] + [("q/4", 0), ("q/5", 0)], by_id["raw-keeper"]
    assert [q["topic"] for q in by_id["paho-keeper"]["queue"]] == \
        ["q/%d" % i for i in range(1, 6)], by_id["paho-keeper"]

    # A new process on the same directory.
    second = Cove("--durability", "snapshot", "--data", data)
    port = second.port

    # The raw session: in-flight messages come again with DUP and their
    # identifiers, then the never-sent ones with fresh identifiers.
    raw = Raw(port)
    assert raw.handshake("raw-keeper", clean=False), "session present after restart"
    resent = [parse_publish(*raw.recv_packet()) for _ in range(5)]
    for (topic, payload, pid), got in zip(inflight, resent[:3]):
        assert got[0] == topic and got[1] == payload and got[4] and got[5] == pid, (got, pid)
    assert [g[0] for g in resent[3:]] == ["q/4", "q/5"], resent
    fresh = [g[5] for g in resent[3:]]
    assert all(p and p not in [x[2] for x in inflight] for p in fresh), fresh
    raw.close()

    # The paho session: its queue arrives whole and in order.
    sess = paho_client("paho-keeper", clean=False)
    start_paho(sess, port)
    assert sess.flags.get("session present") == 1, sess.flags
    assert wait_until(lambda: len(sess.got) >= 5)
    assert [(t, p) for t, p, _, _ in sess.got] == \
        [("q/%d" % i, b"m%d" % i) for i in range(1, 6)], sess.got
    stop_paho(sess)

    # Retained messages are back with their payloads.
    sub = paho_client("late")
    start_paho(sub, port)
    sub.subscribe("keep/#", 1)
    assert wait_until(lambda: len(sub.got) >= len(RETAINED))
    got = {t: p for t, p, _, r in sub.got if r}
    assert got == RETAINED, sorted(got)
    stop_paho(sub)

    rc, _, err = second.stop()
    assert rc == 0, (rc, err)
    assert "storage" not in err, err


if __name__ == "__main__":
    main()
