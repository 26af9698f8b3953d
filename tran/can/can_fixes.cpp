#include "tran/can/can_fixes.h"

#include <algorithm>

namespace tran {

namespace {

bool PlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == '@' || c == '+';
}

bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

std::string IpLink(const CanInterface& link, const std::string& rest) {
  return "sudo ip link set " + ShellWord(link.name) + " " + rest;
}

// networkd's BitRate= takes SI suffixes: 500K, 1M.
std::string NetworkdBitRate(std::uint32_t bitrate) {
  if (bitrate % 1000000 == 0) return std::to_string(bitrate / 1000000) + "M";
  if (bitrate % 1000 == 0) return std::to_string(bitrate / 1000) + "K";
  return std::to_string(bitrate);
}

std::optional<CanProblem> BitrateProblem(const CanInterface& link) {
  const std::string set_up =
      IpLink(link, "up type can bitrate " + std::to_string(kSuggestedBitrate));
  const std::string note = std::string("the bus's own bitrate; usual ones: ") + kUsualBitrates;
  if (!link.up && !link.bitrate) return CanProblem{"down, no bitrate set", set_up, note};
  if (!link.up) return CanProblem{"down", IpLink(link, "up"), ""};
  // The kernel refuses a new bitrate while the interface is up (EBUSY).
  if (!link.bitrate) {
    return CanProblem{"no bitrate set", IpLink(link, "down") + " && " + set_up, note};
  }
  return std::nullopt;
}

}  // namespace

bool RestartsByItself(const CanInterface& link) {
  // The serial-line drivers have no restart (the kernel refuses restart-ms: "Device doesn't
  // support restart from Bus Off"). Older kernels (6.1) name no driver for them, neither in
  // sysfs nor to ethtool, which gives the kind: an adapter whose driver is its kind is one.
  return link.Physical() && link.driver != link.kind && link.driver != "slcan" &&
         link.driver != "can327";
}

std::string ShellWord(const std::string& name) {
  if (!name.empty() && std::all_of(name.begin(), name.end(), PlainChar)) return name;
  const bool printable = std::all_of(
      name.begin(), name.end(), [](char c) { return Printable(static_cast<unsigned char>(c)); });
  if (printable) {
    std::string out = "'";
    for (const char c : name) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // Bytes a terminal would not show: bash's $'...' with \xHH escapes.
  std::string out = "$'";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (Printable(byte) && c != '\'' && c != '\\') {
      out += c;
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
    }
  }
  return out + "'";
}

std::vector<CanProblem> FindCanProblems(const CanInterface& link) {
  std::vector<CanProblem> problems;
  if (!link.Physical()) {
    // Virtual interfaces have no bitrate: never ask for one.
    if (!link.up) problems.push_back({"down", IpLink(link, "up"), ""});
    return problems;
  }
  if (auto problem = BitrateProblem(link)) {
    problems.push_back(std::move(*problem));
    return problems;
  }
  if (link.state != ControllerState::kBusOff || link.restart_ms.value_or(0) != 0) return problems;
  if (!RestartsByItself(link)) {
    problems.push_back({"bus-off; this driver does not restart by itself",
                        IpLink(link, "down") + " && " + IpLink(link, "up"), ""});
    return problems;
  }
  // restart-ms can only change while the interface is down (EBUSY otherwise). Down and up
  // restarts the controller in any case, so each step runs whatever the one before did.
  const std::string restart = std::to_string(kSuggestedRestartMs);
  problems.push_back({"bus-off, and no automatic restart (restart-ms 0)",
                      IpLink(link, "down") + "; " + IpLink(link, "type can restart-ms " + restart) +
                          "; " + IpLink(link, "up"),
                      "restarts it now; a driver that cannot restart by itself refuses "
                      "restart-ms and says so"});
  return problems;
}

std::optional<NetworkdFile> NetworkdFileFor(const CanInterface& link) {
  // networkd reads Name= as a list of glob patterns, so only plain names are written there.
  const bool plain =
      !link.name.empty() && std::all_of(link.name.begin(), link.name.end(), PlainChar);
  if (!link.Physical() || !plain) return std::nullopt;
  NetworkdFile file;
  file.path = "/etc/systemd/network/80-" + link.name + ".network";
  file.text = "[Match]\nName=" + link.name +
              "\n[CAN]\nBitRate=" + NetworkdBitRate(link.bitrate.value_or(kSuggestedBitrate)) +
              "\n";
  // networkd fails the whole [CAN] section on a driver that refuses a restart delay.
  if (RestartsByItself(link)) {
    const std::uint32_t restart =
        link.restart_ms.value_or(0) ? *link.restart_ms : kSuggestedRestartMs;
    file.text += "RestartSec=" + std::to_string(restart) + "ms\n";
  }
  return file;
}

}  // namespace tran
