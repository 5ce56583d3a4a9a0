"""SIGHUP makes `cove` read its password file, ACL file and credentials JSON
again: a good set applies at once to connections already there (the next
publish) and to sessions (deliveries queued before the reload); a broken or
missing file refuses the whole reload and the old rules stay, also the parts
that were valid; a user the reload removed loses its connection. Real paho clients and mosquitto_pub; certificates too."""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import CoveLines, add_password, free_port, wait_port, wait_until  # noqa: E402
from test_tls_listeners import make_certs  # noqa: E402

BIN = os.environ["COVE_BIN"]

ACL_V1 = """user alice
topic write #
user bob
topic read a/#
topic read c/#
user carol
topic write c/#
"""
# In another order, so each connection's rules must be looked up again.
ACL_V2 = """user carol
topic write d/#
user bob
topic read c/#
user alice
topic write #
"""


def write(path, text):
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


class Client:
    def __init__(self, port, user, password, client_id=None, clean=True):
        self.got, self.codes = [], []
        self.subscribed = threading.Event()
        self.c = mqtt.Client(client_id=client_id or user, clean_session=clean)
        self.c.username_pw_set(user, password)
        self.c.on_connect = lambda cl, u, f, rc: self.codes.append(rc)
        self.c.on_subscribe = lambda *a: self.subscribed.set()
        self.c.on_message = lambda cl, u, m: self.got.append((m.topic, m.payload.decode()))
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        assert wait_until(lambda: self.codes, 10), "no CONNACK for %s" % user

    def publish(self, topic, payload):
        info = self.c.publish(topic, payload, qos=1)
        info.wait_for_publish(10)
        assert info.is_published(), topic

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def login(port, user, password):
    c = Client(port, user, password, client_id="login-" + user)
    c.close()
    return c.codes[0]


def reload(b, want_ok):
    """SIGHUP and the line that says how it went."""
    lines, key = (b.out, "Reloaded the credentials") if want_ok else (
        b.err, "reload refused, the old rules stay")
    seen = len(lines)
    b.proc.send_signal(signal.SIGHUP)
    found = lambda: [l for l in lines[seen:] if key in l]  # noqa: E731
    assert wait_until(found, 10), (b.out, b.err)
    assert b.proc.poll() is None, "cove ended on SIGHUP"
    return found()[0]


def tls_pub(port, ca):
    return subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "--cafile", ca,
                           "-t", "t", "-m", "x"], capture_output=True, text=True,
                          timeout=30).returncode


def certificates(d):
    """A new certificate applies to new TLS connections after SIGHUP; a key
    that does not load keeps the old certificate."""
    old, new = os.path.join(d, "old"), os.path.join(d, "new")
    os.mkdir(old)
    os.mkdir(new)
    po, pn = make_certs(old), make_certs(new)
    cert, key = os.path.join(d, "live.crt"), os.path.join(d, "live.key")
    for src, dst in ((po("server.crt"), cert), (po("server.key"), key)):
        write(dst, open(src).read())
    s = free_port()
    with CoveLines("--port", "0", "--listen", "mqtts://127.0.0.1:%d" % s, "--tls-cert", cert,
                   "--tls-key", key, "--no-persist", "--stats-interval", "0", cwd=d) as b:
        assert wait_port(s), b.err
        assert tls_pub(s, po("ca.crt")) == 0
        write(cert, open(pn("server.crt")).read())  # the key does not match it yet
        why = reload(b, False)
        assert "live.key" in why, why
        assert tls_pub(s, po("ca.crt")) == 0
        write(key, open(pn("server.key")).read())
        reload(b, True)
        assert tls_pub(s, pn("ca.crt")) == 0
        assert tls_pub(s, po("ca.crt")) != 0
        assert b.stop() == 0, b.err


class RawV5:
    """An MQTT 5 connection on a bare socket: CONNECT with user and password,
    then whatever the broker sends until it closes."""

    def __init__(self, port, client_id, user, password):
        def text(v):
            return struct.pack(">H", len(v)) + v.encode()
        body = text("MQTT") + bytes([5, 0xC2]) + struct.pack(">H", 30) + b"\x00"
        body += text(client_id) + text(user) + text(password)
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.sendall(bytes([0x10, len(body)]) + body)
        connack = self.s.recv(4)
        assert connack[:1] == b"\x20" and connack[3:4] == b"\x00", connack

    def recv_all(self, timeout):
        """The bytes after the CONNACK until the broker closes (the CONNACK's
        properties skipped)."""
        self.s.settimeout(timeout)
        got = b""
        while True:
            chunk = self.s.recv(4096)
            if not chunk:
                break
            got += chunk
        self.s.close()
        props_len = got[0]  # below 128: one byte
        return got[1 + props_len:]


class Peer:
    """A paho client (MQTT 5 or 3.1.1) that records its disconnects and messages."""

    def __init__(self, port, client_id, user=None, password=None, v5=False, will=None):
        self.got, self.codes, self.gone = [], [], []
        self.v5 = v5
        self.c = mqtt.Client(client_id=client_id,
                             protocol=mqtt.MQTTv5 if v5 else mqtt.MQTTv311)
        if user is not None:
            self.c.username_pw_set(user, password)
        if will:
            self.c.will_set(will[0], will[1], qos=1)
        self.c.on_connect = lambda cl, u, f, rc, props=None: self.codes.append(rc)
        # MQTT 5: the reason code of the broker's DISCONNECT; 3.1.1: the loss.
        self.c.on_disconnect = lambda cl, u, rc, props=None: self.gone.append(rc)
        self.c.on_message = lambda cl, u, m: self.got.append((m.topic, m.payload.decode()))
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        assert wait_until(lambda: self.codes, 10), "no CONNACK for %s" % client_id
        assert self.codes[0] == 0, (client_id, self.codes)

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def removed_users(d):
    """A reload whose password file or credentials JSON no longer holds a
    connected client's user (or no longer lets anonymous clients in) closes
    that connection: MQTT 5 with DISCONNECT 0x87, its will published as on
    any close by the broker, and it cannot act on. Without an ACL file such a
    connection would otherwise have no rules at all, and be allowed
    everything. The users that stay keep their connections."""
    pw, auth = os.path.join(d, "rm-pw.txt"), os.path.join(d, "rm-auth.json")
    for user in ("alice", "bob", "carol"):
        add_password(pw, user, user + "-pw")
    users = '[{"username":"alice","password":"alice-pw"},{"username":"bob","password":"bob-pw"}%s]'
    cases = [
        ("password file", ["--password-file", pw], "carol",
         lambda: write(pw, "".join(l for l in open(pw) if l.split(":")[0] == "bob"))),
        ("credentials JSON", ["--auth", auth], "carol",
         lambda: write(auth, '[{"username":"bob","password":"bob-pw"}]')),
        ("anonymous entry", ["--auth", auth], None,
         lambda: write(auth, '[{"username":"bob","password":"bob-pw"}]')),
    ]
    for name, flags, third, remove in cases:
        write(auth, users % (',{"username":"carol","password":"carol-pw"}' if third
                             else ',{"anonymous":true}'))
        port = free_port()
        with CoveLines("--port", str(port), "--ws-port", "0", "--no-persist", "-v",
                       "--stats-interval", "0", *flags, cwd=d) as b:
            assert wait_port(port), b.err
            bob = Peer(port, "bob", "bob", "bob-pw")
            bob.c.subscribe("#", 1)
            alice = Peer(port, "alice", "alice", "alice-pw", v5=True,
                         will=("will/alice", "alice went"))
            other = Peer(port, "other", third, third and third + "-pw")
            raw = RawV5(port, "alice-raw", "alice", "alice-pw")
            alice.c.publish("a/before", "1", qos=1).wait_for_publish(10)
            assert wait_until(lambda: ("a/before", "1") in bob.got, 10), (name, bob.got)
            remove()
            reload(b, True)
            assert wait_until(lambda: alice.gone and other.gone, 10), (name, alice.gone,
                                                                       other.gone, b.out)
            # The reason code is read off the wire (paho 1.6 drops a short one).
            assert raw.recv_all(10) == bytes([0xE0, 0x02, 0x87, 0x00]), name  # not authorized
            assert wait_until(lambda: ("will/alice", "alice went") in bob.got, 10), (name,
                                                                                    bob.got)
            # The log line is read on the reader's thread: waited for, not looked up once.
            logged = b.wait_line(lambda l: "Client alice disconnected: its user is no longer" in l)
            assert logged, (name, b.out)
            # Closed for good: their logins are refused now, and nothing they
            # try reaches bob; bob's connection goes on.
            alice.c.publish("a/after", "2", qos=1)
            other.c.publish("a/after", "3", qos=0)
            assert wait_until(lambda: len(alice.codes) > 1, 10), (name, alice.codes)
            assert alice.codes[1] != 0 and 0 not in alice.codes[1:], (name, alice.codes)
            bob.c.publish("b/after", "4", qos=1).wait_for_publish(10)
            assert wait_until(lambda: ("b/after", "4") in bob.got, 10), (name, bob.got)
            assert [m for m in bob.got if m[0] == "a/after"] == [], (name, bob.got)
            assert bob.gone == [], (name, bob.gone)
            for c in (alice, other, bob):
                c.close()
            assert b.stop() == 0, b.err


def main():
    with tempfile.TemporaryDirectory() as d:
        removed_users(d)
    with tempfile.TemporaryDirectory() as d:
        certificates(d)
    with tempfile.TemporaryDirectory() as d:
        pw, acl = os.path.join(d, "pw.txt"), os.path.join(d, "acl.txt")
        for user in ("alice", "bob", "carol"):
            add_password(pw, user, user + "-pw")
        write(acl, ACL_V1)
        port = free_port()
        with CoveLines("--port", str(port), "--ws-port", "0", "--no-persist", "--password-file",
                       pw, "--acl-file", acl, "--stats-interval", "0", cwd=d) as b:
            assert wait_port(port), b.err
            bob = Client(port, "bob", "bob-pw", clean=False)
            bob.c.subscribe([("a/#", 1), ("c/#", 1)])
            assert bob.subscribed.wait(10)
            carol = Client(port, "carol", "carol-pw")
            alice = Client(port, "alice", "alice-pw")
            carol.publish("c/1", "one")
            assert wait_until(lambda: ("c/1", "one") in bob.got, 10), bob.got
            bob.close()
            alice.publish("a/q1", "queued before the reload")  # kept in bob's session
            assert login(port, "dave", "dave-pw") == 5

            # A good reload: new rules, a new user.
            write(acl, ACL_V2)
            add_password(pw, "dave", "dave-pw")
            reload(b, True)
            carol.publish("c/2", "denied now")  # the same connection: refused by the new rules
            carol.publish("d/2", "allowed now")
            assert login(port, "dave", "dave-pw") == 0
            bob = Client(port, "bob", "bob-pw", clean=False)
            alice.publish("a/live", "not for bob any more")
            alice.publish("c/live", "for bob")
            assert wait_until(lambda: ("c/live", "for bob") in bob.got, 10), bob.got
            assert bob.got == [("c/live", "for bob")], bob.got

            # Broken reloads: the old rules stay whole, the valid parts too.
            good_pw = open(pw).read()
            for acl_text, pw_text in (("user bob\nbogus c/#\n", None),  # bad ACL, pw unchanged
                                      ("user carol\ntopic write #\n",  # good ACL, bad pw
                                       good_pw + "eve:not-a-hash\n"),
                                      (None, None)):  # the ACL file gone
                if acl_text is None and pw_text is None:
                    os.remove(acl)
                else:
                    write(acl, acl_text)
                write(pw, pw_text if pw_text is not None else good_pw)
                why = reload(b, False)
                assert ("acl.txt" in why) or ("pw.txt" in why), why
                carol.publish("c/3", "still denied")
                alice.publish("c/ok", "still read")
                assert wait_until(lambda: ("c/ok", "still read") in bob.got, 10), bob.got
                assert [t for t, _ in bob.got if t in ("c/3", "a/live")] == [], bob.got
                bob.got.clear()
                assert login(port, "dave", "dave-pw") == 0
            # A password file that drops dave, with a good ACL again: dave is out.
            write(acl, ACL_V2)
            write(pw, "".join(l for l in good_pw.splitlines(True) if not l.startswith("dave:")))
            reload(b, True)
            assert login(port, "dave", "dave-pw") == 5
            for c in (bob, carol, alice):
                c.close()
            assert b.stop() == 0, b.err
    print("cove reload: 3 passed, 0 failed")


if __name__ == "__main__":
    main()
