"""Persistent sessions with Debian's paho-mqtt: a clean_session=False client
subscribes at QoS 1 and goes away; messages published meanwhile by another
client and by the host arrive after it reconnects with session present set."""
import os
import sys
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
import covelib  # noqa: E402
from covetest import free_port, wait_until  # noqa: E402

covelib.reexec_for_sanitizer()


class Recorder:
    """A paho client that records its CONNACK flags, SUBACKs and messages."""

    def __init__(self, client_id, clean):
        self.connected = threading.Event()
        self.subscribed = threading.Event()
        self.flags = None
        self.messages = []
        self.c = mqtt.Client(client_id=client_id, clean_session=clean,
                             protocol=mqtt.MQTTv311)
        self.c.on_connect = self._on_connect
        self.c.on_subscribe = lambda *a: self.subscribed.set()
        self.c.on_message = lambda c, u, m: self.messages.append(
            (m.topic, m.payload.decode(), m.qos, m.retain))

    def _on_connect(self, client, userdata, flags, rc):
        assert rc == 0, rc
        self.flags = flags
        self.connected.set()

    def start(self, port):
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        assert self.connected.wait(5), "no CONNACK"
        return self

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


def stat(cove, key):
    import json
    return json.loads(cove.mqtt_get_stats_json().decode())[key]


def main():
    cove = covelib.load()
    port = free_port()
    assert cove.mqtt_broker_start(port, 0, None) == 0, cove.mqtt_last_error()
    try:
        away = Recorder("away", clean=False).start(port)
        assert away.flags["session present"] == 0, away.flags
        away.c.subscribe("news/#", qos=1)
        assert away.subscribed.wait(5)
        away.stop()
        assert wait_until(lambda: stat(cove, "active_clients") == 0)

        other = Recorder("other", clean=True).start(port)
        info = other.c.publish("news/client", "from another client", qos=1)
        info.wait_for_publish(5)
        assert info.is_published()
        other.stop()
        assert cove.mqtt_publish(b"news/host", b"from the host", 1, 0) == 0
        assert cove.mqtt_publish(b"news/host", b"qos 0 is not kept", 0, 0) == 0
        assert stat(cove, "session_queued") == 2, cove.mqtt_get_stats_json()

        back = Recorder("away", clean=False).start(port)
        assert back.flags["session present"] == 1, back.flags
        assert wait_until(lambda: len(back.messages) >= 2), back.messages
        assert back.messages == [("news/client", "from another client", 1, False),
                                 ("news/host", "from the host", 1, False)], back.messages
        # paho acknowledges each: the queue empties.
        assert wait_until(lambda: stat(cove, "session_queued") == 0), cove.mqtt_get_stats_json()
        # Live delivery on the resumed subscription.
        assert cove.mqtt_publish(b"news/live", b"now", 1, 0) == 0
        assert wait_until(lambda: len(back.messages) == 3), back.messages
        back.stop()

        # A clean session ends the stored one.
        clean = Recorder("away", clean=True).start(port)
        assert clean.flags["session present"] == 0
        clean.stop()
        assert wait_until(lambda: stat(cove, "sessions") == 0), cove.mqtt_get_stats_json()
    finally:
        cove.mqtt_broker_stop()
    print("paho sessions: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
