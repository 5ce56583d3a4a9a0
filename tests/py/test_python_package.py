"""The Python package: `pip install ./python` into a fresh virtual environment
without any package index, then its pytest suite against this build's library
with the installed package (not the source tree) imported."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from covelib import sanitizer_env  # noqa: E402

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
        # The package's source is copied first: an install must not write into the tree.
        pkg = os.path.join(work, "python")
        shutil.copytree(os.path.join(SRC, "python"), pkg)
        r = subprocess.run([py, "-m", "pip", "install", "--no-index", pkg], env=env,
                           capture_output=True, text=True, timeout=240)
        assert r.returncode == 0, r.stdout + r.stderr
        where = subprocess.run([py, "-c", "import cove, os; print(os.path.dirname(cove.__file__))"],
                               env=env, cwd=work, capture_output=True, text=True, check=True)
        assert where.stdout.strip().startswith(venv), where.stdout
        assert os.path.exists(os.path.join(where.stdout.strip(), "py.typed"))
        # The tests run from outside the source tree, so `import cove` is the installed one.
        tests = os.path.join(work, "tests")
        shutil.copytree(os.path.join(SRC, "python", "tests"), tests)
        shutil.rmtree(pkg)
        run_env = sanitizer_env(env)
        r = subprocess.run([py, "-m", "pytest", "-q", "-p", "no:cacheprovider", tests],
                           env=run_env, cwd=work, timeout=280)
        assert r.returncode == 0, "pytest failed"
        print("python package: 1 passed, 0 failed")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
