#!/usr/bin/env bash
# Profiles the `cove` host program under one load scenario of cove-loadgen: syscalls per
# delivered message (perf stat on syscall tracepoints) and where the CPU goes (perf record).
# Usage: bench/profile.sh SCENARIO [--duration S] [--callers SYMBOL] [-- LOADGEN-OPTIONS]
# It builds build-prof/ (Release with frame pointers and symbols); it changes no source file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scenario=${1:?usage: bench/profile.sh SCENARIO [--duration S] [--callers SYMBOL]}
shift
duration=3
callers=""
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --callers) callers=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "profile: unknown option $1" >&2; exit 2 ;;
  esac
done
command -v perf >/dev/null || { echo "profile: perf is not installed" >&2; exit 1; }

bdir=${COVE_PROFILE_BUILD_DIR:-build-prof}
cmake -S . -B "$bdir" -DCMAKE_BUILD_TYPE=Release -DCOVE_TESTS=OFF -DCOVE_BENCH=ON \
  -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer" >/dev/null
cmake --build "$bdir" -j 8 --target cove_host cove_loadgen >/dev/null
lg="$bdir/bench/cove-loadgen"
work="$bdir/profile-run"
mkdir -p "$work"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

port=$("$lg" free-port)
"$bdir/cove" --port "$port" --ws-port 0 >"$work/cove.log" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
"$lg" probe --port "$port" --pid "$pid" --timeout 5

# The load runs for two windows: syscalls are counted in the first, samples taken in the second.
"$lg" "$scenario" --port "$port" --pid "$pid" --warmup 0.5 --duration "$(echo "2 * $duration + 0.4" | bc)" "$@" \
  >"$work/loadgen.txt" 2>&1 &
lgpid=$!
sleep 0.7
events=raw_syscalls:sys_enter
for s in read recvfrom write sendto sendmsg writev epoll_wait epoll_pwait epoll_ctl futex \
         select pselect6 accept accept4 mmap munmap brk; do
  [ -d /sys/kernel/tracing/events/syscalls/sys_enter_$s ] ||
    [ -d /sys/kernel/debug/tracing/events/syscalls/sys_enter_$s ] || continue
  events+=",syscalls:sys_enter_$s"
done
perf stat -x, -e "$events" -p "$pid" -- sleep "$duration" 2>"$work/stat.csv" >/dev/null || true
perf record -q -F 4999 -e cpu-clock -g -p "$pid" -o "$work/perf.data" -- sleep "$duration" \
  >/dev/null 2>&1 || true
wait "$lgpid" || true

echo "== $scenario: loadgen"
cat "$work/loadgen.txt"
# Deliveries per second: from the INFO line where there is one (big reports MB/s as its result).
rate=$(sed -n 's/^INFO .*delivered\/s=\([0-9.e+]*\).*/\1/p' "$work/loadgen.txt" | head -1)
[ -n "$rate" ] || rate=$(awk '/^RESULT/ {print $3; exit}' "$work/loadgen.txt")
echo
echo "== syscalls of the cove process in $duration s (per delivered message at $rate/s)"
awk -F, -v rate="${rate:-0}" -v d="$duration" '
  $1 ~ /^[0-9]+$/ { n = $1; ev = $3; sub(/^.*sys_enter_?/, "", ev); if (ev == "") ev = "all";
                    per = rate > 0 ? n / (rate * d) : 0;
                    if (n > 0) printf "  %-12s %12d  %10.4f per message\n", ev, n, per }' "$work/stat.csv"
echo
echo "== hottest functions (self time, cpu-clock samples)"
perf report -i "$work/perf.data" --no-children --sort dso,symbol --stdio -g none \
  --percent-limit 0.7 2>/dev/null | grep -v '^#' | grep -v '^$' | sed 's/[ -]*$//' | head -40
if [ -n "$callers" ]; then
  echo
  echo "== callers of $callers"
  perf report -i "$work/perf.data" --no-children --stdio -G --symbol-filter="$callers" \
    2>/dev/null | grep -v '^#' | grep -v '^$' | head -60
fi
