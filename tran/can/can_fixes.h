// What is wrong with a CAN interface, and the exact command that mends it: down, without a
// bitrate, or bus-off with no automatic restart; and the systemd-networkd file that keeps the
// setting across reboots. Pure functions over what ListCanInterfaces read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tran/can/can_interfaces.h"

namespace tran {

// Offered when an interface has no bitrate; the bus's own rate is what counts.
inline constexpr std::uint32_t kSuggestedBitrate = 500000;
inline constexpr const char* kUsualBitrates = "125000, 250000, 500000, 1000000";
// The automatic restart after bus-off that the fixes set.
inline constexpr std::uint32_t kSuggestedRestartMs = 100;

struct CanProblem {
  std::string what;  // "down", "no bitrate set", ...
  std::string fix;   // one line for a shell, every step with sudo
  std::string note;  // what to know before running it; may be empty
};

// The problems of an interface, most basic first; none for one that works.
std::vector<CanProblem> FindCanProblems(const CanInterface& link);

struct NetworkdFile {
  std::string path;  // /etc/systemd/network/80-can0.network
  std::string text;
};

// The systemd-networkd file that brings an adapter up at boot with its bitrate (the one set,
// else kSuggestedBitrate) and, where the driver can, an automatic restart; nullopt for virtual
// interfaces and for names networkd would read as a pattern.
std::optional<NetworkdFile> NetworkdFileFor(const CanInterface& link);

// Whether the driver can restart the controller after bus-off by itself (restart-ms); the
// serial-line drivers (slcan, can327) cannot.
bool RestartsByItself(const CanInterface& link);

// `name` as one shell word: as it is when it holds nothing the shell reads, else quoted.
std::string ShellWord(const std::string& name);

}  // namespace tran
