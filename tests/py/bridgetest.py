"""Helpers for the bridge tests: Debian's Mosquitto as the remote broker, bridge
files for `cove --bridge`, paho collectors, test certificates and the bridge
series of the metrics."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.request

import paho.mqtt.client as mqtt

from covetest import free_port, wait_port, wait_until


class Mosquitto:
    """`mosquitto -c FILE` on a free loopback port (and a TLS listener when
    tls=(ca, cert, key) is given); `extra` lines go into the file."""

    def __init__(self, port=None, tls=None, extra=(), persist_dir=None):
        self.port = port or free_port()
        self.tls_port = free_port() if tls else None
        self.dir = tempfile.mkdtemp(prefix="cove-remote-")
        # Run as root, mosquitto drops to its own user: what it reads and
        # writes must be open to it.
        os.chmod(self.dir, 0o755)
        if persist_dir:
            os.chmod(persist_dir, 0o777)
        if tls:
            for f in tls:
                os.chmod(os.path.dirname(f), 0o755)
                os.chmod(f, 0o644)
        self.tls, self.extra, self.persist_dir = tls, list(extra), persist_dir
        self.start()

    def start(self):
        lines = ["per_listener_settings false", "allow_anonymous true" if not any(
            l.startswith("allow_anonymous") for l in self.extra) else "",
            "listener %d 127.0.0.1" % self.port]
        if self.tls:
            ca, cert, key = self.tls
            lines += ["listener %d 127.0.0.1" % self.tls_port, "cafile " + ca,
                      "certfile " + cert, "keyfile " + key]
        if self.persist_dir:
            lines += ["persistence true", "persistence_location " + self.persist_dir + "/"]
        lines += self.extra
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        if not wait_port(self.port):
            self.proc.kill()
            raise RuntimeError("mosquitto did not start: %s" % self.proc.communicate()[1])

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.communicate(timeout=20)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def bridge_file(directory, bridges):
    path = os.path.join(directory, "bridges-%d.json" % free_port())
    with open(path, "w") as f:
        json.dump(bridges, f)
    return path


class Collector:
    """A paho client that records (topic, payload, qos, retain) of what it receives."""

    def __init__(self, port, filters, client_id=None, clean=True, protocol=mqtt.MQTTv311):
        kw = {"clean_session": clean} if protocol != mqtt.MQTTv5 else {}
        self.c = mqtt.Client(client_id=client_id or "collect-%d" % free_port(), protocol=protocol,
                             **kw)
        self.got, self.lock = [], threading.Lock()
        self.props = []  # the MQTT 5 properties of each message, in the order of got
        self.ready = threading.Event()
        self.filters = filters

        def on_connect(cl, u, flags, rc, props=None):
            cl.subscribe([(f, q) for f, q in self.filters])

        def on_subscribe(cl, u, mid, granted, props=None):
            self.ready.set()

        def on_message(cl, u, m):
            with self.lock:
                self.got.append((m.topic, m.payload, m.qos, m.retain))
                self.props.append(getattr(m, "properties", None))

        self.c.on_connect, self.c.on_subscribe, self.c.on_message = (on_connect, on_subscribe,
                                                                     on_message)
        self.c.reconnect_delay_set(0.1, 0.5)
        self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        assert self.ready.wait(10), "collector did not subscribe"

    def messages(self):
        with self.lock:
            return list(self.got)

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def publish(port, items, protocol=mqtt.MQTTv311):
    """Publishes (topic, payload, qos, retain) items and waits for every acknowledgement."""
    c = mqtt.Client(client_id="pub-%d" % free_port(), protocol=protocol)
    c.connect("127.0.0.1", port)
    c.loop_start()
    infos = [c.publish(t, p, q, r) for t, p, q, r in items]
    for i in infos:
        i.wait_for_publish(10)
        assert i.is_published()
    c.disconnect()
    c.loop_stop()


def make_certs(d, name="localhost", alt="DNS:localhost,IP:127.0.0.1"):
    """In d: a test CA, a server certificate it signed for `name` with the
    subjectAltName `alt`, and a second CA that signed nothing (verification
    against it must fail). Returns their paths by file name."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=d, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=cove bridge test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=" + name)
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=%s\n" % alt)
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out",
        "other.pem", "-days", "2", "-subj", "/CN=other CA")
    return {k: os.path.join(d, k) for k in ["ca.pem", "server.pem", "server.key", "other.pem"]}


def bridge_metrics(metrics_port, name):
    """The cove_bridge_* values of one bridge from the metrics endpoint."""
    try:
        text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port,
                                      timeout=5).read().decode()
    except OSError:
        return {}
    out = {}
    for m in re.finditer(r'^cove_bridge_(\w+)\{bridge="%s"\} (\d+)$' % re.escape(name), text,
                         re.M):
        out[m.group(1)] = int(m.group(2))
    return out


def connected(metrics_port, name, timeout=20):
    return wait_until(lambda: bridge_metrics(metrics_port, name).get("connected") == 1, timeout)


def run_tests(title, tests, on_failure=None):
    """Runs the tests named on the command line (all when none), each on its
    own, prints each outcome, and returns how many failed; on_failure, when
    given, tidies up after a failed one."""
    import traceback
    only = sys.argv[1:]
    failed = 0
    for t in tests:
        if only and t.__name__ not in only:
            continue
        try:
            t()
            print("ok", t.__name__)
        except Exception:
            failed += 1
            traceback.print_exc()
            print("FAILED", t.__name__)
            if on_failure:
                on_failure()
    print("%s: %d failed" % (title, failed))
    return failed
