#!/usr/bin/env bash
# Debian's mosquitto_pub, mosquitto_sub and mosquitto_rr against `cove` in
# full MQTT mode: MQTT 5 message properties (user properties with a repeated
# name, content type, response topic, correlation data, message expiry) and
# a subscription identifier reach an MQTT 5 subscriber, an MQTT 3.1.1 one
# gets the payload alone, and a request/response round trip completes.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
bin=${COVE_BIN:?}
work=$(mktemp -d)
cove_pid=""
bg_pids=()
cleanup() {
  for p in "${bg_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$cove_pid" ] && kill -TERM "$cove_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; for f in "$work"/*.out; do echo "-- $f:"; cat "$f"; done; exit 1; }

port=$(free_port)
"$bin" --port "$port" --ws-port 0 >"$work/cove.log" 2>&1 &
cove_pid=$!
wait_for 10 port_open "$port" || fail "cove did not listen on $port"

mosquitto_sub -h 127.0.0.1 -p "$port" -V 5 -t 'pr/#' -D subscribe subscription-identifier 7 \
  -F '%t|%P|ct=%C rt=%R cd=%D e=%E s=%S|%p' >"$work/sub5.out" 2>&1 &
bg_pids+=($!)
mosquitto_sub -h 127.0.0.1 -p "$port" -V 311 -t 'pr/#' -F '%t|%p' >"$work/sub4.out" 2>&1 &
bg_pids+=($!)
probed() { mosquitto_pub -h 127.0.0.1 -p "$port" -t pr/probe -m p; grep -q probe "$work/sub5.out" && grep -q probe "$work/sub4.out"; }
wait_for 10 probed || fail "subscribers not ready"

mosquitto_pub -h 127.0.0.1 -p "$port" -V 5 -t pr/m -m hello \
  -D publish user-property k v -D publish user-property k v2 \
  -D publish content-type text/plain -D publish response-topic resp/t \
  -D publish correlation-data abc -D publish message-expiry-interval 60 || fail "publish failed"
wait_for 10 grep -q 'pr/m' "$work/sub5.out" || fail "MQTT 5 subscriber got nothing"
wait_for 10 grep -q 'pr/m' "$work/sub4.out" || fail "MQTT 3.1.1 subscriber got nothing"
line=$(grep '^pr/m' "$work/sub5.out")
case "$line" in
  'pr/m|k:v k:v2|ct=text/plain rt=resp/t cd=abc e=60 s=7|hello' | \
  'pr/m|k:v k:v2|ct=text/plain rt=resp/t cd=abc e=59 s=7|hello') ;;
  *) fail "MQTT 5 subscriber saw: $line" ;;
esac
[ "$(grep '^pr/m' "$work/sub4.out")" = 'pr/m|hello' ] || fail "MQTT 3.1.1 subscriber saw more"

# Request/response: a responder answers on the request's response topic.
mosquitto_sub -h 127.0.0.1 -p "$port" -V 5 -t req/svc -t req/probe -F '%t %R' >"$work/resp.out" 2>&1 &
bg_pids+=($!)
resp_probed() { mosquitto_pub -h 127.0.0.1 -p "$port" -t req/probe -m p; grep -q req/probe "$work/resp.out"; }
wait_for 10 resp_probed || fail "responder not ready"
mosquitto_rr -h 127.0.0.1 -p "$port" -V 5 -t req/svc -e rr/answer -m question -W 20 \
  >"$work/rr.out" 2>&1 &
rr=$!
bg_pids+=($rr)
wait_for 20 grep -q '^req/svc rr/answer$' "$work/resp.out" \
  || fail "responder saw no request with its response topic"
mosquitto_pub -h 127.0.0.1 -p "$port" -V 5 -t rr/answer -m answer || fail "answer failed"
wait "$rr" || fail "mosquitto_rr failed"
[ "$(cat "$work/rr.out")" = answer ] || fail "mosquitto_rr got: $(cat "$work/rr.out")"
echo "ok: properties, identifiers and request/response through mosquitto clients"
