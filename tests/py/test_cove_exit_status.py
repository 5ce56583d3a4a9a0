"""`cove` exit statuses (2: the command line or configuration cannot be
understood; 1: a start that failed), an unusable --data directory refusing
to start, `cove passwd` with two different passwords on a terminal printing
one error, and --allow-anonymous beside a password file, with paho clients."""
import os
import pty
import socket
import subprocess
import sys
import tempfile

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, add_password, free_port, wait_until  # noqa: E402

BIN = os.environ["COVE_BIN"]


def run(*args, cwd=None):
    return subprocess.run([BIN, *map(str, args)], capture_output=True, text=True, timeout=30,
                          cwd=cwd)


def exit_statuses(d):
    bad_conf = os.path.join(d, "bad.conf")
    with open(bad_conf, "w") as f:
        f.write("bogus 1\n")
    bad_bridge = os.path.join(d, "bridge.json")
    with open(bad_bridge, "w") as f:
        f.write('[{"name":"x"}]')
    a_file = os.path.join(d, "plain-file")
    open(a_file, "w").close()
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    taken = blocker.getsockname()[1]
    base = ["--ws-port", "0", "--no-persist"]
    cases = [
        (2, ["--bogus"], "unknown option --bogus"),
        (2, ["--port"], "--port needs a value"),
        (2, ["--port", "70000"], "bad --port"),
        (2, ["--port", "-1"], "bad --port"),
        (2, ["-c", bad_conf], "unknown key 'bogus'"),
        (2, ["--listen", "mqtts://127.0.0.1:%d" % free_port()], "need --tls-cert and --tls-key"),
        (1, ["-c", os.path.join(d, "missing.conf")], "cannot read"),
        (1, ["--port", taken, *base, "--bind", "127.0.0.1"], "Failed to bind TCP port"),
        (1, ["--port", free_port(), *base, "--auth", os.path.join(d, "none.json")], "cannot read"),
        (1, ["--port", free_port(), *base, "--password-file", os.path.join(d, "none.txt")],
         "cannot read"),
        (1, ["--port", free_port(), *base, "--bridge", os.path.join(d, "none.json")],
         "cannot read"),
        (1, ["--port", free_port(), *base, "--bridge", bad_bridge], bad_bridge),
        (1, ["--port", "0", *base], "no listener to open"),
        (1, ["--port", free_port(), "--ws-port", "0", "--data", os.path.join(a_file, "state")],
         "cannot create directory"),
    ]
    for status, args, why in cases:
        r = run(*args, cwd=d)
        assert r.returncode == status, (args, r.returncode, r.stderr)
        assert why in r.stderr, (args, r.stderr)
        assert "listening" not in r.stdout, (args, r.stdout)
    blocker.close()


def passwd_on_terminal(d):
    """Two different passwords typed on a terminal: one error line, status 1,
    the file not written."""
    pw = os.path.join(d, "tty-pw.txt")
    master, slave = pty.openpty()
    p = subprocess.Popen([BIN, "passwd", pw, "alice"], stdin=slave, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    os.close(slave)
    seen = b""
    # Each answer after its prompt: turning echo off flushes what was typed before.
    for prompt, answer in ((b"Password: ", b"one\n"), (b"Password again: ", b"two\n")):
        while prompt not in seen:
            chunk = os.read(p.stderr.fileno(), 256)
            assert chunk, seen
            seen += chunk
        seen = seen[seen.index(prompt) + len(prompt):]
        os.write(master, answer)
    out, rest = p.communicate(timeout=30)
    err = (seen + rest).decode()
    os.close(master)
    assert p.returncode == 1, (p.returncode, err)
    errors = [l for l in err.replace("\r", "\n").split("\n") if "cove:" in l]
    assert errors == ["cove: the passwords differ"], err
    assert not os.path.exists(pw)


def connect_code(port, user=None, password=None):
    codes = []
    c = mqtt.Client(client_id="anon-%s" % (user or "none"))
    if user:
        c.username_pw_set(user, password)
    c.on_connect = lambda cl, u, f, rc: codes.append(rc)
    c.connect("127.0.0.1", port)
    c.loop_start()
    wait_until(lambda: codes, 10)
    c.disconnect()
    c.loop_stop()
    return codes[0] if codes else None


def anonymous(d):
    pw = add_password(os.path.join(d, "pw.txt"), "alice", "secret")
    auth = os.path.join(d, "auth.json")
    with open(auth, "w") as f:
        f.write('{"users": [{"username":"bob","password":"builder"}]}')
    for flags, anon_ok in ((["--password-file", pw], False),
                           (["--password-file", pw, "--allow-anonymous"], True),
                           (["--auth", auth, "--password-file", pw, "--allow-anonymous"], True),
                           (["--auth", auth, "--password-file", pw], False)):
        with Cove(*flags, "--no-persist", "--stats-interval", "0") as b:
            assert connect_code(b.port) == (0 if anon_ok else 5), flags
            # A user name still needs its password.
            assert connect_code(b.port, "alice", "wrong") == 5, flags
            assert connect_code(b.port, "alice", "secret") == 0, flags
            if "--auth" in flags:
                assert connect_code(b.port, "bob", "builder") == 0, flags
    # --allow-anonymous needs a list of users to add to.
    with open(auth, "w") as f:
        f.write('{"people": []}')
    r = run("--port", free_port(), "--ws-port", "0", "--no-persist", "--auth", auth,
            "--allow-anonymous", cwd=d)
    assert r.returncode == 1, r


def main():
    with tempfile.TemporaryDirectory() as d:
        exit_statuses(d)
        passwd_on_terminal(d)
        anonymous(d)
    print("cove exit statuses: 3 passed, 0 failed")


if __name__ == "__main__":
    main()
