"""Fixtures of the package's tests: free ports, a broker on them, paho clients."""
import os
import random
import socket
import threading
import time

import pytest

import cove


def free_port():
    """A port nothing is bound to, below the kernel's ephemeral range (a port
    from that range may become a test client's source port meanwhile)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 0
    for _ in range(200):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", random.randrange(10000, low) if low > 11000 else 0))
            return s.getsockname()[1]
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free TCP port")


def wait_until(pred, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.01)
    return bool(pred())


@pytest.fixture
def broker(tmp_path):
    for attempt in range(5):
        b = cove.Broker(port=free_port(), ws_port=0, data_dir=str(tmp_path / "data"))
        b.reset_state()  # the library keeps state across stops within a process
        try:
            b.start()
            break
        except cove.CoveError as e:
            # A test running beside this one may bind the port between the
            # look and the start: another port then.
            if "Address already in use" not in str(e) or attempt == 4:
                raise
    try:
        yield b
    finally:
        b.stop()


class Paho:
    """A connected paho client that records what it receives."""

    def __init__(self, port, client_id, username=None, password=None):
        import paho.mqtt.client as mqtt
        self.got = []
        self.connected = threading.Event()
        self.rc = None
        self.c = mqtt.Client(client_id=client_id)
        if username is not None:
            self.c.username_pw_set(username, password)
        self.c.on_connect = self._on_connect
        self.c.on_message = lambda c, u, m: self.got.append(m)
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()

    def _on_connect(self, c, u, flags, rc, props=None):
        self.rc = rc
        self.connected.set()

    def subscribe(self, topic, qos=0):
        done = threading.Event()
        self.c.on_subscribe = lambda *a: done.set()
        self.c.subscribe(topic, qos)
        assert done.wait(10)

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


@pytest.fixture
def paho_client():
    made = []

    def make(port, client_id, **kw):
        p = Paho(port, client_id, **kw)
        made.append(p)
        assert p.connected.wait(10)
        return p

    yield make
    for p in made:
        p.close()
