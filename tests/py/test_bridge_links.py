"""Bridges of the `cove` program to Debian's Mosquitto and to other Coves:
mappings with prefixes in both directions at QoS 0, 1 and 2 over MQTT 3.1.1
and 5, plain and TLS; nothing acknowledged lost when the remote restarts or
`cove` is stopped or killed with messages queued; three edges into one hub;
an out mapping with both prefixes; a queue bound that keeps the newest."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, free_port, wait_until  # noqa: E402
from bridgetest import (Collector, Mosquitto, bridge_file, bridge_metrics, connected,  # noqa: E402
                        make_certs, publish, run_tests)

TMP = tempfile.mkdtemp(prefix="cove-bridge-")
os.chmod(TMP, 0o755)  # Mosquitto reads certificates and writes its state below it


def bridge(name, port, topics, **kw):
    b = {"name": name, "address": "127.0.0.1", "port": port, "keepalive": 5,
         "reconnect_min_ms": 100, "reconnect_max_ms": 1000, "topics": topics}
    b.update(kw)
    return b


def edge(bridges, *args, data=None):
    metrics = free_port()
    extra = ["--metrics", "127.0.0.1:%d" % metrics, "--bridge", bridge_file(TMP, bridges)]
    if data:
        extra += ["--data", data]
    c = Cove(*(extra + list(args)))
    c.metrics = metrics
    return c


def firsts(items):
    """The messages in order of first arrival (QoS 1 may repeat one after a reconnect)."""
    seen, out = set(), []
    for x in items:
        if x not in seen:
            seen.add(x)
            out.append(x)
    return out


def test_mappings():
    """Out and in mappings with prefixes, at each QoS, over both protocols."""
    remote = Mosquitto()
    try:
        for proto in ["3.1.1", "5"]:
            for qos in [0, 1, 2]:
                name = "m%s-%d" % (proto.replace(".", ""), qos)
                e = edge([bridge(name, remote.port, [
                    {"filter": "sensors/#", "direction": "out", "qos": qos,
                     "local_prefix": "", "remote_prefix": "site1/"},
                    {"filter": "cmd/#", "direction": "in", "qos": qos,
                     "local_prefix": "site1/", "remote_prefix": "hq/"},
                ], protocol=proto)])
                try:
                    assert connected(e.metrics, name), bridge_metrics(e.metrics, name)
                    far = Collector(remote.port, [("site1/#", 2), ("sensors/#", 2)])
                    near = Collector(e.port, [("site1/#", 2), ("cmd/#", 2)])
                    # The SUBSCRIBE on the remote may still be on its way.
                    assert wait_until(lambda: bridge_metrics(e.metrics, name).get(
                        "connected") == 1, 10)
                    time.sleep(0.3)
                    publish(e.port, [("sensors/t%d" % i, b"v%d" % i, qos, False)
                                     for i in range(20)])
                    publish(remote.port, [("hq/cmd/go", b"run", qos, False),
                                          ("cmd/unmapped", b"x", qos, False)])
                    want_far = [("site1/sensors/t%d" % i, b"v%d" % i) for i in range(20)]
                    assert wait_until(lambda: len(firsts([(t, p) for t, p, _, _ in
                                                          far.messages()])) >= 20, 15)
                    got = firsts([(t, p) for t, p, _, _ in far.messages()])
                    assert got == want_far, (name, got)
                    if qos == 2:
                        assert len(far.messages()) == 20, far.messages()
                    assert wait_until(lambda: any(t == "site1/cmd/go" for t, *_ in
                                                  near.messages()), 10), near.messages()
                    time.sleep(0.3)
                    near_topics = [t for t, *_ in near.messages()]
                    assert near_topics == ["site1/cmd/go"], (name, near_topics)
                    far.close()
                    near.close()
                finally:
                    rc, _, err = e.stop()
                    assert rc == 0, err
    finally:
        remote.close()


def test_no_loop_both():
    """A `both` mapping: a message goes out once and never returns over the
    bridge, for MQTT 5 (No Local) and for 3.1.1 with the bridge flag."""
    remote = Mosquitto()
    try:
        for proto, extra in [("5", {}), ("3.1.1", {"bridge_flag": True})]:
            name = "loop" + proto.replace(".", "")
            e = edge([bridge(name, remote.port, [{"filter": "shared/#", "direction": "both",
                                                  "qos": 1}], protocol=proto, **extra)])
            try:
                assert connected(e.metrics, name)
                far = Collector(remote.port, [("shared/#", 1)])
                near = Collector(e.port, [("shared/#", 1)])
                time.sleep(0.3)
                publish(e.port, [("shared/a", b"from-edge", 1, False)])
                publish(remote.port, [("shared/b", b"from-remote", 1, False)])
                assert wait_until(lambda: len(far.messages()) >= 2 and len(near.messages()) >= 2)
                time.sleep(1.0)
                m = bridge_metrics(e.metrics, name)
                assert sorted(p for _, p, _, _ in far.messages()) == [b"from-edge",
                                                                     b"from-remote"], far.got
                assert sorted(p for _, p, _, _ in near.messages()) == [b"from-edge",
                                                                      b"from-remote"], near.got
                assert m["sent_total"] == 1 and m["received_total"] == 1, m
                far.close()
                near.close()
            finally:
                e.stop()
    finally:
        remote.close()


def test_origin_check_against_echo():
    """A 3.1.1 `both` bridge without the bridge flag into a Cove hub: the hub
    sends every message the edge forwards back over the bridge subscription.
    A message that came in over the bridge must never go out over it again,
    or each message would circle between the two brokers for ever."""
    hub = Cove()
    try:
        e = edge([bridge("echo", hub.port, [{"filter": "loop/#", "direction": "both", "qos": 1}],
                         protocol="3.1.1")])
    except Exception:
        hub.stop()
        raise
    try:
        assert connected(e.metrics, "echo")
        far = Collector(hub.port, [("loop/#", 1)])
        near = Collector(e.port, [("loop/#", 1)])
        time.sleep(0.3)  # the bridge's SUBSCRIBE may still be on its way
        publish(e.port, [("loop/edge/%d" % i, b"e%d" % i, 1, False) for i in range(5)])
        publish(hub.port, [("loop/hub/%d" % i, b"h%d" % i, 1, False) for i in range(5)])
        edge_msgs = [b"e%d" % i for i in range(5)]
        hub_msgs = [b"h%d" % i for i in range(5)]
        # At the edge, its own messages come twice: published there, then
        # echoed by the hub (3.1.1 has no No Local); everything else once.
        want_near = sorted(edge_msgs * 2 + hub_msgs)
        want_far = sorted(edge_msgs + hub_msgs)
        assert wait_until(lambda: len(near.messages()) >= len(want_near) and
                          len(far.messages()) >= len(want_far), 15), (near.got, far.got)
        time.sleep(1.5)  # a loop would keep them coming
        assert sorted(p for _, p, _, _ in far.messages()) == want_far, far.got
        assert sorted(p for _, p, _, _ in near.messages()) == want_near, near.got
        m = bridge_metrics(e.metrics, "echo")
        # Out: the edge's five. In: their five echoes and the hub's five.
        assert m["sent_total"] == 5 and m["received_total"] == 10, m
        far.close()
        near.close()
    finally:
        e.stop()
        hub.stop()


def check_props(got, n, topic_of):
    """The properties of n messages published by publish_with_props, as received."""
    assert len(got) >= n, got
    for i, pr in enumerate(got[:n]):
        assert pr is not None, i
        assert pr.PayloadFormatIndicator == 1, (i, pr)
        assert 0 < pr.MessageExpiryInterval <= 600, (i, pr)
        assert pr.ContentType == "text/plain", (i, pr)
        assert pr.ResponseTopic == "reply/%d" % i, (i, pr)
        assert pr.CorrelationData == b"\x00\xff%d" % i, (i, pr)
        assert pr.UserProperty == [("k", "v%d" % i), ("k", "again")], (i, pr)


def publish_with_props(port, prefix, n):
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties
    c = mqtt.Client(client_id="props-pub-%d" % free_port(), protocol=mqtt.MQTTv5)
    c.connect("127.0.0.1", port)
    c.loop_start()
    infos = []
    for i in range(n):
        pr = Properties(PacketTypes.PUBLISH)
        pr.PayloadFormatIndicator = 1
        pr.MessageExpiryInterval = 600
        pr.ContentType = "text/plain"
        pr.ResponseTopic = "reply/%d" % i
        pr.CorrelationData = b"\x00\xff%d" % i
        pr.UserProperty = [("k", "v%d" % i), ("k", "again")]
        infos.append(c.publish("%s/%d" % (prefix, i), b"m%d" % i, 1, properties=pr))
    for i in infos:
        i.wait_for_publish(10)
    c.disconnect()
    c.loop_stop()


def test_properties_cross_an_mqtt5_bridge_both_ways():
    """An MQTT 5 bridge carries every property a publisher may give, in both
    directions: from the remote (Mosquitto passes them on) to a local MQTT 5
    subscriber, and from a local publisher to a subscriber at the remote, with
    User Properties in order and duplicates kept, and the link stays up."""
    remote = Mosquitto()
    try:
        e = edge([bridge("props", remote.port, [{"filter": "p/#", "direction": "in", "qos": 1},
                                                {"filter": "o/#", "direction": "out", "qos": 1}],
                         protocol="5")])
    except Exception:
        remote.close()
        raise
    try:
        assert connected(e.metrics, "props")
        near = Collector(e.port, [("p/#", 1)], protocol=mqtt.MQTTv5)
        far = Collector(remote.port, [("o/#", 1)], protocol=mqtt.MQTTv5)
        time.sleep(0.3)
        publish_with_props(remote.port, "p", 5)
        assert wait_until(lambda: len(near.messages()) >= 5, 15), near.messages()
        assert [p for _, p, _, _ in near.messages()] == [b"m%d" % i for i in range(5)]
        check_props(near.props, 5, "p")
        publish_with_props(e.port, "o", 5)
        assert wait_until(lambda: len(far.messages()) >= 5, 15), far.messages()
        assert [p for _, p, _, _ in far.messages()] == [b"m%d" % i for i in range(5)]
        check_props(far.props, 5, "o")
        m = bridge_metrics(e.metrics, "props")
        assert m["connected"] == 1 and m["reconnects_total"] == 0 and m["received_total"] == 5, m
        near.close()
        far.close()
    finally:
        e.stop()
        remote.close()


def test_remote_restart_keeps_order():
    """The remote stops and comes back while the edge keeps publishing QoS 1:
    every message the edge acknowledged arrives at the remote, in order."""
    pdir = tempfile.mkdtemp(dir=TMP)
    remote = Mosquitto(persist_dir=pdir)
    e = edge([bridge("rr", remote.port, [{"filter": "data/#", "direction": "out", "qos": 1}])])
    try:
        assert connected(e.metrics, "rr")
        far = Collector(remote.port, [("data/#", 1)], client_id="rr-collector", clean=False)
        publish(e.port, [("data/n", b"%d" % i, 1, False) for i in range(0, 100)])
        remote.stop()
        publish(e.port, [("data/n", b"%d" % i, 1, False) for i in range(100, 200)])
        assert wait_until(lambda: bridge_metrics(e.metrics, "rr").get("queued_messages", 0) >=
                          100, 10), bridge_metrics(e.metrics, "rr")
        remote.start()
        publish(e.port, [("data/n", b"%d" % i, 1, False) for i in range(200, 300)])
        want = [b"%d" % i for i in range(300)]
        assert wait_until(lambda: len(firsts(p for _, p, _, _ in far.messages())) >= 300, 30), \
            (len(far.messages()), bridge_metrics(e.metrics, "rr"))
        assert firsts(p for _, p, _, _ in far.messages()) == want
        assert wait_until(lambda: bridge_metrics(e.metrics, "rr")["queued_messages"] == 0, 10)
        m = bridge_metrics(e.metrics, "rr")
        assert m["reconnects_total"] >= 1 and m["dropped_total"] == 0, m
        far.close()
    finally:
        e.stop()
        remote.close()


def test_queue_survives_cove_restart():
    """Messages queued while the remote is down outlive `cove` stopped by
    SIGTERM and killed by SIGKILL, and go out in order after the restart:
    with snapshots through the queue file written while it runs, with the
    journal (sync, the default) through its records, the file being a
    checkpoint written at a clean stop."""
    for mode, sig in [("snapshot", signal.SIGTERM), ("snapshot", signal.SIGKILL),
                      ("sync", signal.SIGTERM), ("sync", signal.SIGKILL)]:
        data = tempfile.mkdtemp(dir=TMP)
        port = free_port()
        b = [bridge("keep", port, [{"filter": "q/#", "direction": "out", "qos": 1,
                                     "remote_prefix": "edge/"}])]
        e = edge(b, "--durability", mode, data=data)
        publish(e.port, [("q/%d" % i, b"m%d" % i, 1, False) for i in range(50)])
        path = os.path.join(data, "bridge-keep.json")

        def saved():
            try:
                with open(path) as f:
                    return len(json.load(f)["messages"])
            except (OSError, ValueError):
                return -1
        if mode == "snapshot":
            assert wait_until(lambda: saved() == 50, 10), saved()
        e.proc.send_signal(sig)
        e.proc.communicate(timeout=20)
        if sig == signal.SIGTERM:
            assert saved() == 50, (mode, saved())
        remote = Mosquitto(port=port)
        try:
            far = Collector(remote.port, [("edge/#", 1)])
            e2 = edge(b, "--durability", mode, data=data)
            try:
                want = [("edge/q/%d" % i, b"m%d" % i) for i in range(50)]
                assert wait_until(lambda: len(far.messages()) >= 50, 20), (mode, far.messages())
                assert firsts((t, p) for t, p, _, _ in far.messages()) == want, mode
                assert wait_until(
                    lambda: bridge_metrics(e2.metrics, "keep")["queued_messages"] == 0, 10)
                if mode == "snapshot":
                    assert wait_until(lambda: saved() == 0, 10), saved()
            finally:
                rc, _, err = e2.stop()
            assert rc == 0, err
            # The clean stop's checkpoint (or snapshot) holds the empty queue.
            assert saved() == 0, (mode, saved())
            far.close()
        finally:
            remote.close()


def test_queue_file_survives_changed_topics():
    """Messages saved while the remote is down go out after a restart to the
    topic, QoS and retain flag they were queued with, even when `topics`
    changed in between (another mapping now first, theirs gone). A queue file
    of the first format, which names its mapping by index, still loads."""
    data = tempfile.mkdtemp(dir=TMP)
    port = free_port()
    before = [bridge("chg", port, [{"filter": "q/#", "direction": "out", "qos": 1,
                                     "remote_prefix": "edge/"}])]
    # Index 0 is now another out mapping at QoS 0 with another prefix: a
    # queue that named its mapping by index would send to new/q/N at QoS 0.
    after = [bridge("chg", port, [{"filter": "q/#", "direction": "out", "qos": 0,
                                    "remote_prefix": "new/"},
                                   {"filter": "other/#", "direction": "out", "qos": 1}])]
    # The queue file is read while `cove` runs: snapshots, where it is
    # written then (with the journal it is a checkpoint).
    e = edge(before, "--durability", "snapshot", data=data)
    publish(e.port, [("q/%d" % i, b"m%d" % i, 1, i == 3) for i in range(10)])
    path = os.path.join(data, "bridge-chg.json")

    def saved():
        try:
            with open(path) as f:
                return json.load(f)["messages"]
        except (OSError, ValueError):
            return None
    assert wait_until(lambda: saved() is not None and len(saved()) == 10, 10), saved()
    rc, _, err = e.stop()
    assert rc == 0, err
    remote = Mosquitto(port=port)
    try:
        far = Collector(remote.port, [("#", 1)])
        e2 = edge(after, "--durability", "snapshot", data=data)
        try:
            assert wait_until(lambda: len(far.messages()) >= 10, 20), far.messages()
            time.sleep(0.3)
            got = [(t, p, q) for t, p, q, _ in firsts(far.messages())]
            assert got == [("edge/q/%d" % i, b"m%d" % i, 1) for i in range(10)], got
            assert wait_until(lambda: saved() == [], 10), saved()
            late = Collector(remote.port, [("edge/q/#", 1)])
            assert wait_until(lambda: late.messages(), 10)
            assert late.messages() == [("edge/q/3", b"m3", 1, 1)], late.messages()
            late.close()
        finally:
            e2.stop()
        far.close()

        # The first format: the local topic and the mapping's index.
        with open(path, "w") as f:
            json.dump({"version": 1, "bridge": "chg", "messages": [
                {"topic": "q/old", "qos": 1, "retain": False, "mapping": 1,
                 "payload": "legacy"},
                {"topic": "q/lost", "qos": 1, "retain": False, "mapping": 7,
                 "payload": "no such mapping"}]}, f)
        far = Collector(remote.port, [("q/#", 1), ("new/#", 1)])
        e3 = edge(after, "--durability", "snapshot", data=data)
        try:
            assert wait_until(lambda: far.messages(), 20)
            time.sleep(0.5)
            assert [(t, p) for t, p, _, _ in far.messages()] == [("q/old", b"legacy")], \
                far.messages()
        finally:
            e3.stop()
        far.close()
    finally:
        remote.close()


def test_tls():
    """A TLS link to Mosquitto's TLS listener, verified against the test's CA;
    with a CA that did not sign the server's certificate the link never comes up."""
    d = tempfile.mkdtemp(dir=TMP)
    certs = make_certs(d)
    remote = Mosquitto(tls=(certs["ca.pem"], certs["server.pem"], certs["server.key"]))
    try:
        for proto in ["3.1.1", "5"]:
            name = "tls" + proto.replace(".", "")
            e = edge([bridge(name, remote.tls_port, [
                {"filter": "t/#", "direction": "out", "qos": 1, "remote_prefix": "via-tls/"}],
                protocol=proto, tls={"ca": certs["ca.pem"], "server_name": "localhost"}),
                bridge("bad" + name, remote.tls_port, [{"filter": "t/#", "qos": 1}],
                       protocol=proto, tls={"ca": certs["other.pem"]})])
            try:
                assert connected(e.metrics, name)
                far = Collector(remote.port, [("via-tls/#", 1), ("t/#", 1)])
                publish(e.port, [("t/x", b"secret", 1, False)])
                assert wait_until(lambda: far.messages(), 10)
                assert [(t, p) for t, p, _, _ in far.messages()] == [("via-tls/t/x", b"secret")]
                assert wait_until(lambda: bridge_metrics(e.metrics, "bad" + name).get(
                    "reconnects_total", 0) >= 1, 10)
                assert bridge_metrics(e.metrics, "bad" + name)["connected"] == 0
                far.close()
            finally:
                e.stop()
    finally:
        remote.close()


def test_cove_hub_three_edges():
    """Three Coves bridged into one Cove hub (MQTT 5 and 3.1.1 mixed): every
    message of every edge arrives once, under the edge's prefix; a command
    from the hub reaches only its edge."""
    hub = Cove()
    edges = []
    try:
        for i in range(3):
            edges.append(edge([bridge("hub", hub.port, [
                {"filter": "m/#", "direction": "out", "qos": 2, "remote_prefix": "e%d/" % i},
                {"filter": "cmd", "direction": "in", "qos": 1, "remote_prefix": "e%d/" % i}],
                protocol="5" if i % 2 == 0 else "3.1.1", client_id="edge-%d" % i)]))
        for e in edges:
            assert connected(e.metrics, "hub")
        far = Collector(hub.port, [("#", 2)])
        nears = [Collector(e.port, [("cmd", 1)]) for e in edges]
        time.sleep(0.3)
        for i, e in enumerate(edges):
            publish(e.port, [("m/%d" % k, b"%d-%d" % (i, k), 1 + k % 2, False)
                             for k in range(40)])
        publish(hub.port, [("e1/cmd", b"only-e1", 1, False)])
        want = sorted(("e%d/m/%d" % (i, k), b"%d-%d" % (i, k)) for i in range(3)
                      for k in range(40))
        assert wait_until(lambda: len([m for m in far.messages() if "/m/" in m[0]]) >= 120, 20)
        time.sleep(0.5)
        got = sorted((t, p) for t, p, _, _ in far.messages() if "/m/" in t)
        assert got == want, len(got)
        assert wait_until(lambda: nears[1].messages(), 10)
        time.sleep(0.3)
        assert [p for _, p, _, _ in nears[1].messages()] == [b"only-e1"]
        assert nears[0].messages() == [] and nears[2].messages() == []
        far.close()
        for n in nears:
            n.close()
    finally:
        for e in edges:
            e.stop()
        hub.stop()


def test_bad_description_refuses_start():
    """`cove --bridge` with a bad description exits before listening, naming
    the bridge and the field."""
    cases = [
        ([{"name": "bad name!", "address": "x", "topics": [{"filter": "a"}]}], "name"),
        ([{"name": "b1", "address": "x", "port": 70000, "topics": [{"filter": "a"}]}],
         "bridge b1: port"),
        ([{"name": "b2", "address": "x", "topics": [{"filter": "a/#/b"}]}],
         "bridge b2: topics[0].filter"),
        ([{"name": "b3", "address": "x", "topics": [{"filter": "a", "direction": "up"}]}],
         "bridge b3: topics[0].direction"),
        ([{"name": "b4", "address": "x", "topics": [{"filter": "a"}],
           "tls": {"ca": "/nonexistent/ca.pem"}}], "bridge b4: tls.ca"),
    ]
    for bridges, want in cases:
        port = free_port()
        p = subprocess.run([os.environ["COVE_BIN"], "--port", str(port), "--ws-port", "0",
                            "--no-persist", "--bridge", bridge_file(TMP, bridges)],
                           capture_output=True, text=True, timeout=30)
        assert p.returncode != 0, (bridges, p.stdout)
        assert want in p.stderr, (want, p.stderr)


def test_out_prefixes():
    """An out mapping with both prefixes: the local prefix is stripped and the
    remote one put in its place; a topic that only matches the filter
    without carrying the prefix (the prefix's parent level) stays local."""
    remote = Mosquitto()
    try:
        e = edge([bridge("pre", remote.port, [{"filter": "#", "direction": "out", "qos": 1,
                                               "local_prefix": "site1/",
                                               "remote_prefix": "hub/"}])])
    except Exception:
        remote.close()
        raise
    try:
        assert connected(e.metrics, "pre")
        far = Collector(remote.port, [("#", 1)])
        publish(e.port, [(t, t.encode(), 1, False) for t in
                         ["site1/temp", "other/temp", "site1", "site1/a/b", "site1/end"]])
        assert wait_until(lambda: any(p == b"site1/end" for _, p, _, _ in far.messages()), 10), \
            far.messages()
        time.sleep(0.3)
        got = [(t, p) for t, p, _, _ in firsts(far.messages())]
        assert got == [("hub/temp", b"site1/temp"), ("hub/a/b", b"site1/a/b"),
                       ("hub/end", b"site1/end")], got
        far.close()
    finally:
        e.stop()
        remote.close()


def test_queue_bound_keeps_the_newest():
    """queue_max_messages 5 with the remote down and 8 messages published: 5
    queued and 3 dropped, counted as such; the remote then gets exactly the
    newest 5, in order."""
    pdir = tempfile.mkdtemp(dir=TMP)
    remote = Mosquitto(persist_dir=pdir)
    # A persistent subscriber at the remote, there before the bridge gets through.
    far = Collector(remote.port, [("bq/#", 1)], client_id="bq-collector", clean=False)
    remote.stop()
    e = edge([bridge("bq", remote.port, [{"filter": "bq/#", "direction": "out", "qos": 1}],
                     queue_max_messages=5)])
    try:
        publish(e.port, [("bq/n", b"%d" % i, 1, False) for i in range(8)])
        assert wait_until(lambda: bridge_metrics(e.metrics, "bq").get("dropped_total") == 3, 10), \
            bridge_metrics(e.metrics, "bq")
        m = bridge_metrics(e.metrics, "bq")
        assert m["queued_messages"] == 5 and m["connected"] == 0, m
        remote.start()
        assert wait_until(lambda: len(far.messages()) >= 5, 20), far.messages()
        assert wait_until(lambda: bridge_metrics(e.metrics, "bq").get("queued_messages") == 0, 10)
        time.sleep(0.3)
        assert [p for _, p, _, _ in firsts(far.messages())] == [b"%d" % i for i in range(3, 8)], \
            far.messages()
        assert bridge_metrics(e.metrics, "bq")["dropped_total"] == 3
        far.close()
    finally:
        e.stop()
        remote.close()


def main():
    tests = [test_bad_description_refuses_start, test_mappings, test_no_loop_both,
             test_origin_check_against_echo, test_properties_cross_an_mqtt5_bridge_both_ways,
             test_remote_restart_keeps_order, test_queue_survives_cove_restart,
             test_queue_file_survives_changed_topics, test_tls, test_out_prefixes,
             test_queue_bound_keeps_the_newest,
             test_cove_hub_three_edges]
    try:
        failed = run_tests("bridge links", tests)
    finally:
        shutil.rmtree(TMP, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
