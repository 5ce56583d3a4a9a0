"""Helpers for the scripted tests: run the `cove` program on free ports and wait for it."""
import os
import random
import signal
import socket
import shutil
import subprocess
import tempfile
import time


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def free_port():
    """A port nothing is bound to, below the kernel's ephemeral range. A port
    that bind(0) hands out comes from that range, and a client connection of
    a test running alongside may take it as its source port before the broker
    started on it binds it."""
    low = _ephemeral_low()
    for _ in range(200):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", random.randrange(10000, low) if low > 11000 else 0))
            return s.getsockname()[1]
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free TCP port")


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class Cove:
    """Runs `cove` with the given arguments; stop() sends SIGINT and waits.
    Without --data or --no-persist each run keeps its state in a fresh
    temporary directory, removed by stop(), so concurrent tests never share one."""

    def __init__(self, *args, port=None, ws_port=0, cwd=None):
        self.port = port or free_port()
        self.ws_port = ws_port
        self.own_data = None
        cmd = [os.environ["COVE_BIN"], "--port", str(self.port), "--ws-port", str(ws_port)]
        cmd += list(args)
        if "--data" not in args and "--no-persist" not in args:
            self.own_data = tempfile.mkdtemp(prefix="cove-data-")
            cmd += ["--data", self.own_data]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, cwd=cwd)
        if not wait_port(self.port):
            self.proc.kill()
            out, err = self.proc.communicate()
            self._drop_data()
            raise RuntimeError("cove did not start: %s %s" % (out, err))

    def _drop_data(self):
        if self.own_data:
            shutil.rmtree(self.own_data, ignore_errors=True)
            self.own_data = None

    def stop(self, sig=signal.SIGINT, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=timeout)
        self._drop_data()
        return self.proc.returncode, out, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.stop()


def wait_until(pred, timeout=5.0):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.01)
    return bool(pred())


class CoveLines:
    """Runs `cove` with exactly the given arguments and collects its standard
    output and error lines as they come (a thread each), so a test can wait
    for a line (the start line, a log line) with a deadline."""

    def __init__(self, *args, cwd=None):
        import threading
        self.out, self.err = [], []
        self.proc = subprocess.Popen([os.environ["COVE_BIN"], *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, cwd=cwd)
        self._readers = [threading.Thread(target=self._read, args=(s, d), daemon=True)
                         for s, d in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for r in self._readers:
            r.start()

    @staticmethod
    def _read(stream, dest):
        for line in stream:
            dest.append(line.rstrip("\n"))

    def wait_line(self, pred, timeout=10.0, stream=None):
        """The first line of stdout (or `stream`) for which pred holds, or None."""
        lines = self.out if stream is None else stream
        found = []
        wait_until(lambda: found.extend(l for l in list(lines) if pred(l)) or found
                   or self.proc.poll() is not None, timeout)
        if not found:
            found.extend(l for l in list(lines) if pred(l))
        return found[0] if found else None

    def start_line(self, timeout=10.0):
        return self.wait_line(lambda l: l.startswith("cove ") and " listening on " in l, timeout)

    def stop(self, sig=signal.SIGINT, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rc = self.proc.wait(timeout=timeout)
        for r in self._readers:
            r.join(timeout)
        return rc

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def listening_ports(pid):
    """The TCP ports the process `pid` listens on: the listening sockets of
    /proc/net/tcp and tcp6 whose inodes are among its descriptors."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if cols[3] == "0A" and cols[9] in inodes:  # 0A: LISTEN
                ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


def add_password(path, user, password):
    """Adds user to the password file at path with `cove passwd`."""
    subprocess.run([os.environ["COVE_BIN"], "passwd", path, user], input=password + "\n",
                   text=True, check=True, timeout=30)
    return path


def metrics_samples(port):
    """The samples of GET /metrics on 127.0.0.1:port, by name (with labels)."""
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/metrics")
    body = c.getresponse().read().decode()
    c.close()
    out = {}
    for line in body.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            out[name] = float(value)
    return out


def assert_refused(port, client_id):
    """A connection to the broker on port that is accepted and closed at
    once, its CONNECT unanswered (beyond the connection limit)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(b"\x10" + bytes([12 + len(client_id)]) + b"\x00\x04MQTT\x04\x02\x00\x00"
                  + bytes([0, len(client_id)]) + client_id.encode())
        assert s.recv(16) == b"", "a connection beyond the limit was served"
    except (ConnectionResetError, BrokenPipeError):
        pass
    finally:
        s.close()
