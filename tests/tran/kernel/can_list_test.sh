#!/usr/bin/env bash
# The machine's CAN interfaces as --list shows them (zelk_tran --list), in a real kernel: vcan0
# up, vcan1 down, a vxcan pair, and the emulated serial adapter can0 up without a bitrate, then
# with one, then bus-off, then down. Each fix it prints is run as printed (without sudo: the
# guest runs as root) and mends what it says; the networkd file it prints is applied by
# systemd-networkd itself; the JSON reads with Python's json.
source "$(dirname "$0")/kernel_test_lib.sh"

ip link add dev vcan1 type vcan
insmod "$(find "/usr/lib/uml/modules/$(uname -r)" -name vxcan.ko -print -quit)"
ip link add vxcan0 type vxcan peer name vxcan1
start_adapter none

list() { "$bin/zelk_tran" --list "$@"; }
# block NAME: NAME's lines of the listing.
block() { list | awk -v name="$1" '/^[^ ]/ { show = ($0 == name) } show'; }
# run_fix NAME: runs the fix --list gives for NAME, as a root shell would.
run_fix() {
  local fix
  fix=$(block "$1" | sed -n 's/^  fix: *//p')
  [ -n "$fix" ] || { fail "no fix for $1"; return; }
  bash -c "${fix//sudo /}" >>"$work/fix.out" 2>&1 || true
}
operstate_is() { [ "$(cat "/sys/class/net/$1/operstate")" = "$2" ]; }
block_is() { [ "$(block "$1")" = "$2" ]; }
wait_for "can0 to have its carrier" operstate_is can0 up

list >"$work/list.txt"
cat >"$work/expected" <<'TEXT'
vcan0
  driver:      vcan (virtual)
  link:        up
  txqueuelen:  1000
  bus:         not served
vcan1
  driver:      vcan (virtual)
  link:        down
  txqueuelen:  1000
  bus:         not served
  problem:     down
  fix:         sudo ip link set vcan1 up
vxcan1
  driver:      vxcan (virtual)
  link:        down
  txqueuelen:  1000
  bus:         not served
  problem:     down
  fix:         sudo ip link set vxcan1 up
vxcan0
  driver:      vxcan (virtual)
  link:        down
  txqueuelen:  1000
  bus:         not served
  problem:     down
  fix:         sudo ip link set vxcan0 up
can0
  driver:      can (adapter)
  link:        up
  bitrate:     not set
  controller:  error-active, restart-ms 0
  txqueuelen:  10
  bus:         not served
  problem:     no bitrate set
  fix:         sudo ip link set can0 down && sudo ip link set can0 up type can bitrate 500000
               (the bus's own bitrate; usual ones: 125000, 250000, 500000, 1000000)
  at boot:     /etc/systemd/network/80-can0.network, for systemd-networkd:
                 [Match]
                 Name=can0
                 [CAN]
                 BitRate=500K
TEXT
expect_same "the listing" "$work/expected" "$work/list.txt"

# The fixes, as printed: vcan1 comes up, can0 gets its bitrate (the driver's set-up commands
# reach the adapter) and has no problem left.
run_fix vcan1
run_fix can0
wait_for "can0 to have its carrier again" operstate_is can0 up
printf '%s\n' vcan1 "  driver:      vcan (virtual)" "  link:        up" "  txqueuelen:  1000" \
  "  bus:         not served" >"$work/expected"
block vcan1 >"$work/actual"
expect_same "vcan1 after its fix" "$work/expected" "$work/actual"
up_at_500k='can0
  driver:      can (adapter)
  link:        up
  bitrate:     500000 bit/s
  controller:  error-active, restart-ms 0
  txqueuelen:  10
  bus:         not served'
printf '%s\n' "$up_at_500k" >"$work/expected"
block can0 >"$work/actual"
expect_same "can0 after its fix" "$work/expected" "$work/actual"
grep -q -x 'driver: S6 -> CR' "$adapter_log" || fail "the adapter was not set to 500 kbit/s"

# Bus-off: slcan cannot restart by itself, so the fix is down and up.
adapter state busoff
wait_for "can0 to lose its carrier" operstate_is can0 down
cat >"$work/expected" <<'TEXT'
can0
  driver:      can (adapter)
  link:        up, no carrier
  bitrate:     500000 bit/s
  controller:  bus-off, restart-ms 0
  txqueuelen:  10
  bus:         not served
  problem:     bus-off; this driver does not restart by itself
  fix:         sudo ip link set can0 down && sudo ip link set can0 up
  at boot:     /etc/systemd/network/80-can0.network, for systemd-networkd:
                 [Match]
                 Name=can0
                 [CAN]
                 BitRate=500K
TEXT
block can0 >"$work/actual"
expect_same "can0 in bus-off" "$work/expected" "$work/actual"
run_fix can0
wait_for "can0 to recover from bus-off" block_is can0 "$up_at_500k"

# Down, with the bitrate it had.
ip link set can0 down
printf '%s\n' can0 "  driver:      can (adapter)" "  link:        down" "  bitrate:     500000 bit/s" \
  "  controller:  stopped, restart-ms 0" "  txqueuelen:  10" "  bus:         not served" \
  "  problem:     down" "  fix:         sudo ip link set can0 up" \
  "  at boot:     /etc/systemd/network/80-can0.network, for systemd-networkd:" \
  "                 [Match]" "                 Name=can0" "                 [CAN]" \
  "                 BitRate=500K" >"$work/expected"
block can0 >"$work/actual"
expect_same "can0 down" "$work/expected" "$work/actual"

# The same facts as JSON, read by Python.
list --json | /usr/bin/python3 -c '
import json, sys
for link in json.load(sys.stdin):
    print(link["name"], link["kind"], link["physical"], link["up"], link["bitrate"],
          link["state"], link["restart_ms"], link["txqueuelen"], link["fixes"])' >"$work/actual"
cat >"$work/expected" <<'TEXT'
vcan0 vcan False True None None None 1000 []
vcan1 vcan False True None None None 1000 []
vxcan1 vxcan False False None None None 1000 ['sudo ip link set vxcan1 up']
vxcan0 vxcan False False None None None 1000 ['sudo ip link set vxcan0 up']
can0 can True False 500000 stopped 0 10 ['sudo ip link set can0 up']
TEXT
expect_same "the JSON" "$work/expected" "$work/actual"

# The networkd file as printed, applied by systemd-networkd (on a tmpfs of the guest's own
# over /run/systemd; /sys read-only in its mount namespace tells it no udev runs): can0, set
# to 125 kbit/s after the listing, comes up at the 500 kbit/s of the file.
block can0 | sed -n 's/^                 //p' >"$work/80-can0.network"
ip link set can0 type can bitrate 125000
mount -t tmpfs -o mode=0755 networkd /run/systemd
mkdir -p /run/systemd/network /run/systemd/netif
chown systemd-network: /run/systemd/netif
cp "$work/80-can0.network" /run/systemd/network/
SYSTEMD_LOG_TARGET=console unshare -m sh -c \
  'mount -o remount,bind,ro /sys && exec /lib/systemd/systemd-networkd' >"$work/networkd.log" 2>&1 &
pids+=($!)
can0_up_at() { ip -details link show can0 | grep -q -E "^[[:space:]]+bitrate $1( |$)" && operstate_is can0 up; }
wait_for "networkd to bring can0 up at 500 kbit/s" can0_up_at 500000
tail -n 2 "$adapter_log" | grep -q -x "driver: S6 -> CR" || fail "the adapter was not set to 500 kbit/s again"
grep -q -i 'fail' "$work/networkd.log" && fail "networkd: $(grep -i fail "$work/networkd.log")"
finish "can list"
