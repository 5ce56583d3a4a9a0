"""Helpers for scripted tests that load libcove.so into the Python process
with ctypes (the host's view), including under the sanitizer builds."""
import ctypes
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ.get("COVE_SOURCE_DIR", ""), "examples"))


def sanitizer_env(env=None):
    """Environment in which a Python process can load a sanitizer-built library:
    the runtimes preloaded, leak reports off (they would be the interpreter's)."""
    env = dict(os.environ if env is None else env)
    sanitize = env.get("COVE_SANITIZE", "")
    if not sanitize:
        return env
    preload = []
    for name, runtime in [("address", "libasan.so"), ("undefined", "libubsan.so"),
                          ("thread", "libtsan.so")]:
        if name in sanitize:
            path = subprocess.run(["gcc", "-print-file-name=" + runtime], capture_output=True,
                                  text=True).stdout.strip()
            if os.path.isabs(path):
                preload.append(path)
    env["LD_PRELOAD"] = " ".join(preload + [env.get("LD_PRELOAD", "")]).strip()
    # Appended, so it wins over a detect_leaks=1 the suite may have set.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    return env


def reexec_for_sanitizer():
    """Restarts this script with the sanitizer runtimes preloaded, once."""
    if os.environ.get("COVE_SANITIZE") and not os.environ.get("COVE_PRELOADED"):
        env = sanitizer_env()
        env["COVE_PRELOADED"] = "1"
        os.execve(sys.executable, [sys.executable] + sys.argv, env)


def load():
    """The library of this build, with the prototypes the tests use."""
    import host_example
    lib = host_example.load(os.environ["COVE_LIB"])
    lib.mqtt_reset_state.argtypes = []
    lib.mqtt_reset_state.restype = ctypes.c_int
    return lib
