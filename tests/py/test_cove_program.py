"""The `cove` program: --help, a refused start, the listening line, clean stop on SIGINT and SIGTERM."""
import os
import signal
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove  # noqa: E402

BIN = os.environ["COVE_BIN"]


def main():
    out = subprocess.run([BIN, "--help"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0
    for flag in ("--port", "--ws-port", "--auth"):
        assert flag in out.stdout, (flag, out.stdout)

    bad = subprocess.run([BIN, "--bogus"], capture_output=True, text=True, timeout=10)
    assert bad.returncode != 0

    # A failed start prints the last error and exits with status 1.
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    r = subprocess.run([BIN, "--port", str(port), "--ws-port", "0"], capture_output=True,
                       text=True, timeout=10)
    blocker.close()
    assert r.returncode == 1, r
    assert "Failed to bind TCP port" in r.stderr, r.stderr

    for sig in (signal.SIGINT, signal.SIGTERM):
        broker = Cove()
        rc, stdout, _ = broker.stop(sig)
        assert rc == 0, rc
        assert "listening on mqtt://127.0.0.1:%d" % broker.port in stdout, stdout
    print("cove program: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
