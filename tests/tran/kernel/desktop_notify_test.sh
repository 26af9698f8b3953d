#!/usr/bin/env bash
# Desktop notifications on a private session bus (a dbus-daemon of the test's own, with the
# tests' notification service, notification_recorder): bus-off and the recovery of vcan0 (error
# frames written by cansend, as a driver would send them) are one notification each; an
# error-warning is none; with `notify = no` there are none.
source "$(dirname "$0")/kernel_test_lib.sh"

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$work/session</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork 2>"$work/dbus.err" &
pids+=($!)
wait_for "the session bus" test -S "$work/session"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/session XDG_CONFIG_HOME=$work/cfg
"$bin/notification_recorder" >"$work/notes" 2>"$work/recorder.err" &
pids+=($!)
wait_for "the notification service" has_line "$work/notes" ready
notes() { grep -c -v -x ready "$work/notes" || true; }
notes_at_least() { (($(notes) >= $1)); }

# bus_off_and_back: vcan0 warns, goes bus-off and recovers, each said by the companion.
bus_off_and_back() {
  cansend vcan0 20000204#0008000000006000 # tx warning
  cansend vcan0 20000040#0000000000000000 # bus-off
  wait_for "the bus-off report" grep -q "is bus-off" "$work/tran.err"
  cansend vcan0 20000100#0000000000000000 # restarted
  wait_for "the recovery report" grep -q "error-active again" "$work/tran.err"
}

start_companion
bus_off_and_back
wait_for "two notifications" notes_at_least 2
stop_companion

mkdir -p "$work/cfg/zelk"
echo "notify = no" >"$work/cfg/zelk/zelk_tran.conf"
start_companion
bus_off_and_back
stop_companion

# Notifications reach the service in order: one more from a companion that notifies comes
# next, so none was sent while notify was off.
rm "$work/cfg/zelk/zelk_tran.conf"
start_companion
cansend vcan0 20000040#0000000000000000
wait_for "the third notification" notes_at_least 3
stop_companion

printf '%s\n' ready "critical|vcan0 is bus-off|frames for CAN are dropped until it recovers" \
  "normal|vcan0 is error-active again|" \
  "critical|vcan0 is bus-off|frames for CAN are dropped until it recovers" >"$work/expected"
expect_same "the notifications" "$work/expected" "$work/notes"
finish "desktop notify"
