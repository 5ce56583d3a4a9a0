#!/usr/bin/env bash
# scripts/install-deps never stops, disables or kills a service of the
# machine: with service tools replaced by recorders and a process that looks
# like a packaged broker running, nothing is recorded and the process lives.
set -euo pipefail
if [ -n "${COVE_SANITIZE:-}" ]; then echo "runs in the normal build only"; exit 77; fi
root=${COVE_SOURCE_DIR:?}
work=$(mktemp -d)
bash -c 'exec -a "mosquitto -c /etc/mosquitto/mosquitto.conf" sleep 300' &
lookalike=$!
trap 'kill $lookalike 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in systemctl service pkill killall kill; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
# Without MQTT.js in tests/js, install-deps runs `npm ci`, which empties that
# directory first: never under the JavaScript tests running beside this one.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/npm"
chmod +x "$work/bin/npm"
PATH="$work/bin:$PATH" bash "$root/scripts/install-deps" >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
if [ -s "$work/calls" ]; then echo "install-deps called:"; cat "$work/calls"; exit 1; fi
kill -0 $lookalike 2>/dev/null || { echo "install-deps ended a running broker process"; exit 1; }
echo "install-deps leaves services alone: 1 passed, 0 failed"
