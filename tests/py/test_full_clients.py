"""Debian's paho-mqtt client against `cove` in full MQTT mode (its default):
QoS 2 publish and subscribe with MQTT 3.1.1 and 5, every message delivered
exactly once and every publish completed, and an MQTT 5 session (Clean Start
0, Session Expiry Interval 300) that keeps a message sent while its client was away."""
import os
import sys
import threading

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, wait_until  # noqa: E402

COUNT = 200


class Peer:
    def __init__(self, port, client_id, protocol, clean=True, expiry=None):
        self.got = []
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.subscribed = threading.Event()
        self.granted = None
        self.session_present = None
        kw = {"protocol": protocol}
        if protocol != mqtt.MQTTv5:
            kw["clean_session"] = clean
        self.c = mqtt.Client(client_id, **kw)
        self.c.on_connect = self._on_connect
        self.c.on_message = self._on_message
        self.c.on_subscribe = self._on_subscribe
        if protocol == mqtt.MQTTv5:
            props = None
            if expiry is not None:
                props = Properties(PacketTypes.CONNECT)
                props.SessionExpiryInterval = expiry
            self.c.connect("127.0.0.1", port, clean_start=clean, properties=props)
        else:
            self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        assert self.connected.wait(10), client_id + " did not connect"

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        self.session_present = flags.get("session present")
        self.connected.set()

    def _on_subscribe(self, client, userdata, mid, granted, properties=None):
        self.granted = [getattr(g, "value", g) for g in granted]
        self.subscribed.set()

    def subscribe(self, topic):
        self.subscribed.clear()
        self.c.subscribe(topic, qos=2)
        assert self.subscribed.wait(10), "no SUBACK"
        assert self.granted == [2], self.granted

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.got.append((msg.topic, msg.payload, msg.qos))

    def messages(self):
        with self.lock:
            return list(self.got)

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


def exactly_once(port, protocol, tag):
    sub = Peer(port, "sub-" + tag, protocol)
    sub.subscribe("full/%s/#" % tag)
    pub = Peer(port, "pub-" + tag, protocol)
    infos = [pub.c.publish("full/%s/m" % tag, b"%d" % i, qos=2) for i in range(COUNT)]
    for info in infos:
        info.wait_for_publish(10)  # returns once PUBCOMP came
        assert info.is_published(), "a QoS 2 publish did not complete"
    assert wait_until(lambda: len([m for m in sub.messages() if m[0].endswith("/m")]) >= COUNT, 20)
    got = [m for m in sub.messages() if m[0].endswith("/m")]
    assert [p for _, p, _ in got] == [b"%d" % i for i in range(COUNT)], "not exactly once, in order"
    assert all(q == 2 for _, _, q in got), "not delivered at QoS 2"
    pub.stop()
    sub.stop()


def session_kept(port):
    away = Peer(port, "away5", mqtt.MQTTv5, clean=False, expiry=300)
    away.subscribe("full/away/#")
    away.stop()
    pub = Peer(port, "pub-away", mqtt.MQTTv5)
    pub.c.publish("full/away/x", b"while away", qos=2).wait_for_publish(10)
    pub.stop()
    back = Peer(port, "away5", mqtt.MQTTv5, clean=False, expiry=300)
    assert back.session_present == 1, "no session present"
    assert wait_until(lambda: ("full/away/x", b"while away", 2) in back.messages(), 10), back.messages()
    back.stop()


def main():
    with Cove() as broker:
        exactly_once(broker.port, mqtt.MQTTv311, "v4")
        exactly_once(broker.port, mqtt.MQTTv5, "v5")
        session_kept(broker.port)
    print("paho in full mode: 3 passed, 0 failed")


if __name__ == "__main__":
    main()
