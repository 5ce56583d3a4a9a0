"""Debian's paho-mqtt client publishes and subscribes through `cove` with MQTT
3.1.1 and 5: QoS 0 and 1 with the PUBACK seen, the largest payload a packet
can carry delivered intact, and a QoS 2 publish ending the connection."""
import os
import signal
import sys
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, wait_until  # noqa: E402

MAX_REMAINING_LENGTH = 1048576


class Peer:
    """One paho client with its received messages and acknowledged message ids."""

    def __init__(self, port, client_id, protocol):
        self.messages = []
        self.acked = set()
        self.connected = threading.Event()
        self.subscribed = threading.Event()
        self.disconnected = threading.Event()
        self.lock = threading.Lock()
        self.c = mqtt.Client(client_id=client_id, protocol=protocol)
        self.c.on_connect = self._on_connect
        self.c.on_message = self._on_message
        self.c.on_publish = self._on_publish
        self.c.on_subscribe = self._on_subscribe
        self.c.on_disconnect = self._on_disconnect
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        assert self.connected.wait(5), "no CONNACK"

    def _on_connect(self, c, u, flags, rc, props=None):
        assert (rc.value if hasattr(rc, "value") else rc) == 0, rc
        self.connected.set()

    def _on_message(self, c, u, msg):
        with self.lock:
            self.messages.append((msg.topic, msg.payload, msg.qos, msg.retain))

    def _on_publish(self, c, u, mid):
        with self.lock:
            self.acked.add(mid)

    def _on_subscribe(self, c, u, mid, granted, props=None):
        self.granted = [g.value if hasattr(g, "value") else g for g in granted]
        self.subscribed.set()

    def _on_disconnect(self, c, u, rc, props=None):
        self.disconnected.set()

    def received(self):
        with self.lock:
            return list(self.messages)

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def round_trip(port, protocol, tag):
    sub = Peer(port, "sub-" + tag, protocol)
    pub = Peer(port, "pub-" + tag, protocol)
    try:
        sub.c.subscribe([("rt/%s/+" % tag, 1), ("q0/%s/#" % tag, 0)])
        assert sub.subscribed.wait(5), "no SUBACK"
        assert sub.granted == [1, 0], sub.granted

        pub.c.publish("rt/%s/a" % tag, b"zero", qos=0)
        info = pub.c.publish("rt/%s/b" % tag, b"one", qos=1)
        assert wait_until(lambda: info.mid in pub.acked), "no PUBACK for the QoS 1 publish"
        # A QoS 1 message to a QoS 0 subscription arrives as QoS 0; the parent
        # level of "q0/<tag>/#" matches too.
        pub.c.publish("q0/%s" % tag, b"down", qos=1)
        assert wait_until(lambda: len(sub.received()) == 3), sub.received()
        got = sub.received()
        assert got[0] == ("rt/%s/a" % tag, b"zero", 0, False), got
        assert got[1] == ("rt/%s/b" % tag, b"one", 1, False), got
        assert got[2] == ("q0/%s" % tag, b"down", 0, False), got

        # The largest payload one packet can carry, byte for byte.
        topic = "rt/%s/big" % tag
        overhead = 2 + len(topic) + 2 + (1 if protocol == mqtt.MQTTv5 else 0)
        big = bytes((i * 131 + (i >> 11)) & 0xFF for i in range(MAX_REMAINING_LENGTH - overhead))
        info = pub.c.publish(topic, big, qos=1)
        assert wait_until(lambda: info.mid in pub.acked, 20), "no PUBACK for the large publish"
        assert wait_until(lambda: len(sub.received()) == 4, 20), "large message not delivered"
        t, payload, qos, _ = sub.received()[3]
        assert t == topic and qos == 1, (t, qos)
        assert payload == big, "large payload differs (%d bytes received)" % len(payload)

        # QoS 2 is refused by closing the connection; nothing is delivered.
        pub.c.publish("rt/%s/c" % tag, b"two", qos=2)
        assert pub.disconnected.wait(5), "QoS 2 publish did not end the connection"
        assert not wait_until(lambda: len(sub.received()) > 4, 0.3), sub.received()[4:]
        assert not sub.disconnected.is_set()
    finally:
        pub.c.loop_stop()
        sub.close()


def main():
    with Cove("--basic-mqtt") as broker:
        round_trip(broker.port, mqtt.MQTTv311, "v4")
        round_trip(broker.port, mqtt.MQTTv5, "v5")
        rc, out, err = broker.stop(sig=signal.SIGTERM)
        assert rc == 0, (rc, out, err)
    print("paho publish/subscribe: 2 passed, 0 failed")


if __name__ == "__main__":
    main()
