"""The `cove` start line names every listener with its protocol and address,
the metrics server, the credentials (anonymous clients allowed or not), the
ACL file, the protocol mode, where state is kept and the connections it
takes, for a table of flag
sets; --port 0 (or --listen URLs without an mqtt:// one) opens no plain TCP
listener, so a TLS-only broker serves TLS clients and nothing else."""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import CoveLines, add_password, free_port, listening_ports, wait_until  # noqa: E402
from test_tls_listeners import ipv6_loopback, make_certs  # noqa: E402

BIN = os.environ["COVE_BIN"]
FULL = "full MQTT 3.1, 3.1.1 and 5"


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def start_lines(d, p):
    pw = add_password(os.path.join(d, "pw.txt"), "alice", "secret")
    acl = write(os.path.join(d, "acl.txt"), "user alice\ntopic readwrite #\n")
    auth = write(os.path.join(d, "auth.json"), '[{"username":"bob","password":"x"}]')
    data = os.path.join(d, "state")
    tls = ["--tls-cert", p("server.crt"), "--tls-key", p("server.key")]
    v6 = ipv6_loopback()
    tcp, ws, s, x, m = (free_port() for _ in range(5))
    cases = [
        (["--port", tcp, "--ws-port", 0, "--bind", "127.0.0.1", "--no-persist"],
         "mqtt://127.0.0.1:%d (%s; no credentials check; no ACL file; state in memory)"
         % (tcp, FULL)),
        (["--port", tcp, "--ws-port", ws, "--bind", "127.0.0.1"]
         + (["--bind", "::1"] if v6 else []) + ["--data", data, "--basic-mqtt"],
         "mqtt://127.0.0.1:%d, ws://127.0.0.1:%d" % (tcp, ws)
         + (", mqtt://[::1]:%d, ws://[::1]:%d" % (tcp, ws) if v6 else "")
         + " (basic MQTT as version 1.4; no credentials check; no ACL file; state in %s)" % data),
        (["--port", 0, "--listen", "mqtts://127.0.0.1:%d" % s, "--listen", "wss://127.0.0.1:%d" % x,
          *tls, "--password-file", pw, "--acl-file", acl, "--metrics", "127.0.0.1:%d" % m,
          "--no-persist"],
         "mqtts://127.0.0.1:%d, wss://127.0.0.1:%d, metrics on http://127.0.0.1:%d/metrics "
         "(%s; passwords from %s, anonymous clients refused; ACL from %s; state in memory)"
         % (s, x, m, FULL, pw, acl)),
        (["--listen", "mqtt://127.0.0.1:%d" % tcp, "--listen", "mqtts://127.0.0.1:%d" % s, *tls,
          "--auth", auth, "--password-file", pw, "--allow-anonymous", "--no-persist"],
         "mqtt://127.0.0.1:%d, mqtts://127.0.0.1:%d (%s; credentials from %s and passwords from "
         "%s, anonymous clients allowed; no ACL file; state in memory)" % (tcp, s, FULL, auth, pw)),
        (["--port", tcp, "--ws-port", 0, "--bind", "127.0.0.1", "--auth", auth, "--no-persist"],
         "mqtt://127.0.0.1:%d (%s; credentials from %s, anonymous clients refused; no ACL file; "
         "state in memory)" % (tcp, FULL, auth)),
    ]
    # Each case with its own connection limit and worker threads, which the line ends with.
    for (args, want), conns, threads in zip(cases, (500, 12, 3000, 7, 1), (1, 4, 2, 16, 3)):
        with CoveLines(*map(str, args), "--max-connections", str(conns), "--stats-interval", "0",
                       "--threads", str(threads), cwd=d) as c:
            line = c.start_line()
            assert c.stop() == 0, (args, c.err)
        want = want[:-1] + "; up to %d connections on %d thread%s)" % (
            conns, threads, "" if threads == 1 else "s")
        assert line == "cove 1.5.0 listening on " + want, (args, line, c.err)
    # Without --threads: one loop per CPU the process may run on, at most 16,
    # also when it may run on fewer CPUs than the machine has.
    cpus = sorted(os.sched_getaffinity(0))
    for allowed in ({cpus[0]}, set(cpus)):
        tcp = free_port()
        args = ["--port", str(tcp), "--ws-port", "0", "--no-persist", "--stats-interval", "0"]
        os.sched_setaffinity(0, allowed)  # the broker inherits it
        try:
            c = CoveLines(*args, cwd=d)
        finally:
            os.sched_setaffinity(0, cpus)
        with c:
            line = c.start_line()
            assert c.stop() == 0, (allowed, c.err)
        n = min(len(allowed), 16)
        assert line and line.endswith(" on %d thread%s)" % (n, "" if n == 1 else "s")), (
            allowed, line, c.err)


def tls_only(d, p):
    """--port 0 with an mqtts:// listener, and an mqtts:// listener alone:
    the process listens on the TLS port only, and TLS clients are served."""
    for extra in (["--port", "0"], []):
        s = free_port()
        args = [*extra, "--listen", "mqtts://127.0.0.1:%d" % s, "--tls-cert", p("server.crt"),
                "--tls-key", p("server.key"), "--no-persist", "--stats-interval", "0"]
        with CoveLines(*args, cwd=d) as c:
            line = c.start_line()
            assert line and line.startswith("cove 1.5.0 listening on mqtts://127.0.0.1:%d (" % s), (
                line, c.err)
            assert listening_ports(c.proc.pid) == {s}, (extra, listening_ports(c.proc.pid))
            got, ready = [], threading.Event()
            sub = mqtt.Client(client_id="tls-only-sub")
            sub.tls_set(ca_certs=p("ca.crt"))
            sub.on_connect = lambda cl, u, f, rc: cl.subscribe("t/#", 1)
            sub.on_subscribe = lambda *a: ready.set()
            sub.on_message = lambda cl, u, msg: got.append(msg.payload)
            sub.connect("127.0.0.1", s)
            sub.loop_start()
            assert ready.wait(10), "no SUBACK over TLS"
            r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(s), "--cafile",
                                p("ca.crt"), "-t", "t/x", "-m", "tls-only", "-q", "1"],
                               capture_output=True, text=True, timeout=30)
            assert r.returncode == 0, r.stderr
            assert wait_until(lambda: got == [b"tls-only"], 10), got
            sub.disconnect()
            sub.loop_stop()
            assert c.stop() == 0, c.err
    # Nothing to listen on at all is a failed start that says so.
    r = subprocess.run([BIN, "--port", "0", "--ws-port", "0", "--no-persist"], capture_output=True,
                       text=True, timeout=30, cwd=d)
    assert r.returncode == 1, r
    assert "no listener to open" in r.stderr, r.stderr


def main():
    with tempfile.TemporaryDirectory() as d:
        p = make_certs(d)
        start_lines(d, p)
        tls_only(d, p)
    print("start line: 2 passed, 0 failed")


if __name__ == "__main__":
    main()
