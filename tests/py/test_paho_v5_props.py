"""Debian's paho-mqtt client (MQTT 5) against `cove` in full MQTT mode: the
properties of a message (user properties in order with a repeated name,
response topic, correlation data, content type, message expiry) reach an
MQTT 5 subscriber, an MQTT 3.1.1 subscriber gets the payload alone;
subscription identifiers of overlapping subscriptions arrive with one
delivery; No Local keeps a client's own messages from it; Retain Handling
1 and 2 decide whether retained messages come with a subscription."""
import os
import sys
import threading

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, wait_until  # noqa: E402


class Peer:
    def __init__(self, port, client_id, protocol=mqtt.MQTTv5):
        self.got = []
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.acks = 0
        self.c = mqtt.Client(client_id, protocol=protocol)
        self.c.on_connect = lambda *a, **k: self.connected.set()
        self.c.on_message = self._on_message
        self.c.on_subscribe = self._on_subscribe
        self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        assert self.connected.wait(10), client_id + " did not connect"

    def _on_subscribe(self, *args, **kw):
        with self.lock:
            self.acks += 1

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.got.append(msg)

    def subscribe(self, topic, qos=1, sub_id=None, **opts):
        with self.lock:
            before = self.acks
        if self.c._protocol == mqtt.MQTTv5:
            props = None
            if sub_id is not None:
                props = Properties(PacketTypes.SUBSCRIBE)
                props.SubscriptionIdentifier = sub_id
            self.c.subscribe(topic, options=SubscribeOptions(qos=qos, **opts), properties=props)
        else:
            self.c.subscribe(topic, qos=qos)
        assert wait_until(lambda: self.acks > before, 10), "no SUBACK for " + topic

    def messages(self):
        with self.lock:
            return list(self.got)

    def stop(self):
        self.c.loop_stop()
        self.c.disconnect()


def props_of(**fields):
    p = Properties(PacketTypes.PUBLISH)
    for k, v in fields.items():
        setattr(p, k, v)
    return p


def check_forwarding(port):
    s5, s4, pub = Peer(port, "s5"), Peer(port, "s4", mqtt.MQTTv311), Peer(port, "pub")
    s5.subscribe("fw/#")
    s4.subscribe("fw/#")
    p = props_of(UserProperty=[("k", "1"), ("k", "2"), ("a", "b")], ResponseTopic="fw/reply",
                 CorrelationData=b"\x00id\xff", ContentType="text/plain",
                 MessageExpiryInterval=120, PayloadFormatIndicator=1)
    pub.c.publish("fw/x", b"body", qos=1, properties=p).wait_for_publish(10)
    assert wait_until(lambda: s5.messages() and s4.messages(), 10), "not delivered"
    m = s5.messages()[0]
    got = m.properties
    assert got.UserProperty == [("k", "1"), ("k", "2"), ("a", "b")], got.UserProperty
    assert got.ResponseTopic == "fw/reply" and got.CorrelationData == b"\x00id\xff"
    assert got.ContentType == "text/plain" and got.PayloadFormatIndicator == 1
    assert 118 <= got.MessageExpiryInterval <= 120, got.MessageExpiryInterval
    assert m.payload == b"body"
    assert s4.messages()[0].payload == b"body"
    for peer in (s5, s4, pub):
        peer.stop()


def check_identifiers_and_options(port):
    c = Peer(port, "ids")
    c.subscribe("id/#", qos=0, sub_id=11)
    c.subscribe("id/+/z", qos=1, sub_id=12)
    c.subscribe("id/y/z", qos=0)  # no identifier
    pub = Peer(port, "pub2")
    pub.c.publish("id/y/z", b"m", qos=1).wait_for_publish(10)
    assert wait_until(lambda: c.messages(), 10), "no delivery"
    wait_until(lambda: len(c.messages()) > 1, 0.5)
    msgs = c.messages()
    assert len(msgs) == 1, [m.topic for m in msgs]
    assert msgs[0].qos == 1, msgs[0].qos
    assert sorted(msgs[0].properties.SubscriptionIdentifier) == [11, 12], \
        msgs[0].properties.SubscriptionIdentifier

    # No Local: the client's own message stays away from it, others get it.
    other = Peer(port, "other")
    c.subscribe("nl/#", noLocal=True)
    other.subscribe("nl/#", noLocal=True)
    c.c.publish("nl/1", b"own", qos=1).wait_for_publish(10)
    assert wait_until(lambda: other.messages(), 10), "other missed it"
    assert not wait_until(lambda: any(m.topic == "nl/1" for m in c.messages()), 0.5)

    # Retain Handling: 1 sends the retained message for a new subscription
    # only, 2 never; Retain As Published keeps the flag on live deliveries.
    pub.c.publish("rh/t", b"kept", qos=1, retain=True).wait_for_publish(10)
    rh = Peer(port, "rh")
    rh.subscribe("rh/#", retainHandling=SubscribeOptions.RETAIN_SEND_IF_NEW_SUB)
    assert wait_until(lambda: rh.messages(), 10), "retained message missing"
    assert rh.messages()[0].retain
    rh.subscribe("rh/#", retainHandling=SubscribeOptions.RETAIN_SEND_IF_NEW_SUB)
    rh.subscribe("rh/+", retainHandling=SubscribeOptions.RETAIN_DO_NOT_SEND,
                 retainAsPublished=True)
    assert not wait_until(lambda: len(rh.messages()) > 1, 0.5), "retained sent again"
    pub.c.publish("rh/t", b"new", qos=1, retain=True).wait_for_publish(10)
    assert wait_until(lambda: len(rh.messages()) > 1, 10)
    assert rh.messages()[1].retain, "Retain As Published lost the flag"
    for peer in (c, pub, other, rh):
        peer.stop()


def main():
    with Cove() as broker:
        check_forwarding(broker.port)
        check_identifiers_and_options(broker.port)
    print("ok: MQTT 5 properties, identifiers and subscription options with paho")


if __name__ == "__main__":
    main()
