"""Real clients against `cove` in full MQTT mode: paho-mqtt MQTT 5 shared
subscriptions with three members (each message to exactly one of them, all
three served, a member that leaves no longer served), a will with a Will Delay
Interval that arrives only after the delay,
topic aliases and the payload format check from `mosquitto_pub -V 5`, and the
Topic Alias Maximum set by `cove --topic-alias-maximum`."""
import os
import subprocess
import sys
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, wait_until  # noqa: E402


class Peer:
    def __init__(self, port, client_id, will=None, expiry=None):
        self.got = []
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.subscribed = threading.Event()
        self.connack = None
        self.c = mqtt.Client(client_id, protocol=mqtt.MQTTv5)
        self.c.on_connect = self._on_connect
        self.c.on_message = self._on_message
        self.c.on_subscribe = lambda *a, **k: self.subscribed.set()
        if will:
            topic, payload, delay = will
            wp = Properties(PacketTypes.WILLMESSAGE)
            wp.WillDelayInterval = delay
            wp.UserProperty = ("why", "test")
            self.c.will_set(topic, payload, qos=1, properties=wp)
        props = None
        if expiry is not None:
            props = Properties(PacketTypes.CONNECT)
            props.SessionExpiryInterval = expiry
        self.c.connect("127.0.0.1", port, clean_start=True, properties=props)
        self.c.loop_start()
        assert self.connected.wait(10), client_id + " did not connect"

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        self.connack = properties
        self.connected.set()

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.got.append((msg.topic, msg.payload, msg.properties, time.time()))

    def subscribe(self, topic, qos=1):
        self.subscribed.clear()
        self.c.subscribe(topic, qos=qos)
        assert self.subscribed.wait(10), "no SUBACK"

    def messages(self):
        with self.lock:
            return list(self.got)

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()

    def drop(self):
        """Goes without DISCONNECT, as a crashed client does."""
        self.c.loop_stop()
        self.c.socket().close()


def shared_three_members(port):
    members = [Peer(port, "member%d" % i) for i in range(3)]
    for m in members:
        m.subscribe("$share/workers/jobs/#")
    pub = Peer(port, "boss")
    for i in range(30):
        pub.c.publish("jobs/x", b"%d" % i, qos=1).wait_for_publish(10)
    assert wait_until(lambda: sum(len(m.messages()) for m in members) >= 30, 10)
    time.sleep(0.3)  # a duplicate would arrive now
    got = [p for m in members for _, p, _, _ in m.messages()]
    assert sorted(got) == sorted(b"%d" % i for i in range(30)), "not exactly one member each"
    assert all(len(m.messages()) == 10 for m in members), [len(m.messages()) for m in members]
    members[0].c.unsubscribe("$share/workers/jobs/#")
    time.sleep(0.3)
    before = len(members[0].messages())
    for i in range(30, 40):
        pub.c.publish("jobs/x", b"%d" % i, qos=1).wait_for_publish(10)
    assert wait_until(lambda: sum(len(m.messages()) for m in members[1:]) >= 30, 10)
    assert len(members[0].messages()) == before, "a member that left was still served"
    for m in members + [pub]:
        m.stop()


def delayed_will(port):
    watch = Peer(port, "watch")
    watch.subscribe("wills/#")
    dying = Peer(port, "dying", will=("wills/dying", b"gone", 2), expiry=60)
    dropped_at = time.time()
    dying.drop()
    assert wait_until(lambda: watch.messages(), 10), "the will never came"
    topic, payload, _, at = watch.messages()[0]
    assert (topic, payload) == ("wills/dying", b"gone")
    # Whole seconds: the delay of 2 may end up to a second early.
    assert at - dropped_at >= 1.0, "the will did not wait for its delay"
    watch.stop()


def mosquitto_clients(port):
    sub = subprocess.Popen(["mosquitto_sub", "-V", "5", "-p", str(port), "-t", "mq/#", "-C", "2",
                            "-W", "20"], stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    # Topic aliases from the client side: -D publish topic-alias sets alias 1.
    for payload in ("first", "second"):
        r = subprocess.run(["mosquitto_pub", "-V", "5", "-p", str(port), "-t", "mq/a", "-m",
                            payload, "-D", "publish", "topic-alias", "1"],
                           capture_output=True, text=True, timeout=20)
        assert r.returncode == 0, r.stderr
    out, _ = sub.communicate(timeout=30)
    assert out.split() == ["first", "second"], out
    # Payload Format Indicator 1 with bytes that are not UTF-8 is refused
    # (PUBACK 0x99) and reaches nobody; a valid one after it does.
    sub2 = subprocess.Popen(["mosquitto_sub", "-V", "5", "-p", str(port), "-t", "mq/b", "-C", "1",
                             "-W", "20"], stdout=subprocess.PIPE)
    time.sleep(0.5)
    for payload in (b"bad\xff", b"ok"):
        r = subprocess.run([b"mosquitto_pub", b"-V", b"5", b"-p", str(port).encode(), b"-t",
                            b"mq/b", b"-q", b"1", b"-m", payload, b"-D", b"publish",
                            b"payload-format-indicator", b"1"], capture_output=True, timeout=20)
        if payload != b"ok":
            assert b"Payload format invalid" in r.stderr, r.stderr
    out2, _ = sub2.communicate(timeout=30)
    assert out2 == b"ok\n", out2


def alias_maximum_flag():
    with Cove("--topic-alias-maximum", "3") as broker:
        p = Peer(broker.port, "asks")
        assert p.connack.TopicAliasMaximum == 3, p.connack
        assert p.connack.SharedSubscriptionAvailable == 1
        p.stop()


def main():
    with Cove() as broker:
        shared_three_members(broker.port)
        delayed_will(broker.port)
        mosquitto_clients(broker.port)
    alias_maximum_flag()
    print("MQTT 5 real clients: 4 passed, 0 failed")


if __name__ == "__main__":
    main()
