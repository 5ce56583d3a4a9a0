#!/usr/bin/env bash
# scripts/run refuses a port that another process holds and names that
# process, instead of a bare bind failure.
set -euo pipefail
if [ -n "${COVE_SANITIZE:-}" ]; then echo "runs in the normal build only"; exit 77; fi
command -v ss >/dev/null 2>&1 || { echo "ss (iproute2) is not installed; skipping"; exit 77; }
root=${COVE_SOURCE_DIR:?}
out=$(mktemp)
holder_log=$(mktemp)
# A listener of our own on a free port, held by a process with a known pid.
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True); time.sleep(120)' >"$holder_log" &
holder=$!
trap 'kill $holder 2>/dev/null || true; rm -f "$out" "$holder_log"' EXIT
for _ in $(seq 1 100); do [ -s "$holder_log" ] && break; sleep 0.05; done
port=$(head -1 "$holder_log")
status=0
(cd "$(mktemp -d)" && bash "$root/scripts/run" --port "$port" --ws-port 0) >"$out" 2>&1 || status=$?
[ $status -eq 1 ] || { echo "exit status $status"; cat "$out"; exit 1; }
grep -q "TCP port $port is taken by python3 (pid $holder)" "$out" || { echo "no holder named:"; cat "$out"; exit 1; }
echo "run port taken: 1 passed, 0 failed"
