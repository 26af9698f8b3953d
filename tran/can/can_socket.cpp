#include "tran/can/can_socket.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tran {

namespace {

// The socket's receive queue, in bytes of the kernel's accounting (about 1 KiB a frame): room
// for a few thousand frames, so that a burst while the companion is busy elsewhere is held,
// not dropped. Beyond net.core.rmem_max only with CAP_NET_ADMIN; less is used otherwise.
constexpr int kReceiveBuffer = 4 << 20;

// The options of a bound source socket, in order; the first that fails names the failure.
const char* Configure(int fd, bool hardware_time) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) < 0) {
    return "cannot enable the drop counter";
  }
  // Each frame's kernel receive time, as candump takes it; the adapter's own time on request.
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0) {
    return "cannot enable receive times";
  }
  if (hardware_time) {
    const int flags = SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) < 0) {
      return "cannot enable the adapter's receive times";
    }
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) < 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  // Own frames come back once sent: the echo the bus sees (MSG_CONFIRM marks them).
  if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on) < 0) {
    return "cannot receive own frames back";
  }
  // Error frames tell the bus state; a kernel without these options simply sends none.
  const can_err_mask_t all_errors = CAN_ERR_MASK;
  ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &all_errors, sizeof all_errors);
  ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
  return nullptr;
}

}  // namespace

LinkInfo QueryLink(const std::string& name) {
  LinkInfo info;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return info;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFINDEX, &request) == 0) {
    info.index = request.ifr_ifindex;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) info.up = (request.ifr_flags & IFF_UP) != 0;
  }
  ::close(fd);
  return info;
}

bool IsCanInterface(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool can =
      ::ioctl(fd, SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == ARPHRD_CAN;
  ::close(fd);
  return can;
}

std::optional<CanSocket> OpenCanSocket(const std::string& iface, bool hardware_time,
                                       std::string* error) {
  CanSocket opened;
  const auto fail = [&](const char* what) -> std::optional<CanSocket> {
    if (error) *error = std::string(what) + " (" + iface + "): " + std::strerror(errno);
    if (opened.fd >= 0) ::close(opened.fd);
    return std::nullopt;
  };
  opened.fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
  if (opened.fd < 0) return fail("cannot open a CAN socket");
  ifreq request{};
  std::strncpy(request.ifr_name, iface.c_str(), IFNAMSIZ - 1);
  if (::ioctl(opened.fd, SIOCGIFINDEX, &request) < 0) return fail("no such CAN interface");
  if (const char* failed = Configure(opened.fd, hardware_time)) return fail(failed);
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = request.ifr_ifindex;
  if (::bind(opened.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    return fail("cannot bind the CAN socket");
  }
  opened.index = request.ifr_ifindex;
  return opened;
}

}  // namespace tran
