"""`cove --max-connections N` (and the `max-connections` key of a
configuration file): bad values are refused; at start the soft descriptor
limit is raised to the hard one, and the start line says how many
connections the broker takes: the setting, or what the descriptor limit
leaves when that is less (the default of 100,000 here); exactly that many
are held and the next one is refused and counted."""
import os
import re
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from covetest import CoveLines, assert_refused, free_port, metrics_samples, wait_until  # noqa: E402
from rawmqtt import connect_packet  # noqa: E402

BIN = os.environ["COVE_BIN"]


def limits(pid):
    """The soft and hard descriptor limits of the process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no descriptor limit for %d" % pid)


def count_of(line):
    m = re.search(r"; up to (\d+) connections on \d+ threads?\)$", line or "")
    assert m, line
    return int(m.group(1))


def run(*args, cwd):
    """The start line of a `cove` started with args (and its soft and hard
    descriptor limits), stopped at once."""
    port = free_port()
    with CoveLines("--port", str(port), "--ws-port", "0", "--no-persist", "--stats-interval", "0",
                   *args, cwd=cwd) as c:
        line = c.start_line()
        lim = limits(c.proc.pid)
        assert c.stop() == 0, c.err
    return line, lim


def bad_values(d):
    for bad in ("0", "-1", "x", "1.5", "", "99999999999"):
        r = subprocess.run([BIN, "--max-connections", bad, "--no-persist"], capture_output=True,
                           text=True, timeout=20, cwd=d)
        assert r.returncode == 2 and "bad --max-connections" in r.stderr, (bad, r)
    conf = os.path.join(d, "bad.conf")
    with open(conf, "w") as f:
        f.write("max-connections 0\n")
    r = subprocess.run([BIN, "-c", conf, "--no-persist"], capture_output=True, text=True,
                       timeout=20, cwd=d)
    assert r.returncode == 2 and "max-connections" in r.stderr, r


def start_line_count(d):
    # Started with a soft limit below the hard one, the broker raises it itself.
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 1024), hard))
    try:
        line, lim = run(cwd=d)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert lim == (hard, hard), (lim, hard)
    n = count_of(line)
    # The default is 100,000; below it, all but a small reserve of the descriptors.
    want_max = min(100000, hard - 128)
    assert want_max - 16 <= n <= want_max, (n, hard, line)
    # A setting above what fits is cut to it; one below is taken as it is.
    assert count_of(run("--max-connections", "1000000", cwd=d)[0]) == n
    assert count_of(run("--max-connections", "1234", cwd=d)[0]) == 1234
    conf = os.path.join(d, "cove.conf")
    with open(conf, "w") as f:
        f.write("max-connections 77\n")
    assert count_of(run("-c", conf, cwd=d)[0]) == 77
    # The command line wins over the file.
    assert count_of(run("-c", conf, "--max-connections", "78", cwd=d)[0]) == 78


def metric(port, name):
    return metrics_samples(port)[name]


def held_exactly(d):
    port, mport = free_port(), free_port()
    with CoveLines("--port", str(port), "--ws-port", "0", "--no-persist", "--stats-interval", "0",
                   "--max-connections", "3", "--metrics", "127.0.0.1:%d" % mport, cwd=d) as c:
        assert count_of(c.start_line()) == 3
        held = []
        for i in range(3):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(connect_packet("held-%d" % i))
            assert s.recv(4) == bytes.fromhex("20020000"), i
            held.append(s)
        assert_refused(port, "extra")
        assert wait_until(lambda: metric(mport, "cove_refused_full_total") == 1, 10)
        assert metric(mport, "cove_connections") == 3
        assert metric(mport, "cove_connections_max") == 3
        for s in held:
            s.close()
        assert c.stop() == 0, c.err


def main():
    with tempfile.TemporaryDirectory() as d:
        bad_values(d)
        start_line_count(d)
        held_exactly(d)
    print("max connections: 3 passed, 0 failed")


if __name__ == "__main__":
    main()
