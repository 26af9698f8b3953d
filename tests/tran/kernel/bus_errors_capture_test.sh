#!/usr/bin/env bash
# A CAN adapter (the emulated serial adapter under the kernel's slcan driver) going
# error-passive and bus-off, then down and up, while three companions capture it in pcapng,
# ASC and candump (with log-errors = yes): tshark decodes the error frames and says each state
# as its frame's comment, the link's changes as events of their own; the ASC file holds them as
# ErrorFrame and Status lines; the candump log holds the error frames exactly as candump -e
# writes them; our reader reads the pcapng and ASC files into the same ASC and candump lines.
source "$(dirname "$0")/kernel_test_lib.sh"

start_adapter 500000
buses=(cap_pcapng cap_asc cap_candump)
mkdir -p "$work/cfg/zelk"
cat >"$work/cfg/zelk/zelk_tran.conf" <<CONF
[cap_pcapng]
log = $work/bus.pcapng
[cap_asc]
log = $work/bus.asc
[cap_candump]
log = $work/bus.log
log-errors = yes
CONF
tran_pids=()
for bus in "${buses[@]}"; do
  XDG_CONFIG_HOME=$work/cfg "$bin/zelk_tran" --foreground --idle-exit 0 --bus "$bus" \
    --source "socketcan:$adapter_if" 2>"$work/$bus.err" &
  tran_pids+=($!)
  pids+=($!)
  wait_for "the companion of $bus to serve" grep -q "^zelk_tran: serving " "$work/$bus.err"
done
start_error_candump "$work/errors.log" "$adapter_if"
said_by_all() {
  local bus
  for bus in "${buses[@]}"; do grep -q -F -- "$1" "$work/$bus.err" || return 1; done
}

adapter send 123#01
adapter state passive
wait_for "error-passive" said_by_all "$adapter_if is error-passive"
adapter send 124#02
adapter state busoff
wait_for "bus-off" said_by_all "$adapter_if is bus-off"
wait_for "candump's error frames" lines_at_least "$work/errors.log" 2
ip link set "$adapter_if" down # candump ends here
wait_for "the link down" said_by_all "$adapter_if is down"
ip link set "$adapter_if" up
wait_for "error-active" said_by_all "$adapter_if is error-active again"
for pid in "${tran_pids[@]}"; do
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  ((status == 0)) || fail "a companion exited with status $status"
done

# tshark: the frames inbound, the error frames as such with the state as their comment.
passive="$adapter_if is error-passive (tx errors 128, rx errors 0)"
busoff="$adapter_if is bus-off; frames for CAN are dropped until it recovers"
down="$adapter_if is down; waiting for it to come up"
cat >"$work/expected_tshark" <<TEXT
$adapter_if|0x00000001|0|||291|01||
$adapter_if|0x00000001|1|1|0|||$passive|
$adapter_if|0x00000001|0|||292|02||
$adapter_if|0x00000001|1|0|1|||$busoff|
||||||||$down
||||||||$adapter_if is up again
||||||||$adapter_if is error-active again
TEXT
tshark -r "$work/bus.pcapng" -T fields -E separator='|' -e frame.interface_name \
  -e frame.packet_flags_direction -e can.flags.err -e can.err.ctrl -e can.err.busoff -e can.id \
  -e data -e frame.comment -e systemd_journal.message >"$work/tshark" 2>"$work/tshark.err" ||
  fail "tshark exited with status $?: $(cat "$work/tshark.err")"
expect_same "tshark's packets" "$work/expected_tshark" "$work/tshark"

# The ASC file's lines of the trigger block, without their times.
asc_body() {
  sed -n '/Start of measurement/,/End TriggerBlock/p' "$1" | sed -E 's/^ *[0-9]+\.[0-9]{6} //'
}
cat >"$work/expected_asc" <<TEXT
Start of measurement
// channel 1: $adapter_if
1  123             Rx   d 1 01
1  ErrorFrame SocketCAN = 20000204#0020000000008000
CAN 1 Status:chip status error passive - $passive
1  124             Rx   d 1 02
1  ErrorFrame SocketCAN = 20000040#0000000000000000
CAN 1 Status:chip status bus off - $busoff
CAN 1 Status:$down
CAN 1 Status:$adapter_if is up again
CAN 1 Status:chip status error active - $adapter_if is error-active again
End TriggerBlock
TEXT
asc_body "$work/bus.asc" >"$work/asc"
expect_same "the ASC file's lines" "$work/expected_asc" "$work/asc"

# The candump log: candump -e's own lines for the error frames, times and all.
grep -F ' 2000' "$work/bus.log" >"$work/logged_errors" || true
expect_same "the candump log's error frames (- candump -e)" "$work/errors.log" "$work/logged_errors"
printf "$adapter_if %s\n" 123#01 20000204#0020000000008000 124#02 20000040#0000000000000000 \
  >"$work/expected_log"
sed -E 's/^\([0-9.]+\) //' "$work/bus.log" >"$work/log"
expect_same "the candump log's lines" "$work/expected_log" "$work/log"

# Our reader: the pcapng file into ASC gives the same lines, the ASC file into candump the
# candump log (the kernel stamps each frame once, for every socket).
"$bin/zelk_tran" --convert "$work/bus.pcapng" "$work/from_pcapng.asc" 2>"$work/convert.err" ||
  fail "--convert of the pcapng file exited with status $?: $(cat "$work/convert.err")"
asc_body "$work/from_pcapng.asc" >"$work/from_pcapng"
expect_same "the ASC lines of the pcapng file" "$work/expected_asc" "$work/from_pcapng"
"$bin/zelk_tran" --convert "$work/bus.asc" "$work/from_asc.log" 2>"$work/convert.err" ||
  fail "--convert of the ASC file exited with status $?: $(cat "$work/convert.err")"
expect_same "the candump lines of the ASC file" "$work/bus.log" "$work/from_asc.log"
finish "bus errors captured"
