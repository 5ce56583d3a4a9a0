"""Debian's paho-mqtt client connects to `cove` with MQTT 3.1.1 and 5, with and
without credentials, and sees acceptance and the refusal codes."""
import json
import os
import sys
import tempfile
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, wait_until  # noqa: E402


def attempt(port, protocol, user=None, password=None, client_id="paho"):
    """Connects once; returns the CONNACK code (3.1.1) or reason code value (5)."""
    result = {}
    done = threading.Event()

    def on_connect(client, userdata, flags, rc, properties=None):
        result["rc"] = rc.value if hasattr(rc, "value") else rc
        done.set()

    c = mqtt.Client(client_id=client_id, protocol=protocol)
    if user is not None:
        c.username_pw_set(user, password)
    c.on_connect = on_connect
    c.connect("127.0.0.1", port, keepalive=30)
    c.loop_start()
    ok = done.wait(5)
    c.disconnect()
    c.loop_stop()
    assert ok, "no CONNACK"
    return result["rc"]


def main():
    with Cove() as broker:
        assert attempt(broker.port, mqtt.MQTTv311) == 0
        assert attempt(broker.port, mqtt.MQTTv5) == 0
        rc, out, err = broker.stop()
        assert rc == 0, (rc, out, err)
        assert "cove stopped" in out, out

    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump({"users": [{"username": "alice", "password": "secret"}]}, f)
        auth = f.name
    try:
        with Cove("--auth", auth) as broker:
            assert attempt(broker.port, mqtt.MQTTv311, "alice", "secret") == 0
            assert attempt(broker.port, mqtt.MQTTv5, "alice", "secret") == 0
            assert attempt(broker.port, mqtt.MQTTv311, "alice", "wrong") == 5
            assert attempt(broker.port, mqtt.MQTTv311) == 5
            assert attempt(broker.port, mqtt.MQTTv5, "alice", "wrong") == 0x86
    finally:
        os.unlink(auth)
    print("paho connect: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
