#include "tran/can/can_interfaces.h"

#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tran/can/netlink_attributes.h"

namespace tran {

namespace {

using netlink::ForEachAttribute;
using Bytes = std::span<const std::uint8_t>;

const char* OperStateName(std::uint8_t state) {
  static const char* const kNames[] = {"unknown", "notpresent", "down", "lowerlayerdown",
                                       "testing", "dormant",    "up"};
  return state < std::size(kNames) ? kNames[state] : "unknown";
}

bool IsCanKind(const std::string& kind) {
  return kind == "can" || kind == "vcan" || kind == "vxcan";
}

void ReadLinkInfo(Bytes payload, CanInterface& out, netlink::CanData& can) {
  ForEachAttribute(payload, [&](unsigned type, Bytes data) {
    if (type == IFLA_INFO_KIND) out.kind = netlink::ReadString(data);
    if (type == IFLA_INFO_DATA) can = netlink::ReadCanData(data);
  });
}

// One RTM_NEWLINK body; nullopt when it is not a CAN link.
std::optional<CanInterface> ReadLink(Bytes body) {
  if (body.size() < sizeof(ifinfomsg)) return std::nullopt;
  ifinfomsg link;
  std::memcpy(&link, body.data(), sizeof link);
  CanInterface out;
  out.index = link.ifi_index;
  out.up = (link.ifi_flags & IFF_UP) != 0;
  out.operstate = "unknown";
  netlink::CanData can;
  ForEachAttribute(body.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))), [&](unsigned type, Bytes data) {
    if (type == IFLA_IFNAME) {
      out.name = netlink::ReadString(data);
    } else if (type == IFLA_OPERSTATE) {
      if (const auto state = netlink::Read<std::uint8_t>(data))
        out.operstate = OperStateName(*state);
    } else if (type == IFLA_TXQLEN) {
      out.txqueuelen = netlink::Read<std::uint32_t>(data);
    } else if (type == IFLA_LINKINFO) {
      ReadLinkInfo(data, out, can);
    }
  });
  if (!IsCanKind(out.kind) || out.name.empty()) return std::nullopt;
  if (out.Physical()) {
    out.bitrate = can.bitrate;
    out.sample_point = can.sample_point;
    out.state = can.state;
    out.counters = can.counters;
    out.restart_ms = can.restart_ms;
  }
  return out;
}

// A socket on the kernel's routing messages, closed with the object.
struct RouteSocket {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  RouteSocket() {
    // The kernel answers at once; the time-out only guards against a kernel that never does.
    const timeval wait{1, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~RouteSocket() {
    if (fd >= 0) ::close(fd);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;
};

bool SendDumpRequest(int fd, std::uint32_t sequence) {
  struct {
    nlmsghdr header;
    ifinfomsg link;
    rtattr mask_header;
    std::uint32_t mask;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.link.ifi_family = AF_UNSPEC;
  // The links' statistics are not needed: left out, the answer is a fraction of the size.
  request.mask_header.rta_len = RTA_LENGTH(sizeof request.mask);
  request.mask_header.rta_type = IFLA_EXT_MASK;
  request.mask = RTEXT_FILTER_SKIP_STATS;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(sizeof request);
}

// One dump, read to its end; nullopt when it failed or the kernel stopped answering.
std::optional<LinkDump> DumpOnce(int fd, std::uint32_t sequence) {
  if (!SendDumpRequest(fd, sequence)) return std::nullopt;
  // Large enough for any one part the kernel sends (it sizes them by the reader's buffer,
  // up to 32 KiB); a part cut short (MSG_TRUNC) fails the dump rather than lose links.
  std::vector<std::uint8_t> answer(64 * 1024);
  LinkDump dump;
  for (int parts = 0; parts < 100000 && !dump.done; ++parts) {
    const ssize_t n = ::recv(fd, answer.data(), answer.size(), MSG_TRUNC);
    if (n <= 0 || static_cast<std::size_t>(n) > answer.size()) return std::nullopt;
    ParseLinkDump(Bytes(answer.data(), static_cast<std::size_t>(n)), dump);
    if (dump.failed) return std::nullopt;
  }
  if (!dump.done) return std::nullopt;
  return dump;
}

// The driver ethtool names (ETHTOOL_GDRVINFO): the device's driver, or the driver's own name
// where it gives one without a device (slcan on newer kernels), else the link's kind.
std::string EthtoolDriver(int fd, const std::string& name) {
  if (fd < 0 || name.size() >= IFNAMSIZ) return {};
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(fd, SIOCETHTOOL, &request) != 0) return {};
  info.driver[sizeof info.driver - 1] = 0;
  return info.driver;
}

void FillDrivers(std::vector<CanInterface>& interfaces, const std::string& sysfs_net) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& link : interfaces) {
    link.driver = SysfsDriver(sysfs_net, link.name);
    if (link.driver.empty()) link.driver = EthtoolDriver(fd, link.name);
    if (link.driver.empty()) link.driver = link.kind;
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

void ParseLinkDump(Bytes bytes, LinkDump& dump) {
  netlink::ForEachMessage(bytes, [&](const nlmsghdr& header, Bytes body) {
    if (header.nlmsg_flags & NLM_F_DUMP_INTR) dump.interrupted = true;
    if (header.nlmsg_type == NLMSG_DONE) {
      dump.done = true;
      return false;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      dump.failed = true;
      return false;
    }
    if (header.nlmsg_type == RTM_NEWLINK) {
      if (auto link = ReadLink(body)) dump.interfaces.push_back(std::move(*link));
    }
    return true;
  });
}

std::string SysfsDriver(const std::string& sysfs_net, const std::string& name) {
  // A name from the kernel cannot be these, but the path is built from it: make sure.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return {};
  }
  std::error_code error;
  const auto target = std::filesystem::read_symlink(
      std::filesystem::path(sysfs_net) / name / "device/driver", error);
  return error ? std::string() : target.filename().string();
}

std::optional<std::vector<CanInterface>> ListCanInterfaces(const std::string& sysfs_net) {
  const RouteSocket socket;
  if (socket.fd < 0) return std::nullopt;
  std::optional<LinkDump> dump;
  // A link added or removed during the dump can leave it inconsistent: ask again, twice at most.
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    dump = DumpOnce(socket.fd, attempt);
    if (!dump || !dump->interrupted) break;
  }
  if (!dump) return std::nullopt;
  auto& interfaces = dump->interfaces;
  FillDrivers(interfaces, sysfs_net);
  std::sort(interfaces.begin(), interfaces.end(),
            [](const CanInterface& a, const CanInterface& b) { return a.index < b.index; });
  return std::move(interfaces);
}

}  // namespace tran
