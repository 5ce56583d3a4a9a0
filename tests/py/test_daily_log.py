"""`cove --log` under load from real clients: paho publishers (QoS 0 and 1,
text, accented and binary payloads) and mosquitto_pub at the same time. Every
line of the daily log parses as JSON, there is one record per published
message, each publisher's records are in publishing order with their payloads
intact, and the --status lines report the same counts."""
import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, wait_until  # noqa: E402

PUBLISHERS = 4
PER_PUBLISHER = 2500
MOSQ_MESSAGES = 1000
NAME = re.compile(r"^(\d{4}-\d{2}-\d{2})(?:\.(\d{1,6}))?\.jsonl$")


def payload(k, i):
    kind = i % 4
    if kind == 0:
        return ("%d:%d plain" % (k, i)).encode()
    if kind == 1:
        return ("%d:%d h\u00e9llo \"quoted\" \\ \u00fcn\u00efcode \u20ac\t" % (k, i)).encode()
    if kind == 2:
        return ("%d:%d" % (k, i)).encode() + b"\x00\xff\xfe binary"
    return ("%d:%d " % (k, i)).encode() + b"x" * 300


def publish_all(port, k, errors):
    try:
        c = mqtt.Client(client_id="pub%d" % k, protocol=mqtt.MQTTv311)
        c.max_queued_messages_set(0)
        c.connect("127.0.0.1", port, keepalive=30)
        c.loop_start()
        qos = k % 2  # two publishers with QoS 0, two with QoS 1
        last = None
        for i in range(PER_PUBLISHER):
            last = c.publish("load/%d/%d" % (k, i % 10), payload(k, i), qos=qos)
        last.wait_for_publish(timeout=60)
        assert last.is_published(), "publisher %d did not finish" % k
        c.disconnect()
        c.loop_stop()
    except Exception as e:  # noqa: BLE001 - reported by the main thread
        errors.append(e)


def log_files(d):
    found = []
    for n in os.listdir(d):
        m = NAME.match(n)
        if m:
            found.append((m.group(1), int(m.group(2) or 1), n))
    return [os.path.join(d, n) for _, _, n in sorted(found)]


def flags():
    """The log flags are listed, checked, and reach the library."""
    bin_ = os.environ["COVE_BIN"]
    out = subprocess.run([bin_, "--help"], capture_output=True, text=True, timeout=10).stdout
    for flag in ("--log", "--retention-days", "--log-total-mb", "--log-file-mb", "--status"):
        assert flag in out, flag
    for bad in (["--retention-days", "x"], ["--log-total-mb", "-1"], ["--log-file-mb"]):
        r = subprocess.run([bin_] + bad, capture_output=True, text=True, timeout=10)
        assert r.returncode == 2, (bad, r)
    with tempfile.TemporaryDirectory(prefix="cove-dailylog-") as d:
        old = os.path.join(d, "2000-01-01.jsonl")
        with open(old, "w") as f:
            f.write("{}\n")
        broker = Cove("--data", d, "--log", "--status", "--retention-days", "7",
                      "--log-total-mb", "5", "--log-file-mb", "3")
        # The first writer cycle sweeps: the file far beyond 7 days goes.
        assert wait_until(lambda: not os.path.exists(old), 5), os.listdir(d)
        rc, out, _ = broker.stop()
        assert rc == 0
        first = json.loads([x for x in out.splitlines() if x.startswith('{"dir"')][0])
        assert (first["retention_days"], first["max_total_mb"], first["max_file_mb"]) == (7, 5, 3), first
        assert first["dir"] == d and first["log"] is True, first


def main():
    flags()
    with tempfile.TemporaryDirectory(prefix="cove-dailylog-") as d:
        broker = Cove("--data", d, "--log", "--status", "--log-file-mb", "1")
        errors = []
        threads = [threading.Thread(target=publish_all, args=(broker.port, k, errors))
                   for k in range(PUBLISHERS)]
        for t in threads:
            t.start()
        lines = "".join("m:%d mosquitto\n" % i for i in range(MOSQ_MESSAGES))
        mosq = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port),
                               "-i", "mpub", "-t", "load/mpub", "-q", "1", "-l"],
                              input=lines, text=True, capture_output=True, timeout=120)
        for t in threads:
            t.join(120)
        assert not errors, errors
        assert mosq.returncode == 0, mosq.stderr
        rc, out, err = broker.stop()
        assert rc == 0, (rc, err)

        total = PUBLISHERS * PER_PUBLISHER + MOSQ_MESSAGES
        records = []
        files = log_files(d)
        assert files, os.listdir(d)
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            assert data.endswith(b"\n"), path
            for raw in data.split(b"\n")[:-1]:
                records.append(json.loads(raw.decode("utf-8")))  # every line is one JSON object
        assert len(records) == total, (len(records), total)
        assert len(files) > 1, "1 MiB parts expected for this much traffic"

        keys = ["ts_ms", "time", "topic", "enc", "payload", "qos", "retain", "client"]
        by_client = {}
        last_ts = 0
        for r in records:
            assert list(r.keys()) == keys, r
            assert r["ts_ms"] >= last_ts - 1000, r  # arrival order, give or take clock steps
            last_ts = max(last_ts, r["ts_ms"])
            body = base64.b64decode(r["payload"]) if r["enc"] == "base64" else r["payload"].encode()
            assert r["enc"] == ("base64" if b"\x00" in body else "utf8"), r
            by_client.setdefault(r["client"], []).append((r["topic"], body, r["qos"]))
        for k in range(PUBLISHERS):
            want = [("load/%d/%d" % (k, i % 10), payload(k, i), k % 2) for i in range(PER_PUBLISHER)]
            assert by_client.get("pub%d" % k) == want, "publisher %d out of order or changed" % k
        want = [("load/mpub", ("m:%d mosquitto" % i).encode(), 1) for i in range(MOSQ_MESSAGES)]
        assert by_client.get("mpub") == want, "mosquitto_pub records"

        status = [json.loads(x) for x in out.splitlines() if x.startswith('{"dir"')]
        assert len(status) >= 2, out
        first, final = status[0], status[-1]
        assert first["active"] is True and first["log"] is True, first
        assert final["active"] is False and final["log_file"] == "", final
        assert final["log_written"] == total and final["log_dropped"] == 0, final
        assert final["write_errors"] == 0 and final["warning"] == "", final
    print("daily log under load: %d records in %d files, 1 passed, 0 failed" % (total, len(files)))


if __name__ == "__main__":
    main()
