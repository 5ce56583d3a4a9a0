"""`cove --self-check` and the exit status of the check: against a broker it starts itself (with
the WebSocket listener on 19001 that the check needs), against a separate `cove` without WebSocket,
and from a C host that ends the process with the broker still running."""
import fcntl
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, free_port  # noqa: E402

BIN = os.environ["COVE_BIN"]
LIB = os.environ["COVE_LIB"]
WS_PORT = 19001
SUMMARY_ALL = "=== Regressions: 9 PASSED, 0 FAILED ==="
SUMMARY_NO_WS = "=== Regressions: 8 PASSED, 1 FAILED ==="


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def lock_ws_port():
    """Takes the machine-wide lock of port 19001 shared with the other test programs."""
    path = os.path.join(tempfile.gettempdir(), "cove-port19001.lock")
    f = open(path, "a")
    end = time.time() + 200
    while True:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return f
        except BlockingIOError:
            if time.time() > end:
                print("port 19001 stayed locked by other tests; skipping")
                sys.exit(77)
            time.sleep(0.05)


def self_check(port):
    return subprocess.run([BIN, "--self-check", "--port", str(port)], capture_output=True,
                          text=True, timeout=60)


def main():
    lock = lock_ws_port()
    if listening(WS_PORT):
        print("something else listens on port 19001; skipping")
        sys.exit(77)

    # Nothing on the port: cove starts its own broker there, with WebSocket on 19001.
    port = free_port()
    r = self_check(port)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    assert r.stdout.count("  [PASS] ") == 9 and "[FAIL]" not in r.stdout, r.stdout
    assert SUMMARY_ALL in r.stdout, r.stdout
    assert not listening(port) and not listening(WS_PORT), "the broker started for the check stopped"

    # A separate cove without WebSocket: the check uses it and fails only "D5: WS port open".
    with Cove(ws_port=0) as broker:
        r = self_check(broker.port)
        assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
        assert "  [FAIL] D5: WS port open (line 219)" in r.stdout, r.stdout
        assert r.stdout.count("  [FAIL] ") == 1 and SUMMARY_NO_WS in r.stdout, r.stdout
        assert "  [PASS] D5: truncated WS header -> broker stays up" in r.stdout, r.stdout
        assert broker.proc.poll() is None, "the checked broker stays up"

    # A host that ends the process through regressions_summary with its broker still running
    # gets the check's status, not an abort. (Loading an instrumented library into python needs
    # the sanitizer runtime preloaded, so this part runs in the plain build only.)
    if not os.environ.get("COVE_SANITIZE"):
        host = ("import ctypes, sys\n"
                "lib = ctypes.CDLL(sys.argv[1])\n"
                "port = int(sys.argv[2])\n"
                "assert lib.mqtt_broker_start(port, 0, None) == 0\n"
                "lib.run_v110_regressions(port)\n"
                "lib.regressions_summary()\n"
                "sys.exit(5)\n")
        r = subprocess.run([sys.executable, "-c", host, LIB, str(free_port())],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
        assert SUMMARY_NO_WS in r.stdout, r.stdout
    lock.close()
    print("self-check program: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
