"""The Python package: `pip install ./python` from a copy of the repository
into a fresh virtual environment without any package index; the wheel
carries the libcove.so it built, so the README's example runs with no
environment variable; then the package's pytest suite against this build's
library with the installed package (not the source tree) imported."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from covelib import sanitizer_env  # noqa: E402
from covetest import free_port  # noqa: E402

SRC = os.environ["COVE_SOURCE_DIR"]


def main():
    try:
        import pytest  # noqa: F401
    except ImportError:
        print("python3-pytest is not installed; skipping")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="cove-venv-")
    try:
        venv = os.path.join(work, "venv")
        # System site packages give the venv Debian's pytest and paho, nothing of cove.
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
        py = os.path.join(venv, "bin", "python")
        env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        env.pop("PYTHONPATH", None)
        # The repository is copied first (what building the library needs):
        # an install must not write into the tree.
        repo = os.path.join(work, "repo")
        os.mkdir(repo)
        for part in ("CMakeLists.txt", "cmake", "include", "src", "host", "examples", "fuzz",
                     "python"):
            src = os.path.join(SRC, part)
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(repo, part),
                                ignore=shutil.ignore_patterns("__pycache__", "libcove.so*"))
            else:
                shutil.copy(src, repo)
        pkg = os.path.join(repo, "python")
        r = subprocess.run([py, "-m", "pip", "install", "--no-index", pkg], env=env,
                           capture_output=True, text=True, timeout=900)
        assert r.returncode == 0, r.stdout + r.stderr
        # As the README shows, with no COVE_LIB: the package finds the library it carries.
        bare = {k: v for k, v in env.items() if k not in ("COVE_LIB", "LD_LIBRARY_PATH")}
        port = free_port()
        example = (
            "import cove, paho.mqtt.client as mqtt, threading\n"
            "got = threading.Event()\n"
            "with cove.Broker(port=%d, ws_port=0, persist=False) as broker:\n"
            "    broker.subscribe('sensors/#', lambda m: got.set())\n"
            "    broker.publish('sensors/t1', b'21.5\\x00', qos=1, retain=True)\n"
            "    assert got.wait(10)\n"
            "    print(broker.stats()['status'], cove.__file__)\n" % port)
        r = subprocess.run([py, "-c", example], env=bare, cwd=work, capture_output=True,
                           text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.startswith("running " + venv), r.stdout
        where = subprocess.run([py, "-c", "import cove, os; print(os.path.dirname(cove.__file__))"],
                               env=env, cwd=work, capture_output=True, text=True, check=True)
        assert where.stdout.strip().startswith(venv), where.stdout
        assert os.path.exists(os.path.join(where.stdout.strip(), "py.typed"))
        assert os.path.exists(os.path.join(where.stdout.strip(), "libcove.so.1"))
        # The tests run from outside the source tree, so `import cove` is the installed one.
        tests = os.path.join(work, "tests")
        shutil.copytree(os.path.join(SRC, "python", "tests"), tests)
        shutil.rmtree(repo)
        run_env = sanitizer_env(env)
        r = subprocess.run([py, "-m", "pytest", "-q", "-p", "no:cacheprovider", tests],
                           env=run_env, cwd=work, timeout=280)
        assert r.returncode == 0, "pytest failed"
        print("python package: 1 passed, 0 failed")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
