#!/usr/bin/env bash
# `mosquitto_sub -t '$SYS/#' -v` against `cove --sys-interval 1` shows the
# $SYS topics; a '#' subscriber sees none of them.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
bin=${COVE_BIN:?}
command -v mosquitto_sub >/dev/null 2>&1 || { echo "mosquitto_sub is not installed; skipping"; exit 77; }
work=$(mktemp -d)
cove_pid=""
cleanup() {
  [ -n "$cove_pid" ] && kill -TERM "$cove_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port=$(free_port)
# Two worker threads: each event loop adds its four values.
"$bin" --port "$port" --ws-port 0 --no-persist --sys-interval 1 --stats-interval 0 --threads 2 \
  >"$work/cove.log" 2>&1 &
cove_pid=$!
for _ in $(seq 1 200); do port_open "$port" && break; sleep 0.05; done
mosquitto_sub -p "$port" -t '#' -v -W 3 >"$work/all.txt" 2>/dev/null &
all_pid=$!
# The retained values arrive at once; -C ends after that many messages.
mosquitto_sub -p "$port" -t '$SYS/#' -v -C 38 -W 20 >"$work/sys.txt"
wait "$all_pid" || true
fail=0
for want in '^\$SYS/broker/version cove version 1\.5\.0$' '^\$SYS/broker/uptime [0-9]+ seconds$' \
            '^\$SYS/broker/clients/connected [0-9]+$' '^\$SYS/broker/messages/received 0$' \
            '^\$SYS/broker/retained messages/count [0-9]+$' '^\$SYS/broker/load/messages/received/1min [0-9.]+$' \
            '^\$SYS/broker/loops/1/connections [0-9]+$' '^\$SYS/broker/loops/0/utilisation [0-9.]+$'; do
  grep -Eq "$want" "$work/sys.txt" || { echo "missing: $want"; fail=1; }
done
if grep -q 'SYS' "$work/all.txt"; then echo "'#' matched a \$SYS topic:"; cat "$work/all.txt"; fail=1; fi
[ $fail -eq 0 ] || { cat "$work/sys.txt"; exit 1; }
echo "sys topics with mosquitto_sub: 1 passed, 0 failed"
