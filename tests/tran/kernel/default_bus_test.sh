#!/usr/bin/env bash
# The default bus with no settings finds the adapter: with none (vcan0 is virtual) it serves
# the virtual bus and says so, takes up the emulated adapter can0 once it appears, serves it at
# once when it is the only one, says the command that mends its bus-off (and --status shows
# it), and serves the virtual bus, with the reason, when there are two adapters.
source "$(dirname "$0")/kernel_test_lib.sh"

export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/cfg
unset PELMO_BUS
start_default() {
  "$bin/zelk_tran" --foreground --idle-exit 0 2>"$work/tran.err" &
  tran_pid=$!
  pids+=("$tran_pid")
  wait_for "the companion to serve the bus" grep -q "^zelk_tran: serving " "$work/tran.err"
}
said() { grep -q -x -F -- "zelk_tran: $1" "$work/tran.err"; }

start_default
wait_for "the reason for the virtual bus" said "no CAN interface; serving the virtual bus"
start_adapter
wait_for "the adapter taken up" said "serving can0, the only CAN interface (it has appeared)"
wait_for "the status to show can0" status_says "source:      socketcan:can0, up, error-active, 500000 bit/s"
"$bin/zelk_tran" --list | grep -x -F "  bus:         bus" >/dev/null || fail "--list names no bus for can0"
stop_companion

start_default
wait_for "the only adapter taken at start" said "serving can0, the only CAN interface"
grep -q -F "(source socketcan:can0)" "$work/tran.err" || fail "the default bus does not serve can0"
adapter state busoff
fix="sudo ip link set can0 down && sudo ip link set can0 up"
wait_for "the mending command" said "can0: bus-off; this driver does not restart by itself; fix: $fix"
wait_for "the status to show the fix" status_says "fix:         $fix"
((($(grep -c -F "fix: $fix" "$work/tran.err")) == 1)) || fail "the fix was said more than once"
stop_companion

# A second adapter: two, and the default bus cannot choose.
mkfifo "$work/second.ctl"
exec {second_ctl}<>"$work/second.ctl"
/usr/bin/python3 "$(dirname "$0")/slcan_adapter.py" --record "$work/second.record" \
  --control "$work/second.ctl" --log "$work/second.log" >"$work/second.name" 2>>"$work/second.log" &
pids+=($!)
wait_for "the second adapter's interface" lines_at_least "$work/second.name" 1
second=$(head -n 1 "$work/second.name")
start_default
wait_for "the reason for the virtual bus" said "two CAN interfaces (can0, $second): serving the virtual bus; name one in the settings, or open a monitor per bus with PELMO_BUS=$second"
grep -q -F "(source virtual)" "$work/tran.err" || fail "the default bus does not serve the virtual bus"
stop_companion
finish "default bus"
