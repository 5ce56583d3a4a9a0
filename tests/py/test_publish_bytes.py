"""mqtt_publish_bytes from a host (this process, through ctypes): payloads
holding NUL bytes reach paho subscribers at MQTT 3.1.1 and 5 whole, also
from the retained store; mqtt_publish still ends a payload at its NUL; a
QoS outside 0-2, a wildcard topic and a null payload with a length are refused."""
import ctypes
import os
import sys
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
import covelib  # noqa: E402
from covetest import free_port, wait_until  # noqa: E402

covelib.reexec_for_sanitizer()

PAYLOAD = b"\x00head\x00\x00mid\xff\x00tail\x00"


class Sub:
    def __init__(self, port, protocol, name):
        self.got, self.ready = [], threading.Event()
        kw = {} if protocol == mqtt.MQTTv5 else {"clean_session": True}
        self.c = mqtt.Client(client_id=name, protocol=protocol, **kw)
        self.c.on_connect = lambda *a: self.c.subscribe("bin/#", 1)
        self.c.on_subscribe = lambda *a: self.ready.set()
        self.c.on_message = lambda cl, u, m: self.got.append((m.topic, m.payload, m.retain))
        self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        assert self.ready.wait(10), name

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def main():
    lib = covelib.load()
    lib.mqtt_publish_bytes.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t,
                                       ctypes.c_int, ctypes.c_int]
    lib.mqtt_publish_bytes.restype = ctypes.c_int
    lib.mqtt_set_full_mqtt.argtypes = [ctypes.c_int]
    lib.mqtt_set_full_mqtt(1)
    port = free_port()
    assert lib.mqtt_broker_start(port, 0, None) == 0, lib.mqtt_last_error()
    try:
        buf = ctypes.create_string_buffer(PAYLOAD, len(PAYLOAD))
        assert lib.mqtt_publish_bytes(b"bin/kept", buf, len(PAYLOAD), 1, 1) == 0
        subs = [Sub(port, mqtt.MQTTv311, "v311"), Sub(port, mqtt.MQTTv5, "v5")]
        for s in subs:  # the retained message first, whole
            assert wait_until(lambda: s.got, 10), s.got
            assert s.got == [("bin/kept", PAYLOAD, True)], s.got
            s.got.clear()
        for qos in (0, 1, 2):
            assert lib.mqtt_publish_bytes(b"bin/q%d" % qos, buf, len(PAYLOAD), qos, 0) == 0
        assert lib.mqtt_publish_bytes(b"bin/empty", None, 0, 0, 0) == 0
        lib.mqtt_publish(b"bin/text", b"cut\x00here", 0, 0)
        want = [("bin/q0", PAYLOAD, False), ("bin/q1", PAYLOAD, False),
                ("bin/q2", PAYLOAD, False), ("bin/empty", b"", False), ("bin/text", b"cut", False)]
        for s in subs:
            assert wait_until(lambda: len(s.got) >= len(want), 10), s.got
            assert s.got == want, s.got
        for topic, payload, n, qos in ((b"bin/x", buf, len(PAYLOAD), 3),
                                       (b"bin/x", buf, len(PAYLOAD), -1),
                                       (b"bin/#", buf, len(PAYLOAD), 0),
                                       (None, buf, len(PAYLOAD), 0),
                                       (b"bin/x", None, 4, 0)):
            assert lib.mqtt_publish_bytes(topic, payload, n, qos, 0) == -1, (topic, qos)
            assert lib.mqtt_last_error(), topic
        for s in subs:
            s.close()
    finally:
        lib.mqtt_broker_stop()
    print("publish bytes: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
