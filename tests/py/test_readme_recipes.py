"""Runs the README's quick start and recipes as written, on free ports: every
fenced block after a `<!-- recipe: NAME -->` line, in a scratch directory
that holds links to the repository's include/ and python/, the build
directory as build/, and a copy of examples/. Each line is run as written,
mapped this way:

- the ports 1883, 1884, 8883, 8884, 9001 and 9100 become free ports, in the
  copied examples/cove.conf too;
- `cove` and `scripts/run` at the start of a command become the built
  `cove` (elsewhere in a line, as after a pipe, `cove` is found first in
  the build directory, put at the head of PATH); a broker command without --port, --ws-port or -c gets them on the
  free ports of 1883 and 9001;
- `mosquitto_pub`/`mosquitto_sub` without -p get the free port of 1883; a
  background `mosquitto_sub` gets -d, so the run knows when it has
  subscribed (its debug lines are left out of what it printed), and runs
  line-buffered (stdbuf -oL), since its output is a file here.

A line ending in `&` runs in the background: a broker must print its start
line, a subscriber must have subscribed before the next line runs. A command
must exit 0, or not 0 where it says `# refused: WHY`; `# prints: TEXT` must
appear in a command's output, and a background subscriber must print
exactly the lines so marked. Python blocks run with the source tree's
package and the built library (COVE_LIB). Brokers are stopped with SIGINT at
the end of their recipe and must exit 0."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from covetest import free_port  # noqa: E402

SRC = os.environ["COVE_SOURCE_DIR"]
BIN = os.environ["COVE_BIN"]
BUILD = os.environ["COVE_BUILD_DIR"]
SANITIZED = bool(os.environ.get("COVE_SANITIZE"))
README = os.environ.get("COVE_README", os.path.join(SRC, "README.md"))

# Every recipe the README must hold: one removed or renamed fails the run.
RECIPES = ["quick-start", "tls", "passwords-acl", "config-file", "bridge", "python",
           "c-embedding"]
# Those that load libcove.so into a program not built with the sanitizer runtime.
UNSANITIZED_ONLY = {"python", "c-embedding"}
PORTS = (1883, 1884, 8883, 8884, 9001, 9100)
MARK = re.compile(r"\s+# (prints|refused):\s*(.*)$")
DEADLINE = 20


def recipes(text):
    """(name, language, body) of every marked block, in README order."""
    pat = re.compile(r"<!-- recipe: (\S+) -->\s*\n```(\w+)\n(.*?)\n```", re.S)
    return [(m.group(1), m.group(2), m.group(3)) for m in pat.finditer(text)]


def map_ports(text, ports):
    for p in PORTS:
        text = re.sub(r"(?<![0-9])%d(?![0-9])" % p, str(ports[p]), text)
    return text


def map_command(cmd, ports):
    """The line as run here (see the module text)."""
    cmd = map_ports(cmd, ports)
    words = cmd.split()
    first = words[0] if words else ""
    if first in ("cove", "scripts/run"):
        rest = cmd[len(first):]
        cmd = BIN + rest
        broker = len(words) < 2 or words[1] != "passwd"
        if broker and "-c" not in words:
            if "--port" not in words:
                cmd += " --port %d" % ports[1883]
            if "--ws-port" not in words:
                cmd += " --ws-port %d" % ports[9001]
    elif first in ("mosquitto_pub", "mosquitto_sub") and "-p" not in words:
        cmd += " -p %d" % ports[1883]
    return cmd


def scratch_dir(ports):
    d = tempfile.mkdtemp(prefix="cove-recipes-")
    os.symlink(os.path.join(SRC, "include"), os.path.join(d, "include"))
    os.symlink(os.path.join(SRC, "python"), os.path.join(d, "python"))
    os.symlink(BUILD, os.path.join(d, "build"))
    shutil.copytree(os.path.join(SRC, "examples"), os.path.join(d, "examples"))
    conf = os.path.join(d, "examples", "cove.conf")
    with open(conf) as f:
        text = map_ports(f.read(), ports)
    with open(conf, "w") as f:
        f.write(text)
    return d


class Background:
    def __init__(self, cmd, cwd, log):
        self.cmd, self.log = cmd, log
        self.out = open(log, "w")
        self.proc = subprocess.Popen(["bash", "-c", "exec " + cmd], cwd=cwd, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True, env=ENV)

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def wait_for(self, needle):
        end = time.time() + DEADLINE
        while time.time() < end:
            if needle in self.text():
                return True
            if self.proc.poll() is not None:
                return needle in self.text()
            time.sleep(0.02)
        return False

    def message_lines(self):
        return [line for line in self.text().splitlines()
                if line and not line.startswith(("Client ", "Subscribed ("))]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        return self.proc.returncode


ENV = dict(os.environ, PATH=os.path.dirname(BIN) + os.pathsep + os.environ.get("PATH", ""))


def fail(name, why, *details):
    raise AssertionError("recipe %s: %s\n%s" % (name, why, "\n".join(map(str, details))))


def run_shell(name, body, d, ports):
    brokers, subs = [], []
    try:
        for n, raw in enumerate(body.splitlines()):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            mark = MARK.search(line)
            kind, want = (mark.group(1), mark.group(2).strip()) if mark else (None, None)
            cmd = MARK.sub("", line).strip()
            background = cmd.endswith("&")
            cmd = map_command(cmd.rstrip("&").strip(), ports)
            if background:
                is_sub = cmd.startswith("mosquitto_sub")
                if is_sub:
                    cmd = "stdbuf -oL " + cmd + " -d"  # lines as they come, not at exit
                bg = Background(cmd, d, os.path.join(d, ".bg-%d.log" % n))
                if is_sub:
                    subs.append((bg, want if kind == "prints" else None))
                    if not bg.wait_for("SUBACK"):
                        fail(name, "the subscriber never subscribed", cmd, bg.text())
                else:
                    brokers.append(bg)
                    if not bg.wait_for(" listening on "):
                        fail(name, "the broker printed no start line", cmd, bg.text())
                continue
            r = subprocess.run(["bash", "-c", cmd], cwd=d, capture_output=True, text=True,
                               timeout=60, env=ENV)
            out = r.stdout + r.stderr
            if kind == "refused":
                if r.returncode == 0:
                    fail(name, "not refused (%s)" % want, cmd, out)
            elif r.returncode != 0:
                fail(name, "exit status %d" % r.returncode, cmd, out)
            if kind == "prints" and want not in out:
                fail(name, "did not print %r" % want, cmd, out)
        for bg, want in subs:
            if want is not None and not bg.wait_for("\n" + want + "\n"):
                fail(name, "the subscriber never printed %r" % want, bg.cmd, bg.text())
            expected = [want] if want is not None else []
            if bg.message_lines() != expected:
                fail(name, "the subscriber printed %r, not %r" % (bg.message_lines(), expected),
                     bg.cmd)
    finally:
        for bg, _ in subs:
            bg.stop()
        statuses = [(bg, bg.stop()) for bg in reversed(brokers)]
    for bg, status in statuses:
        if status != 0:
            fail(name, "the broker exited with %s" % status, bg.cmd, bg.text())


def run_python(name, body, d, ports):
    code = map_ports(body, ports)
    wants = [m.group(2).strip() for m in (MARK.search(l) for l in code.splitlines()) if m]
    path = os.path.join(d, "recipe.py")
    with open(path, "w") as f:
        f.write(code)
    env = dict(os.environ, PYTHONPATH=os.path.join(SRC, "python"))
    r = subprocess.run(["/usr/bin/python3", path], cwd=d, capture_output=True, text=True,
                       timeout=120, env=env)
    out = r.stdout + r.stderr
    if r.returncode != 0:
        fail(name, "exit status %d" % r.returncode, out)
    for want in wants:
        if want not in out:
            fail(name, "did not print %r" % want, out)


def main():
    with open(README) as f:
        found = recipes(f.read())
    names = [n for n, _, _ in found]
    assert names == RECIPES, "the README's recipes are %s, expected %s" % (names, RECIPES)
    ran = 0
    for name, lang, body in found:
        if SANITIZED and name in UNSANITIZED_ONLY:
            print("recipe %s: skipped in a sanitizer build" % name)
            continue
        ports = {p: free_port() for p in PORTS}
        d = scratch_dir(ports)
        try:
            if lang == "python":
                run_python(name, body, d, ports)
            elif lang == "sh":
                run_shell(name, body, d, ports)
            else:
                fail(name, "a %s block cannot be run" % lang)
        finally:
            shutil.rmtree(d, ignore_errors=True)
        print("recipe %s: ok" % name)
        ran += 1
    print("readme recipes: %d passed, 0 failed" % ran)


if __name__ == "__main__":
    main()
