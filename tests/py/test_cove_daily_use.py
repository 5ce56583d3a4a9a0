"""`cove` for daily use: the configuration file (keys are the long flag
names; errors name the line), -v event lines, --stats-interval and --quiet,
--version, the start line, and a prompt stop when idle."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, free_port, wait_port, wait_until  # noqa: E402

BIN = os.environ["COVE_BIN"]


def run(*args, timeout=20):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=timeout)


def conf(tmp, text):
    path = os.path.join(tmp, "cove-%d.conf" % abs(hash(text)))
    with open(path, "w") as f:
        f.write(text)
    return path


def check_config_errors(tmp):
    cases = [
        ("port 1\nbogus 3\n", "2: unknown key 'bogus'"),
        ("# comment\n\nport abc\n", "3: bad value for port: 'abc'"),
        ("log yes\n", "1: 'log' is a switch"),
        ("retention-days -4\n", "1: bad value for retention-days"),
        ("stats-interval\n", "1: bad value for stats-interval"),
        ("--port 5\n", "1: unknown key '--port'"),
        ("config other.conf\n", "1: unknown key 'config'"),
    ]
    for text, want in cases:
        path = conf(tmp, text)
        r = run("-c", path)
        assert r.returncode == 2, (text, r)
        assert (path + ":" + want) in r.stderr, (text, r.stderr)
        assert "listening" not in r.stdout
    # A file that cannot be read is a failed start (1), not a usage error (2).
    r = run("-c", os.path.join(tmp, "missing.conf"))
    assert r.returncode == 1 and "cannot read" in r.stderr, r
    r = run("-c")
    assert r.returncode == 2 and "needs a value" in r.stderr, r


def check_version_and_help():
    r = run("--version")
    assert r.returncode == 0 and r.stdout == "cove 1.5.0\n", r
    r = run("--help")
    for flag in ("--stats-interval", "--quiet", "--verbose", "--config", "--version"):
        assert flag in r.stdout, flag


def check_config_and_command_line(tmp):
    # The file sets the port, the data directory and verbose logging; the
    # command line's --port wins over the file's.
    data = os.path.join(tmp, "state")
    port = free_port()
    path = conf(tmp, "port 1\nws-port 0   # no WebSocket\nverbose\ndata %s\nstats-interval 1\n"
                "auth %s\n" % (data, os.path.join(tmp, "users.json")))
    with open(os.path.join(tmp, "users.json"), "w") as f:
        f.write('[{"username":"alice","password":"pw"}]')
    p = subprocess.Popen([BIN, "-c", path, "--port", str(port)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    assert wait_port(port), "cove did not start"
    c = mqtt.Client(client_id="daily1")
    c.username_pw_set("alice", "pw")
    c.connect("127.0.0.1", port, keepalive=33)
    c.loop_start()
    done = []
    c.on_subscribe = lambda *a: done.append(1)
    c.subscribe("d/+", 1)
    assert wait_until(lambda: done, 10)
    c.disconnect()
    c.loop_stop()
    bad = mqtt.Client(client_id="daily2")
    bad.username_pw_set("alice", "wrong")
    codes = []
    bad.on_connect = lambda cl, u, f, rc: codes.append(rc)
    bad.connect("127.0.0.1", port)
    bad.loop_start()
    assert wait_until(lambda: codes, 10)
    bad.loop_stop()
    time.sleep(1.3)  # one statistics line is due after a second
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=20)
    assert p.returncode == 0, (out, err)
    lines = out.splitlines()
    assert re.match(r"cove 1\.5\.0 listening on mqtt://127\.0\.0\.1:%d(, mqtt://\[::1\]:%d)? "
                    r"\(full MQTT 3\.1, 3\.1\.1 and 5; credentials from %s, anonymous clients "
                    r"refused; no ACL file; state in %s; up to \d+ connections on \d+ threads?\)$"
                    % (port, port, re.escape(os.path.join(tmp, "users.json")), re.escape(data)),
                    lines[0]), lines[0]
    ts = r"^\d{10,}: "
    want = [
        ts + r"New client connected from 127\.0\.0\.1:\d+ as daily1 \(p4, c1, k33, u'alice'\)\.$",
        ts + r"Client daily1 subscribed to d/\+ \(QoS 1\)\.$",
        ts + r"Client daily1 disconnected: client sent DISCONNECT\.$",
        ts + r"Refused login from 127\.0\.0\.1:\d+ as daily2 \(u'alice'\): bad credentials\.$",
    ]
    for w in want:
        assert any(re.match(w, l) for l in lines), (w, out)
    assert any(l.startswith('{"status":"running"') for l in lines), out
    assert lines[-1] == "cove stopped"
    assert os.path.isdir(data)


def check_stats_interval_and_quiet():
    # --stats-interval 0: no statistics lines; --quiet: nothing at all on stdout.
    for args, want_lines in ((["--stats-interval", "0"], 2), (["--quiet", "--stats-interval", "1"], 0)):
        b = Cove(*args)
        time.sleep(1.3)
        rc, out, err = b.stop()
        assert rc == 0, err
        assert len(out.splitlines()) == want_lines, (args, out)
        assert "status" not in out


def check_prompt_stop():
    # An idle broker stops at once on SIGTERM; the bound is generous for a loaded machine.
    b = Cove("--no-persist")
    time.sleep(0.3)
    t0 = time.monotonic()
    b.proc.send_signal(signal.SIGTERM)
    b.proc.communicate(timeout=20)
    took = time.monotonic() - t0
    assert b.proc.returncode == 0
    assert took < 2.0, took
    print("idle stop took %.0f ms" % (took * 1000))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        check_config_errors(tmp)
        check_version_and_help()
        check_config_and_command_line(tmp)
    check_stats_interval_and_quiet()
    check_prompt_stop()
    print("cove daily use: 5 passed, 0 failed")


if __name__ == "__main__":
    main()
