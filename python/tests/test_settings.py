"""The Broker's defaults match the `cove` program (full MQTT, loopback only),
its keyword arguments reach the library (TLS listeners, password and ACL
files, $SYS, reload), payloads travel whole, and bad arguments are refused
before anything is sent."""
import ctypes
import os
import socket
import subprocess
import threading

import paho.mqtt.client as mqtt
import pytest

import cove
from conftest import free_port, wait_until


def collector(port, topic, protocol=mqtt.MQTTv311, user=None, password=None, tls_ca=None,
              client_id=None):
    got, ready = [], threading.Event()
    c = mqtt.Client(client_id=client_id or "c-%d" % free_port(), protocol=protocol)
    if user:
        c.username_pw_set(user, password)
    if tls_ca:
        c.tls_set(ca_certs=tls_ca)
    c.on_connect = lambda *a: c.subscribe([(t, 2) for t in topic.split(",")])
    c.on_subscribe = lambda *a: ready.set()
    c.on_message = lambda cl, u, m: got.append((m.topic, m.payload))
    c.connect("127.0.0.1", port)
    c.loop_start()
    assert ready.wait(10)
    return c, got


def stop(c):
    c.disconnect()
    c.loop_stop()


def test_defaults_are_those_of_cove(tmp_path):
    b = cove.Broker(port=free_port(), ws_port=free_port(), data_dir=str(tmp_path / "d"))
    assert b.full_mqtt and b.persist and b.data_dir.endswith("d")
    assert cove.Broker.__init__.__defaults__[:2] == (1883, 9001)
    b.reset_state()
    with b:
        addresses = {(l["transport"], l["address"]) for l in b.health()["listeners"]
                     if l["listening"]}
        want = {("tcp", "127.0.0.1"), ("ws", "127.0.0.1")}
        if cove._ipv6_loopback():
            want |= {("tcp", "::1"), ("ws", "::1")}
        assert addresses == want, addresses
        # Full MQTT: a QoS 2 publish is delivered exactly once (basic mode would drop it).
        sub, got = collector(b.port, "q2/#", protocol=mqtt.MQTTv5)
        pub = mqtt.Client(client_id="q2-pub")
        pub.connect("127.0.0.1", b.port)
        pub.loop_start()
        pub.publish("q2/x", b"two", qos=2).wait_for_publish(10)
        assert wait_until(lambda: got == [("q2/x", b"two")]), got
        stop(pub)
        stop(sub)
    basic = cove.Broker(port=free_port(), ws_port=0, persist=False, full_mqtt=False)
    with basic:
        assert basic.running


def connack_properties(port):
    """The properties of the CONNACK an MQTT 5 client asking for a keep-alive of 60 s gets."""
    got = threading.Event()
    seen = {}

    def on_connect(c, u, flags, rc, props=None):
        for name in ("MaximumPacketSize", "TopicAliasMaximum", "ServerKeepAlive"):
            seen[name] = getattr(props, name, None)
        got.set()

    c = mqtt.Client(client_id="props-%d" % free_port(), protocol=mqtt.MQTTv5)
    c.on_connect = on_connect
    c.connect("127.0.0.1", port, keepalive=60)
    c.loop_start()
    assert got.wait(10)
    stop(c)
    return seen


def host_drops(b, published=10):
    """Messages dropped for a host subscription whose callback blocks while
    `published` more are published."""
    entered, release = threading.Event(), threading.Event()
    sid = b.subscribe("q/#", lambda m: (entered.set(), release.wait(10)))
    b.publish("q/first", "x")
    assert entered.wait(10)
    for i in range(published):
        b.publish("q/%d" % i, "x")
    dropped = b.dropped(sid)
    release.set()
    b.unsubscribe(sid)
    return dropped


def test_a_setting_left_out_is_the_default_again_after_a_broker_that_set_it():
    # One library per process keeps its settings across starts: a broker that
    # leaves a setting out gets the library's default, not the last broker's value.
    chosen = dict(max_packet_size=2048, max_keepalive=5, topic_alias_maximum=2,
                  host_queue_limit=3, max_connections=50)
    with cove.Broker(port=free_port(), ws_port=0, persist=False, **chosen) as b:
        assert connack_properties(b.port) == {"MaximumPacketSize": 2048 + 3,
                                              "TopicAliasMaximum": 2, "ServerKeepAlive": 5}
        assert host_drops(b) == 10 - 3
        assert b.health()["max_connections"] == 50
    with cove.Broker(port=free_port(), ws_port=0, persist=False) as b:
        assert connack_properties(b.port) == {"MaximumPacketSize": 1048576 + 4,
                                              "TopicAliasMaximum": 10, "ServerKeepAlive": None}
        assert host_drops(b) == 0
        assert b.health()["max_connections"] == cove._default_max_connections()


def test_binary_payloads_arrive_whole(broker):
    payload = b"\x00a\x00\x00b\xff\x00"
    host = []
    broker.subscribe("bin/#", lambda m: host.append(m.payload))
    subs = [collector(broker.port, "bin/#", protocol=p) for p in (mqtt.MQTTv311, mqtt.MQTTv5)]
    broker.publish("bin/x", payload, qos=1)
    broker.publish("bin/y", bytearray(payload))
    broker.publish("bin/z", "text ü")
    want = [("bin/x", payload), ("bin/y", payload), ("bin/z", "text ü".encode())]
    for c, got in subs:
        assert wait_until(lambda: len(got) == 3), got
        assert got == want, got
        stop(c)
    assert wait_until(lambda: len(host) == 3) and host[0] == payload, host


def test_bad_arguments_are_refused(broker):
    for qos in (3, -1, 1.0, True, "1"):
        with pytest.raises(ValueError, match="qos"):
            broker.publish("a/b", "x", qos=qos)
    for topic in ("a/#", "a/+/b", "#"):
        with pytest.raises(ValueError, match="wildcard"):
            broker.publish(topic, "x")
    for payload in (42, 4.2, ["x"], object()):
        with pytest.raises(TypeError, match="payload"):
            broker.publish("a/b", payload)
    with pytest.raises(ValueError):
        cove.Broker(port=70000)
    with pytest.raises(ValueError, match="tls"):
        cove.Broker(listeners=["mqtts://127.0.0.1:8883"])


def test_a_failed_start_names_the_port_and_the_reason():
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    try:
        b = cove.Broker(port=port, ws_port=0, persist=False, bind="127.0.0.1")
        with pytest.raises(cove.CoveError) as e:
            b.start()
        assert e.value.port == port
        assert str(port) in str(e.value) and "Address already in use" in str(e.value), e.value
        assert not b.running
    finally:
        blocker.close()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def test_tls_listener_password_acl_sys_and_reload(tmp_path):
    d = str(tmp_path)
    p = lambda n: os.path.join(d, n)  # noqa: E731
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=CA",
            "-keyout", p("ca.key"), "-out", p("ca.crt"))
    with open(p("san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
            p("s.key"), "-out", p("s.csr"))
    openssl("x509", "-req", "-in", p("s.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-days", "2", "-out", p("s.crt"), "-extfile", p("san.ext"))
    # The library's own "$7$" hash, through ctypes.
    lib = cove._native.load(None)
    lib.mqtt_hash_password.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    out = ctypes.create_string_buffer(256)
    assert lib.mqtt_hash_password(b"secret", out, 256) == 0
    with open(p("pw.txt"), "w") as f:
        f.write("alice:%s\n" % out.value.decode())
    with open(p("acl.txt"), "w") as f:
        f.write("user alice\ntopic readwrite a/#\ntopic read b/#\ntopic read $SYS/#\n")
    tls_port = free_port()
    b = cove.Broker(port=0, ws_port=0, persist=False, listeners=["mqtts://127.0.0.1:%d" % tls_port],
                    tls={"cert": p("s.crt"), "key": p("s.key")}, password_file=p("pw.txt"),
                    acl_file=p("acl.txt"), sys_interval=1)
    with b:
        listening = [l for l in b.health()["listeners"] if l["listening"]]
        assert [(l["port"], l["tls"]) for l in listening] == [(tls_port, True)], listening
        c, got = collector(tls_port, "$SYS/broker/uptime", user="alice", password="secret",
                           tls_ca=p("ca.crt"))
        assert wait_until(lambda: got, 10), got
        stop(c)
        c, got = collector(tls_port, "a/#,b/#", user="alice", password="secret", tls_ca=p("ca.crt"))
        b.publish("a/1", "yes")
        assert wait_until(lambda: ("a/1", b"yes") in got), got
        # A broken ACL file is refused and the old rules stay.
        with open(p("acl.txt"), "w") as f:
            f.write("nonsense\n")
        with pytest.raises(cove.CoveError, match="old rules stay"):
            b.reload_security()
        with open(p("acl.txt"), "w") as f:
            f.write("user alice\ntopic read b/#\n")
        b.reload_security()
        b.publish("a/2", "no longer read")
        b.publish("b/2", "read now")
        assert wait_until(lambda: ("b/2", b"read now") in got), got
        assert ("a/2", b"no longer read") not in got, got
        stop(c)
    # Anonymous clients beside the password file only when allowed.
    for allow, want in ((False, 5), (True, 0)):
        port = free_port()
        with cove.Broker(port=port, ws_port=0, persist=False, password_file=p("pw.txt"),
                         allow_anonymous=allow):
            codes = []
            a = mqtt.Client(client_id="anon")
            a.on_connect = lambda cl, u, f, rc: codes.append(rc)
            a.connect("127.0.0.1", port)
            a.loop_start()
            assert wait_until(lambda: codes, 10)
            stop(a)
            assert codes == [want], (allow, codes)
