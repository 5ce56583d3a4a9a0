"""The Python host example runs against this build's library and prints what
it promises: the polled messages, a statistics line and the topic listing."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from covelib import sanitizer_env  # noqa: E402
from covetest import free_port  # noqa: E402


def main():
    example = os.path.join(os.environ["COVE_SOURCE_DIR"], "examples", "host_example.py")
    port = free_port()
    run = subprocess.run([sys.executable, example, "--port", str(port)], capture_output=True,
                         text=True, timeout=60, env=sanitizer_env())
    assert run.returncode == 0, (run.returncode, run.stdout, run.stderr)
    lines = run.stdout.splitlines()
    assert lines[0].startswith("cove 1.5.0 running on tcp %d" % port), lines

    messages = [l for l in lines if l.startswith("message ")]
    assert len(messages) == 2, lines
    assert "greeting 'hello from the host' from broker" in messages[0], messages
    assert "sensors/temp '21.5 \u00b0C' from broker" in messages[1], messages

    stats = json.loads(next(l for l in lines if l.startswith("stats "))[6:])
    assert stats["status"] == "running" and stats["tcp_port"] == port, stats
    assert stats["total_published"] == 2 and stats["retained_count"] == 1, stats

    topics = json.loads(next(l for l in lines if l.startswith("topics "))[7:])
    assert [(t["topic"], t["retained"]) for t in topics] == [
        ("greeting", True), ("sensors/temp", False)], topics
    assert topics[0]["payload"] == "hello from the host" and topics[0]["qos"] == 1, topics
    print("host example: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
