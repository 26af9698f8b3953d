#!/usr/bin/env bash
# Buses named after CAN interfaces, with no settings file at all: bus vcan0 serves vcan0 and
# bus vcan1 serves vcan1, each monitor seeing only its own interface's frames; --status --all
# shows both.
source "$(dirname "$0")/kernel_test_lib.sh"

ip link add dev vcan1 type vcan && ip link set up vcan1 || fail "cannot make vcan1"
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/cfg
unset PELMO_BUS
for bus in vcan0 vcan1; do
  "$bin/zelk_tran" --foreground --idle-exit 0 --bus "$bus" 2>"$work/$bus.err" &
  pids+=($!)
done
for bus in vcan0 vcan1; do
  wait_for "bus $bus to be served" grep -q -x -F \
    "zelk_tran: serving $XDG_RUNTIME_DIR/pelmo/$bus (source socketcan:$bus)" "$work/$bus.err"
done

# A monitor on each bus, receiving once a frame sent on its interface came back.
for bus in vcan0 vcan1; do
  PELMO_BUS=$bus "$bin/zelk_dump" >"$work/$bus.dump" &
  pids+=($!)
  tries=0
  until lines_at_least "$work/$bus.dump" 1; do
    tries=$((tries + 1))
    ((tries < 200)) || { echo "FAIL: zelk_dump on $bus received nothing" >&2; exit 1; }
    cansend "$bus" 000#
    sleep 0.1
  done
done
cansend vcan0 123#01
cansend vcan1 456#02
cansend vcan0 789#03
wait_for "vcan0's frames" dump_frames_at_least "$work/vcan0.dump" 2
wait_for "vcan1's frames" dump_frames_at_least "$work/vcan1.dump" 1
dump_frames "$work/vcan0.dump" | sed 's/^[0-9]*|//' >"$work/seen0"
dump_frames "$work/vcan1.dump" | sed 's/^[0-9]*|//' >"$work/seen1"
printf '%s\n' "     123 - 01" "     789 - 03" >"$work/expected0"
printf '%s\n' "     456 - 02" >"$work/expected1"
expect_same "bus vcan0's frames" "$work/expected0" "$work/seen0"
expect_same "bus vcan1's frames" "$work/expected1" "$work/seen1"

"$bin/zelk_tran" --status --all >"$work/status" || fail "--status --all exited with status $?"
grep -E '^(bus|source): ' "$work/status" >"$work/status_lines"
printf '%s\n' "bus:         $XDG_RUNTIME_DIR/pelmo/vcan0" "source:      socketcan:vcan0, up" \
  "bus:         $XDG_RUNTIME_DIR/pelmo/vcan1" "source:      socketcan:vcan1, up" \
  >"$work/expected_status"
expect_same "the status of both buses" "$work/expected_status" "$work/status_lines"
"$bin/zelk_tran" --stop --all || fail "--stop --all exited with status $?"
finish "named buses"
