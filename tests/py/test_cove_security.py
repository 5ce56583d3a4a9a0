"""`cove` security flags with real clients: a password file written by the
peer broker's password tool and one written by `cove passwd`, an ACL file in
the same peer's format, and a second broker on a storage directory in use."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading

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
    r = subprocess.run([BIN, "passwd", own, "bad:name"], input="x\n", capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 2, r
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


def main():
    with tempfile.TemporaryDirectory(prefix="cove-sec-") as d:
        passed = password_files(d) + acl_file(d) + storage_in_use(d)
    print("cove security: %d passed, 0 failed" % passed)


if __name__ == "__main__":
    main()
