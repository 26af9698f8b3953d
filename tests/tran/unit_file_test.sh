#!/usr/bin/env bash
# The systemd user unit template, checked by systemd-analyze verify: as it is installed but for
# its ExecStart, whose program (a name looked up in systemd's own search path) is the one built
# here. The package test verifies the unit as installed, with the program in /usr/bin.
#   unit_file_test.sh UNIT_FILE BIN_DIR
set -euo pipefail
unit=$1
bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -q -x -F 'ExecStart=zelk_tran --foreground --bus %I' "$unit" ||
  { echo "FAIL: ExecStart is not 'zelk_tran --foreground --bus %I'" >&2; exit 1; }
sed "s#^ExecStart=zelk_tran #ExecStart=$bin/zelk_tran #" "$unit" >"$work/zelk_tran@can1.service"
if ! systemd-analyze verify --man=no "$work/zelk_tran@can1.service" >"$work/out" 2>&1 ||
    [ -s "$work/out" ]; then
  echo "FAIL: systemd-analyze verify:" >&2
  cat "$work/out" >&2
  exit 1
fi
echo "unit file: ok"
