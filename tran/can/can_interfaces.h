// Every CAN interface of the machine, as `ip -details link show` lists them: one rtnetlink
// dump (RTM_GETLINK, NLM_F_DUMP) keeping the links of kind can (adapters, slcan included),
// vcan and vxcan, those that are down included, and each one's driver.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tran/can/can_errors.h"

namespace tran {

struct CanInterface {
  std::string name;
  int index = 0;
  std::string kind;  // "can", "vcan" or "vxcan": the link's IFLA_INFO_KIND
  // The device's driver in sysfs (gs_usb, peak_usb), else as ethtool names it, else the kind
  // (slcan on Linux 6.1 is "can", vcan "vcan").
  std::string driver;
  bool up = false;  // administratively (IFF_UP)
  // RFC 2863 operational state as sysfs names it: "up", "down" (up but no carrier, as in
  // bus-off), "unknown" (vcan), "lowerlayerdown", "dormant", "testing", "notpresent".
  std::string operstate;
  std::optional<std::uint32_t> bitrate;       // bit/s; absent when none is set
  std::optional<std::uint32_t> sample_point;  // tenths of a percent (875: 87.5%)
  std::optional<ControllerState> state;       // absent on vcan and vxcan
  std::optional<ErrorCounters> counters;      // when the driver can be asked for them
  std::optional<std::uint32_t> restart_ms;    // 0: no automatic restart after bus-off
  std::optional<std::uint32_t> txqueuelen;

  // An adapter with a controller, not a virtual interface (vcan, vxcan).
  bool Physical() const { return kind == "can"; }
};

// What a dump's answers have said so far; ParseLinkDump adds to it, one recv at a time.
struct LinkDump {
  std::vector<CanInterface> interfaces;  // CAN links only, drivers not yet filled in
  bool done = false;                     // NLMSG_DONE seen
  bool failed = false;                   // the kernel answered with an error
  bool interrupted = false;              // links changed during the dump (NLM_F_DUMP_INTR)
};

// Reads the netlink messages of one recv of a link dump; exposed for tests.
void ParseLinkDump(std::span<const std::uint8_t> bytes, LinkDump& dump);

// The driver sysfs names for interface `name` under `sysfs_net` (/sys/class/net): the last
// part of NAME/device/driver; empty when it has none (vcan, slcan) or the name could not be
// a sysfs entry.
std::string SysfsDriver(const std::string& sysfs_net, const std::string& name);

// The CAN interfaces, by index; nullopt when the kernel could not be asked.
std::optional<std::vector<CanInterface>> ListCanInterfaces(
    const std::string& sysfs_net = "/sys/class/net");

}  // namespace tran
