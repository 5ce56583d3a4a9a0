#!/usr/bin/env bash
# Debian's mosquitto_pub and mosquitto_sub against `cove`, MQTT 3.1.1 and 5:
# '+' and '#' subscriptions, retained messages for a late subscriber, QoS 1.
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

port=$(free_port)
"$bin" --port "$port" --ws-port 0 --data "$work/data" >"$work/cove.out" 2>&1 &
cove_pid=$!
wait_for 10 port_open "$port" || fail "cove did not listen on $port"

pub() { mosquitto_pub -h 127.0.0.1 -p "$port" "$@"; }
has_line() { grep -qxF -- "$1" "$work/sub.out"; }

passed=0
for v in 311 5; do
  # A subscriber with both wildcards, printing topic, QoS, retain flag and payload.
  : >"$work/sub.out"
  mosquitto_sub -h 127.0.0.1 -p "$port" -V "$v" -i "sub$v" -q 1 \
    -t "w$v/+/x" -t "h$v/#" -F '%t %q %r %p' >"$work/sub.out" 2>"$work/sub.err" &
  sub_pid=$!
  # The subscription is in place once a probe comes back.
  probe() { pub -V "$v" -t "h$v/probe" -m p; has_line "h$v/probe 0 0 p"; }
  wait_for 10 probe || fail "v$v: subscriber never saw the probe"

  pub -V "$v" -t "w$v/a/x" -m plus
  pub -V "$v" -t "w$v/a/b/x" -m too-deep
  pub -V "$v" -t "w$v//x" -m empty-level
  pub -V "$v" -t "h$v" -m parent
  pub -V "$v" -t "h$v/1/2" -m deep -q 1   # mosquitto_pub exits 0 only after the PUBACK
  pub -V "$v" -t "other$v" -m none
  pub -V "$v" -t "h$v/end" -m end
  wait_for 10 has_line "h$v/end 0 0 end" || fail "v$v: last message not seen"
  has_line "w$v/a/x 0 0 plus" || fail "v$v: '+' did not match one level"
  has_line "w$v//x 0 0 empty-level" || fail "v$v: '+' did not match an empty level"
  has_line "h$v 0 0 parent" || fail "v$v: '#' did not match its parent level"
  has_line "h$v/1/2 1 0 deep" || fail "v$v: QoS 1 message not delivered at QoS 1"
  ! grep -q "too-deep\|none" "$work/sub.out" || fail "v$v: a non-matching topic was delivered"
  kill "$sub_pid"; wait "$sub_pid" 2>/dev/null || true; sub_pid=""

  # Retained: a late subscriber gets the last retained message of each topic,
  # flagged retained; an empty retained message deletes the topic's entry.
  pub -V "$v" -r -q 1 -t "r$v/a" -m first
  pub -V "$v" -r -q 1 -t "r$v/a" -m second
  pub -V "$v" -r -t "r$v/b" -m bee
  pub -V "$v" -r -t "r$v/gone" -m x
  pub -V "$v" -r -t "r$v/gone" -n
  mosquitto_sub -h 127.0.0.1 -p "$port" -V "$v" -q 1 -t "r$v/#" -F '%t %q %r %p' -C 2 -W 10 \
    >"$work/late.out" || fail "v$v: late subscriber did not get two retained messages"
  sort "$work/late.out" >"$work/late.sorted"
  printf '%s\n' "r$v/a 1 1 second" "r$v/b 0 1 bee" | cmp -s - "$work/late.sorted" ||
    { cat "$work/late.out"; fail "v$v: wrong retained messages"; }
  # Nothing was left for the deleted topic.
  if mosquitto_sub -h 127.0.0.1 -p "$port" -V "$v" -t "r$v/gone" -C 1 -W 1 >"$work/gone.out" 2>/dev/null; then
    cat "$work/gone.out"; fail "v$v: a deleted retained message was delivered"
  fi
  passed=$((passed + 1))
done

kill -TERM "$cove_pid"
status=0
wait "$cove_pid" || status=$?
cove_pid=""
[ "$status" -eq 0 ] || { cat "$work/cove.out"; fail "cove exited with status $status"; }
echo "mosquitto clients: $passed passed, 0 failed"
