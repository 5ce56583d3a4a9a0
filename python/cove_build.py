"""Build backend of the `cove` package: writes the wheel (and an sdist) with
the standard library alone, so installing needs no download. The wheel holds
the package directory `cove/` as it is and libcove.so: built here with CMake
from the repository around this directory (in a temporary directory, never in
the source tree), or a `libcove.so*` already beside the package. Without
either (no repository, no CMake) the wheel has no library and the package
finds an installed one on the loader path."""
import base64
import glob
import hashlib
import io
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

NAME = "cove"
VERSION = "1.5.0"
HERE = os.path.dirname(os.path.abspath(__file__))
DIST_INFO = "%s-%s.dist-info" % (NAME, VERSION)
REPO = os.path.dirname(HERE)

METADATA = """Metadata-Version: 2.1
Name: cove
Version: %s
Summary: Python host API for the Cove embeddable MQTT broker (libcove.so through ctypes)
Requires-Python: >=3.9
""" % VERSION



def _wheel_text(tag, pure):
    return "Wheel-Version: 1.0\nGenerator: cove_build\nRoot-Is-Purelib: %s\nTag: %s\n" % (
        "true" if pure else "false", tag)


def _build_library():
    """libcove.so built from the repository in a temporary directory: the
    path of the built file and the directory to remove, or (None, None)."""
    if not os.path.exists(os.path.join(REPO, "CMakeLists.txt")) or not shutil.which("cmake"):
        return None, None
    work = tempfile.mkdtemp(prefix="cove-wheel-")
    jobs = str(max(1, min(6, (os.cpu_count() or 2) // 2)))
    try:
        for cmd in (["cmake", "-S", REPO, "-B", work, "-DCMAKE_BUILD_TYPE=Release",
                     "-DCOVE_TESTS=OFF", "-DCOVE_BENCH=OFF"],
                    ["cmake", "--build", work, "--target", "cove", "-j", jobs]):
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if r.returncode != 0:
                sys.stderr.write(r.stdout)
                raise RuntimeError("building libcove.so failed: " + " ".join(cmd))
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    built = [f for f in glob.glob(os.path.join(work, "libcove.so.*.*"))
             if not os.path.islink(f)]
    return (built[0] if built else None), work


def _package_files():
    root = os.path.join(HERE, NAME)
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        for f in sorted(filenames):
            if f.endswith((".pyc", ".pyo")):
                continue
            full = os.path.join(dirpath, f)
            yield full, os.path.relpath(full, HERE).replace(os.sep, "/")


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (arcname, digest, len(data))


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    d = os.path.join(metadata_directory, DIST_INFO)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "METADATA"), "w") as f:
        f.write(METADATA)
    with open(os.path.join(d, "WHEEL"), "w") as f:
        f.write(_wheel_text(*_tag()))
    return DIST_INFO


def _tag():
    """The wheel's tag: bound to this platform when it carries the library."""
    if glob.glob(os.path.join(HERE, NAME, "libcove.so*")) or (
            os.path.exists(os.path.join(REPO, "CMakeLists.txt")) and shutil.which("cmake")):
        plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        return "py3-none-" + plat, False
    return "py3-none-any", True


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    tag, pure = _tag()
    name = "%s-%s-%s.whl" % (NAME, VERSION, tag)
    records = []
    lib, work = (None, None)
    if not glob.glob(os.path.join(HERE, NAME, "libcove.so*")):
        lib, work = _build_library()
    files = list(_package_files())
    if lib:
        # The loader looks for the library beside the package (cove/_native.py).
        files.append((lib, NAME + "/libcove.so.1"))
    try:
        _write_wheel(os.path.join(wheel_directory, name), files, tag, pure, records)
    finally:
        if work:
            shutil.rmtree(work, ignore_errors=True)
    return name


def _write_wheel(path, files, tag, pure, records):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for full, arc in files:
            with open(full, "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(arc, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = (os.stat(full).st_mode & 0o777) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
            records.append(_record_line(arc, data))
        for fname, text in (("METADATA", METADATA), ("WHEEL", _wheel_text(tag, pure))):
            arc = "%s/%s" % (DIST_INFO, fname)
            z.writestr(arc, text)
            records.append(_record_line(arc, text.encode()))
        records.append("%s/RECORD,," % DIST_INFO)
        z.writestr("%s/RECORD" % DIST_INFO, "\n".join(records) + "\n")


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, VERSION)
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as t:
        for rel in ("pyproject.toml", "cove_build.py"):
            t.add(os.path.join(HERE, rel), arcname="%s/%s" % (base, rel))
        for full, arc in _package_files():
            t.add(full, arcname="%s/%s" % (base, arc))
        pkg = METADATA.encode()
        info = tarfile.TarInfo("%s/PKG-INFO" % base)
        info.size = len(pkg)
        t.addfile(info, io.BytesIO(pkg))
    return name
