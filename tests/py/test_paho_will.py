"""Wills with Debian's paho-mqtt: a will set with will_set reaches a subscriber
when the client's socket closes without DISCONNECT, a retained will reaches a
later subscriber, and a clean disconnect publishes nothing."""
import os
import sys
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, wait_until  # noqa: E402


def watcher(port, client_id, topic):
    got = []
    subscribed = threading.Event()
    c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311)
    c.on_connect = lambda cl, u, f, rc: cl.subscribe(topic, qos=1)
    c.on_subscribe = lambda *a: subscribed.set()
    c.on_message = lambda cl, u, m: got.append((m.topic, m.payload.decode(), m.qos, m.retain))
    c.connect("127.0.0.1", port, keepalive=30)
    c.loop_start()
    assert subscribed.wait(5), "no SUBACK"
    return c, got


def with_will(port, client_id, topic, payload, retain):
    """Connected client with a will, driven by hand so its socket can be cut."""
    c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311)
    c.will_set(topic, payload, qos=1, retain=retain)
    connected = []
    c.on_connect = lambda cl, u, f, rc: connected.append(rc)
    c.connect("127.0.0.1", port, keepalive=30)
    assert wait_until(lambda: c.loop(0.05) == 0 and connected == [0]), connected
    return c


def main():
    with Cove() as broker:
        w, got = watcher(broker.port, "watcher", "status/#")

        dying = with_will(broker.port, "dying", "status/dying", "offline", retain=True)
        dying.socket().close()  # the connection ends without DISCONNECT
        assert wait_until(lambda: got), "will not delivered"
        assert got == [("status/dying", "offline", 1, False)], got

        polite = with_will(broker.port, "polite", "status/polite", "never", retain=True)
        polite.disconnect()
        # Give the broker the chance to misbehave, then look: nothing arrived.
        assert not wait_until(lambda: len(got) > 1, timeout=0.5), got

        later, got_later = watcher(broker.port, "later", "status/#")
        assert wait_until(lambda: got_later), "retained will not delivered"
        assert got_later == [("status/dying", "offline", 1, True)], got_later
        for c in (w, later):
            c.disconnect()
            c.loop_stop()
        rc, out, err = broker.stop()
        assert rc == 0, (rc, out, err)
    print("paho will: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
