"""The `cove` program's memory cap with real clients: --memory-limit and its
configuration key refuse retained stores beyond the cap while every message
is still delivered; without the flag (half the physical memory) all are kept;
a bad value is refused at start."""
import os
import subprocess
import sys
import tempfile
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, wait_until  # noqa: E402

BIN = os.environ["COVE_BIN"]
PAYLOAD = b"m" * 100000
TOPICS = 20


class Reader:
    """A paho subscriber counting what it receives on m/#."""

    def __init__(self, port, name):
        self.live, self.retained = set(), set()
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        self.c = mqtt.Client(client_id=name)
        self.c.on_message = self._message
        self.c.on_subscribe = lambda *a: self.subscribed.set()
        self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        self.c.subscribe("m/#", 1)
        assert self.subscribed.wait(10)

    def _message(self, _c, _u, msg):
        with self.lock:
            (self.retained if msg.retain else self.live).add(msg.topic)

    def count(self, retained):
        with self.lock:
            return len(self.retained if retained else self.live)

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


def run(args, want_retained):
    # One loop: the count of retained messages kept is exact only when the
    # live reader's output leaves the count before the next message arrives,
    # as one loop writes it; with several, that output may still wait on the
    # reader's loop and take its share of the cap (the four-thread stage and
    # the loop tests cover the cap with several loops).
    with Cove("--no-persist", "--quiet", "--threads", "1", *args) as broker:
        live = Reader(broker.port, "live")
        pub = mqtt.Client(client_id="pub")
        pub.connect("127.0.0.1", broker.port)
        pub.loop_start()
        for i in range(TOPICS):
            pub.publish("m/%02d" % i, PAYLOAD, qos=1, retain=True).wait_for_publish()
        # Every message reaches the live subscriber, stored or not.
        assert wait_until(lambda: live.count(False) == TOPICS, 20), live.count(False)
        late = Reader(broker.port, "late")
        assert wait_until(lambda: late.count(True) >= want_retained, 20), late.count(True)
        # And no more than that arrive.
        assert not wait_until(lambda: late.count(True) > want_retained, 1.0), late.count(True)
        for c in (live, late):
            c.close()
        pub.loop_stop()
        pub.disconnect()
        rc, _, err = broker.stop()
        assert rc == 0, (rc, err)
        return err


def main():
    # 1 MiB holds ten messages of 100 kB; the other ten are refused, with one warning.
    run(["--memory-limit", "1"], 10)
    with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as conf:
        conf.write("memory-limit 1  # MiB\n")
    try:
        run(["-c", conf.name], 10)
    finally:
        os.unlink(conf.name)
    run([], TOPICS)
    run(["--memory-limit", "0"], TOPICS)
    for bad in ("-1", "x", ""):
        r = subprocess.run([BIN, "--memory-limit", bad, "--port", "0"], capture_output=True,
                           text=True, timeout=10)
        assert r.returncode == 2 and "--memory-limit" in r.stderr, (bad, r)
    print("memory limit: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
