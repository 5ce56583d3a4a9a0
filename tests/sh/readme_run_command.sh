#!/usr/bin/env bash
# The README's run command (scripts/run) builds and starts `cove` on its
# defaults; a paho client connects on port 1883 and Ctrl-C stops it cleanly.
set -euo pipefail
if [ -n "${COVE_SANITIZE:-}" ]; then echo "runs in the normal build only"; exit 77; fi
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if port_busy 1883 || port_busy 9001; then echo "port 1883 or 9001 is in use here; skipping"; exit 77; fi
root=${COVE_SOURCE_DIR:?}
log=$(mktemp)
data=$(mktemp -d)
trap 'rm -rf "$log" "$data"' EXIT
# The run command works from any directory; run it from a scratch one so its data stays there.
(cd "$data" && exec setsid bash "$root/scripts/run" >"$log" 2>&1) &
pid=$!
# Whatever happens below, the broker started here does not outlive the test.
trap 'kill -INT -- -$pid 2>/dev/null || true; rm -rf "$log" "$data"' EXIT
for _ in $(seq 1 600); do port_busy 1883 && break; sleep 0.1; done
port_busy 1883 || { echo "cove did not listen on 1883"; cat "$log"; kill -INT -- -$pid || true; exit 1; }
/usr/bin/python3 - <<'PY'
import threading, paho.mqtt.client as mqtt
got = threading.Event()
def on_connect(c, u, f, rc, p=None):
    assert rc == 0
    c.subscribe("readme/t", 1)
def on_subscribe(c, u, mid, granted, p=None):
    c.publish("readme/t", "hi", 1)
def on_message(c, u, m):
    assert m.payload == b"hi"
    got.set()
c = mqtt.Client(client_id="readme")
c.on_connect, c.on_subscribe, c.on_message = on_connect, on_subscribe, on_message
c.connect("127.0.0.1", 1883)
c.loop_start()
ok = got.wait(10)
c.disconnect(); c.loop_stop()
assert ok, "no message round trip through the broker on 1883"
print("paho connected on 1883 and round-tripped a message")
PY
kill -INT -- -$pid
wait $pid; status=$?
grep -q "listening on mqtt://127.0.0.1:1883, ws://127.0.0.1:9001" "$log" || { echo "no listening line"; cat "$log"; exit 1; }
grep -q "cove stopped" "$log" || { echo "no clean stop"; cat "$log"; exit 1; }
[ $status -eq 0 ] || { echo "exit status $status"; exit 1; }
echo "readme run command: 1 passed, 0 failed"
