#!/bin/sh
# pelmo_hub from the outside: bad options and bad bus names, serving, a second hub on the same
# bus (given by its name), SIGTERM.
set -u
hub="$1"
dir=$(mktemp -d /tmp/pelmo-cli-XXXXXX)
# Bus names stand for buses in $XDG_RUNTIME_DIR/pelmo.
export XDG_RUNTIME_DIR="$dir"
unset PELMO_BUS
bus="$dir/pelmo/bus"
hub_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$hub" --frobnicate >/dev/null 2>"$dir/err"; status=$?
[ "$status" -eq 2 ] || fail "unknown option exit $status"
grep -q -- "--frobnicate" "$dir/err" || fail "unknown option not named"
"$hub" --bus >/dev/null 2>"$dir/err"; status=$?
[ "$status" -eq 2 ] || fail "missing path exit $status"
grep -q -- "--bus" "$dir/err" || fail "missing path not named"

# A bad bus name is refused with its reason, before anything is created or reached.
"$hub" --bus .. >/dev/null 2>"$dir/err"; status=$?
[ "$status" -eq 2 ] || fail "--bus .. exit $status"
grep -qF -- "pelmo_hub: --bus: bad bus name '..' ('.' and '..' name no bus)" "$dir/err" ||
  fail "--bus .. said: $(cat "$dir/err")"
PELMO_BUS=. "$hub" >/dev/null 2>"$dir/err"; status=$?
[ "$status" -eq 2 ] || fail "PELMO_BUS=. exit $status"
grep -qF -- "pelmo_hub: PELMO_BUS: bad bus name '.' ('.' and '..' name no bus)" "$dir/err" ||
  fail "PELMO_BUS=. said: $(cat "$dir/err")"
[ -e "$dir/pelmo" ] && fail "a bad bus name created $dir/pelmo"

"$hub" --bus "$bus" >"$dir/first" 2>&1 &
hub_pid=$!
i=0
until [ -S "$bus" ]; do
  i=$((i + 1))
  [ "$i" -gt 1000 ] && fail "hub never created $bus"
  sleep 0.01
done

"$hub" --bus bus >"$dir/second" 2>&1; status=$?
[ "$status" -eq 0 ] || fail "second hub exit $status"
grep -qxF "pelmo_hub: a hub already serves $bus" "$dir/second" ||
  fail "second hub said: $(cat "$dir/second")"
PELMO_BUS=bus "$hub" >"$dir/third" 2>&1; status=$?
[ "$status" -eq 0 ] || fail "third hub exit $status"
grep -qxF "pelmo_hub: a hub already serves $bus" "$dir/third" ||
  fail "third hub said: $(cat "$dir/third")"
[ -S "$bus" ] || fail "second hub removed the live socket"

kill -TERM "$hub_pid"
wait "$hub_pid"; status=$?
hub_pid=""
[ "$status" -eq 0 ] || fail "SIGTERM exit $status"
[ -e "$bus" ] && fail "socket left behind after a clean stop"
echo "pelmo_hub command line: ok"
