#!/usr/bin/env bash
# scripts/install-deps --runtime (what scripts/run uses) asks for what
# building and running need and none of the test toolchain: with dpkg-query
# reporting every package missing and apt-get and dpkg replaced by recorders,
# the packages it installs are the runtime set.
set -euo pipefail
if [ -n "${COVE_SANITIZE:-}" ]; then echo "runs in the normal build only"; exit 77; fi
root=${COVE_SOURCE_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
for tool in apt-get dpkg sudo npm; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
done
chmod +x "$work/bin"/*
fail() { echo "FAIL: $*"; cat "$work/calls" 2>/dev/null || true; exit 1; }
PATH="$work/bin:$PATH" bash "$root/scripts/install-deps" --runtime >"$work/out" 2>&1 ||
  { cat "$work/out"; fail "install-deps --runtime failed"; }
installed=$(grep -E '^apt-get .*install' "$work/calls" | head -1) || fail "nothing installed"
for p in build-essential cmake zlib1g-dev libssl-dev; do
  grep -qw -- "$p" <<<"$installed" || fail "--runtime does not install $p"
done
for p in chromium clang libgtest-dev nodejs npm mosquitto mosquitto-clients python3-pytest; do
  grep -qw -- "$p" <<<"$installed" && fail "--runtime installs the test package $p"
done
grep -q 'runtime' "$root/scripts/run" || fail "scripts/run does not ask for --runtime"
# The full set still has the test toolchain.
rm -f "$work/calls"
PATH="$work/bin:$PATH" bash "$root/scripts/install-deps" >"$work/out" 2>&1 || true
grep -E '^apt-get .*install' "$work/calls" | head -1 | grep -qw chromium ||
  fail "the full set lacks chromium"
if bash "$root/scripts/install-deps" --bogus >/dev/null 2>&1; then fail "--bogus accepted"; fi
echo "install-deps --runtime: 1 passed, 0 failed"
