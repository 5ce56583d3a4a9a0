"""`cove --metrics ADDR:PORT`: GET /metrics over HTTP/1.1 in the Prometheus
text format (checked by the prometheus_client parser), nothing else on that
port, and a bad address refusing the start."""
import http.client
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, free_port, wait_port  # noqa: E402

import paho.mqtt.client as mqtt  # noqa: E402

BIN = os.environ["COVE_BIN"]


def request(port, method, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path)
    r = c.getresponse()
    body = r.read().decode()
    c.close()
    return r.status, r.getheader("Content-Type"), body


def main():
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        print("python3-prometheus-client is not installed; skipping")
        sys.exit(77)
    for bad in ("nonsense", "127.0.0.1:0", "127.0.0.1:70000", "localhost:9100", "1.2.3:x"):
        r = subprocess.run([BIN, "--port", str(free_port()), "--ws-port", "0", "--no-persist",
                            "--metrics", bad], capture_output=True, text=True, timeout=20)
        assert r.returncode == 2 and "bad --metrics" in r.stderr, (bad, r)

    mport = free_port()
    with Cove("--no-persist", "--metrics", "127.0.0.1:%d" % mport) as b:
        assert wait_port(mport)
        c = mqtt.Client(client_id="metrics-probe")
        c.connect("127.0.0.1", b.port)
        c.loop_start()
        c.publish("x/y", "1", qos=1).wait_for_publish(10)
        status, ctype, body = request(mport, "GET", "/metrics")
        assert status == 200, status
        assert ctype.startswith("text/plain; version=0.0.4"), ctype
        families = {f.name: f for f in text_string_to_metric_families(body)}
        assert families["cove_clients_connected"].type == "gauge"
        assert families["cove_clients_connected"].samples[0].value == 1
        received = families["cove_messages_received"]  # the parser drops _total
        assert received.type == "counter" and received.samples[0].value == 1, received
        c.loop_stop()
        c.disconnect()
        assert request(mport, "GET", "/")[0] == 404
        assert request(mport, "POST", "/metrics")[0] == 405
        # Many scrapes in a row: the endpoint answers each one.
        for _ in range(20):
            assert request(mport, "GET", "/metrics")[0] == 200
    print("metrics endpoint: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
