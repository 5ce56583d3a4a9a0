"""`cove` security flags with real clients: a password file written by the
peer broker's password tool, one written by `cove passwd` and one of other
iteration counts, an ACL file in the same peer's format, %c and %u values
that hold '/', and a second broker on a storage directory in use."""
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, free_port, wait_until  # noqa: E402

BIN = os.environ["COVE_BIN"]


def pub(port, *args):
    return subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), *args],
                          capture_output=True, text=True, timeout=30)


def password_files(d):
    # The peer's tool, when it is installed, writes the file cove reads.
    peer = os.path.join(d, "peer.passwd")
    have_tool = shutil.which("mosquitto_passwd") is not None
    if have_tool:
        subprocess.run(["mosquitto_passwd", "-c", "-b", peer, "alice", "wonderland"], check=True,
                       capture_output=True, timeout=30)
    # cove passwd: creates, adds, and replaces a user's line (stdin is not a terminal).
    own = os.path.join(d, "own.passwd")
    for user, pw in (("bob", "first"), ("carol", "c-pw"), ("bob", "second")):
        r = subprocess.run([BIN, "passwd", own, user], input=pw + "\n", capture_output=True,
                           text=True, timeout=30)
        assert r.returncode == 0, r.stderr
    lines = open(own).read().splitlines()
    assert [l.split(":")[0] for l in lines] == ["bob", "carol"], lines
    assert all(l.split(":", 1)[1].startswith("$7$101$") for l in lines), lines
    assert oct(os.stat(own).st_mode & 0o777) == "0o600"
    # Names the file cannot carry are refused, the file left as it was: a ':'
    # ends the name, a line break or control character breaks the line, and a
    # line whose first non-blank character is '#' is a comment.
    before = open(own).read()
    for bad in ("bad:name", "#c", " #c", "\t#c", "a\x01b", "a\x7fb", "x" * 128, ""):
        r = subprocess.run([BIN, "passwd", own, bad], input="x\n", capture_output=True,
                           text=True, timeout=30)
        assert r.returncode == 2 and r.stderr.startswith("cove: "), (bad, r)
        assert open(own).read() == before, bad
    # A '#' after the first character, and leading blanks, are carried as they are.
    for user in ("c#", " spaced"):
        r = subprocess.run([BIN, "passwd", own, user], input=user + "-pw\n",
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, (user, r.stderr)
    with Cove("--no-persist", "--password-file", own) as broker:
        for user in ("c#", " spaced"):
            r = pub(broker.port, "-u", user, "-P", user + "-pw", "-t", "t", "-m", "m")
            assert r.returncode == 0, (user, r.stderr)
    with open(own, "w") as f:
        f.write(before)
    passed = 1
    for path, good, bad in ([(peer, ("alice", "wonderland"), ("alice", "Wonderland"))]
                            if have_tool else []) + \
            [(own, ("bob", "second"), ("bob", "first")), (own, ("carol", "c-pw"), ("dave", "x"))]:
        with Cove("--no-persist", "--password-file", path) as broker:
            r = pub(broker.port, "-u", good[0], "-P", good[1], "-t", "t", "-m", "m")
            assert r.returncode == 0, (path, good, r.stderr)
            r = pub(broker.port, "-u", bad[0], "-P", bad[1], "-t", "t", "-m", "m")
            assert r.returncode != 0, (path, bad)
            r = pub(broker.port, "-t", "t", "-m", "anonymous")
            assert r.returncode != 0, "a password file turns the check on"
        passed += 1
    # A malformed line refuses the start, naming the file and the line.
    broken = os.path.join(d, "broken.passwd")
    with open(broken, "w") as f:
        f.write(open(own).read() + "eve:plain-text\n")
    r = subprocess.run([BIN, "--port", str(free_port()), "--ws-port", "0", "--no-persist",
                        "--password-file", broken], capture_output=True, text=True, timeout=20)
    assert r.returncode == 1 and "line 3" in r.stderr and broken in r.stderr, r
    return passed + 1


def acl_file(d):
    passwd = os.path.join(d, "acl.passwd")
    for user in ("alice", "bob"):
        subprocess.run([BIN, "passwd", passwd, user], input=user + "-pw\n", check=True,
                       capture_output=True, text=True, timeout=30)
    acl = os.path.join(d, "acl")
    with open(acl, "w") as f:
        f.write("# anonymous clients read the news\n"
                "topic read news/#\n"
                "\n"
                "user alice\n"
                "topic readwrite news/#\n"
                "user bob\n"
                "topic write inbox/+\n"
                "pattern read inbox/%u\n")
    with Cove("--no-persist", "--password-file", passwd, "--acl-file", acl) as broker:
        # Anonymous access needs an anonymous entry: with a password file only
        # the users in it connect. Subscribers: alice on news, bob on his inbox.
        got = {"alice": [], "bob": []}
        clients = []
        for user, topic in (("alice", "news/#"), ("bob", "inbox/bob")):
            ready = threading.Event()
            c = mqtt.Client(client_id="sub-" + user, protocol=mqtt.MQTTv311)
            c.username_pw_set(user, user + "-pw")
            c.on_connect = lambda c, u, f, rc, t=topic: c.subscribe([(t, 0), ("secret/#", 0)])
            c.on_subscribe = lambda c, u, mid, granted, e=ready, who=user: (
                got[who].append(("granted", list(granted))), e.set())
            c.on_message = lambda c, u, m, who=user: got[who].append((m.topic, m.payload))
            c.connect("127.0.0.1", broker.port)
            c.loop_start()
            assert ready.wait(10), user
            clients.append(c)
        assert got["alice"][0] == ("granted", [0, 128]), got
        assert got["bob"][0] == ("granted", [0, 128]), got
        for user, topic, text in (("bob", "news/x", "denied"), ("alice", "news/x", "news"),
                                  ("bob", "inbox/bob", "to-bob"), ("alice", "inbox/bob", "no")):
            r = pub(broker.port, "-u", user, "-P", user + "-pw", "-q", "1", "-t", topic, "-m", text)
            assert r.returncode == 0, r.stderr  # 3.1.1: refused messages are acknowledged
        assert wait_until(lambda: len(got["alice"]) >= 2 and len(got["bob"]) >= 2, 10), got
        # Allowed ones arrive; a round trip after them shows nothing else is on its way.
        r = pub(broker.port, "-u", "alice", "-P", "alice-pw", "-t", "news/end", "-m", "end")
        assert r.returncode == 0
        assert wait_until(lambda: (b"end" in [m[1] for m in got["alice"][1:]]), 10), got
        assert got["alice"][1:] == [("news/x", b"news"), ("news/end", b"end")], got
        assert got["bob"][1:] == [("inbox/bob", b"to-bob")], got
        # A will obeys the publish rules: bob may not write news/, so a
        # CONNECT with a will there is refused (3.1.1 and 5, retained or not).
        for version in ("mqttv311", "mqttv5"):
            for retain in ([], ["--will-retain"]):
                r = pub(broker.port, "-V", version, "-u", "bob", "-P", "bob-pw", "-t", "inbox/x",
                        "-m", "m", "--will-topic", "news/bob", "--will-payload", "gone",
                        *retain)
                assert r.returncode != 0, (version, retain, r.stdout)
                assert "authori" in r.stderr.lower(), (version, r.stderr)
        # An allowed will reaches bob's inbox when the connection drops.
        dying = mqtt.Client(client_id="dying-bob", protocol=mqtt.MQTTv311)
        dying.username_pw_set("bob", "bob-pw")
        dying.will_set("inbox/bob", "bob gone", qos=1)
        codes = []
        dying.on_connect = lambda c, u, f, rc: codes.append(rc)
        dying.connect("127.0.0.1", broker.port)
        assert wait_until(lambda: dying.loop(0.05) == 0 and codes == [0], 10), codes
        dying.socket().close()
        assert wait_until(lambda: ("inbox/bob", b"bob gone") in got["bob"], 10), got
        assert not any(t.startswith("news/bob") for t, *_ in got["alice"][1:]), got
        for c in clients:
            c.disconnect()
            c.loop_stop()
    return 1


def storage_in_use(d):
    data = os.path.join(d, "data")
    with Cove("--data", data) as first:
        r = subprocess.run([BIN, "--port", str(free_port()), "--ws-port", "0", "--data", data],
                           capture_output=True, text=True, timeout=20)
        assert r.returncode == 1, r
        assert "is in use by process %d" % first.proc.pid in r.stderr, r.stderr
    # Released at the stop: the next one starts.
    with Cove("--data", data) as again:
        rc, _, err = again.stop()
        assert rc == 0 and "in use" not in err, err
    return 1


def password_iterations(d):
    """Lines made independently (PBKDF2-SHA512 of Python's hashlib) with
    iteration counts other than the one `cove passwd` writes: each accepts
    its own password and refuses a wrong one."""
    path = os.path.join(d, "iterations.passwd")
    counts = (1, 1000, 20000)
    with open(path, "w") as f:
        for n in counts:
            salt = os.urandom(12)
            dk = hashlib.pbkdf2_hmac("sha512", ("pw-%d" % n).encode(), salt, n, 64)
            f.write("it%d:$7$%d$%s$%s\n" % (n, n, base64.b64encode(salt).decode(),
                                            base64.b64encode(dk).decode()))
    with Cove("--no-persist", "--password-file", path) as broker:
        for n in counts:
            r = pub(broker.port, "-u", "it%d" % n, "-P", "pw-%d" % n, "-t", "t", "-m", "m")
            assert r.returncode == 0, (n, r.stderr)
            r = pub(broker.port, "-u", "it%d" % n, "-P", "pw-%d!" % n, "-t", "t", "-m", "m")
            assert r.returncode != 0, n
    return 1


def acl_pattern_values(d):
    """%c and %u take a client id or user name as one topic level: one holding
    '/' (client id "victim/in", user "victim/in") gains nothing under the
    topics of "victim", neither to subscribe nor to publish, while the pattern
    still grants each client its own subtree."""
    passwd = os.path.join(d, "pattern.passwd")
    for user in ("victim", "victim/in", "mallory"):
        subprocess.run([BIN, "passwd", passwd, user], input="pw\n", check=True,
                       capture_output=True, text=True, timeout=30)
    acl = os.path.join(d, "pattern.acl")
    with open(acl, "w") as f:
        f.write("pattern readwrite devices/%c/#\npattern readwrite users/%u/#\n")

    def client(port, user, client_id, filters):
        got, ready = [], threading.Event()
        c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311)
        c.username_pw_set(user, "pw")
        c.on_connect = lambda c, u, f, rc: c.subscribe([(t, 1) for t in filters])
        c.on_subscribe = lambda c, u, mid, granted: (got.append(("granted", list(granted))),
                                                     ready.set())
        c.on_message = lambda c, u, m: got.append((m.topic, m.payload))
        c.connect("127.0.0.1", port)
        c.loop_start()
        assert ready.wait(10), (user, client_id)
        return c, got

    with Cove("--no-persist", "--password-file", passwd, "--acl-file", acl) as broker:
        victim, seen = client(broker.port, "victim", "victim", ["devices/victim/#",
                                                                  "users/victim/#"])
        assert seen == [("granted", [1, 1])], seen
        # The same user name with client id "victim/in", and user "victim/in".
        for user, client_id, topic in (("mallory", "victim/in", "devices/victim/in/cmd"),
                                       ("victim/in", "m2", "users/victim/in/cmd")):
            bad, got = client(broker.port, user, client_id, [topic, topic.rsplit("/", 1)[0] +
                                                             "/#"])
            assert got == [("granted", [128, 128])], (user, client_id, got)
            bad.disconnect()
            bad.loop_stop()
            r = pub(broker.port, "-u", user, "-P", "pw", "-i", client_id, "-q", "1", "-t", topic,
                    "-m", "forged")
            assert r.returncode == 0, r.stderr  # 3.1.1: a refused message is acknowledged
        # The victim's own messages arrive; the forged ones, acknowledged
        # before them, never did.
        infos = [victim.publish(t, b"own", 1) for t in ("devices/victim/in/cmd",
                                                        "users/victim/in/cmd")]
        for i in infos:
            i.wait_for_publish(10)
        assert wait_until(lambda: len(seen) >= 3, 10), seen
        time.sleep(0.2)
        assert seen[1:] == [("devices/victim/in/cmd", b"own"), ("users/victim/in/cmd", b"own")], \
            seen
        victim.disconnect()
        victim.loop_stop()
    return 1


def main():
    with tempfile.TemporaryDirectory(prefix="cove-sec-") as d:
        passed = (password_files(d) + password_iterations(d) + acl_file(d) +
                  acl_pattern_values(d) + storage_in_use(d))
    print("cove security: %d passed, 0 failed" % passed)


if __name__ == "__main__":
    main()
