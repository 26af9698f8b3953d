#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need; skips what is present.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang pkg-config
  libclang-rt-14-dev  # clang's sanitizer and libFuzzer runtimes, for the fuzz preset
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libqt6svg6 libgl-dev
  python3-can xvfb xauth x11-apps xdotool imagemagick fonts-dejavu-core
  tshark locales  # the capture tests: Wireshark's reader and mergecap; asc2log's en_US dates
  # the kernel tests: a Linux kernel with SocketCAN as a process (scripts/uml_run.sh)
  user-mode-linux kmod iproute2 can-utils python3
  systemd  # systemd-networkd applies the network file zelk_tran --list prints (kernel test)
  libsystemd-dev dbus-daemon  # sd-bus for desktop notifications; a private session bus in tests
  dpkg-dev lintian file qt6-qpa-plugins  # the Debian package: its build, checks, a dependency
  appstream  # appstreamcli validates the package's metainfo
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# can-utils' asc2log reads an ASC file's English date (with am/pm) only under the en_US locale.
if ! locale -a 2>/dev/null | grep -qx en_US; then
  echo "making the en_US locale"
  "${sudo_cmd[@]}" localedef -i en_US -f ISO-8859-1 en_US
fi
