#!/usr/bin/env bash
# Debian's mosquitto_pub and mosquitto_sub against `cove` in full MQTT mode
# (its default): QoS 2 with MQTT 3.1.1 and 5, MQTT 3.1 (-V mqttv31), and an
# MQTT 5 session (-V 5 -c -x 300) that gets a message sent while it was away.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
bin=${COVE_BIN:?}
work=$(mktemp -d)
cove_pid=""
sub_pid=""
cleanup() {
  [ -n "$sub_pid" ] && kill "$sub_pid" 2>/dev/null || true
  [ -n "$cove_pid" ] && kill -TERM "$cove_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; [ -f "$work/sub.out" ] && { echo "-- subscriber saw:"; cat "$work/sub.out"; }; exit 1; }
messages() { [ "$(grep -vc probe "$work/sub.out")" -ge "$1" ]; }

port=$(free_port)
"$bin" --port "$port" --ws-port 0 --data "$work/data" >"$work/cove.out" 2>&1 &
cove_pid=$!
wait_for 10 port_open "$port" || fail "cove did not listen on $port"
pub() { mosquitto_pub -h 127.0.0.1 -p "$port" "$@"; }

passed=0
for v in 311 5 mqttv31; do
  : >"$work/sub.out"
  # -F: topic, QoS and payload of each message.
  mosquitto_sub -h 127.0.0.1 -p "$port" -V "$v" -i "sub-$v" -q 2 -t "full/$v/#" -F '%t %q %p' \
    >"$work/sub.out" 2>"$work/sub.err" &
  sub_pid=$!
  # The subscription is in place once a probe gets through.
  wait_for 10 bash -c "mosquitto_pub -h 127.0.0.1 -p $port -t full/$v/probe -m p -q 0; grep -q probe '$work/sub.out'" \
    || fail "$v: subscriber not ready"
  for i in 1 2 3; do
    pub -V "$v" -q 2 -t "full/$v/m" -m "m$i" || fail "$v: QoS 2 publish $i failed"
  done
  wait_for 10 messages 3 || fail "$v: messages missing"
  sleep 0.2  # a duplicate would arrive right behind
  want=$(printf 'full/%s/m 2 m1\nfull/%s/m 2 m2\nfull/%s/m 2 m3' "$v" "$v" "$v")
  [ "$(grep -v probe "$work/sub.out")" = "$want" ] || fail "$v: not exactly once at QoS 2"
  kill "$sub_pid"; wait "$sub_pid" 2>/dev/null || true; sub_pid=""
  passed=$((passed + 1))
done

# MQTT 5 session: subscribe with Clean Start 0 and Session Expiry 300, leave,
# a message is published, the client comes back and receives it.
mosquitto_sub -h 127.0.0.1 -p "$port" -V 5 -c -x 300 -i away -q 2 -t 'away/#' -E \
  || fail "session subscribe failed"
pub -V 5 -q 2 -t away/x -m "while away" || fail "publish while away failed"
out=$(timeout 10 mosquitto_sub -h 127.0.0.1 -p "$port" -V 5 -c -x 300 -i away -q 2 -t 'away/#' -C 1 -F '%t %q %p') \
  || fail "the session gave nothing back"
[ "$out" = "away/x 2 while away" ] || fail "session: got '$out'"
passed=$((passed + 1))

kill -TERM "$cove_pid"; wait "$cove_pid" || fail "cove exit status"; cove_pid=""
echo "mosquitto clients in full mode: $passed passed, 0 failed"
