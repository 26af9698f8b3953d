/*
 * Asks the kernel over rtnetlink about one link, chosen by index, and reads back whether it is
 * administratively up and, from the CAN data nested in its link info, the controller state, error
 * counters and bitrate. QueryCanLink opens a route socket, sends one RTM_GETLINK request, takes a
 * single recv of up to 16 KiB and hands those bytes to ParseLinkAnswer, which walks the netlink
 * messages and stops at the first RTM_NEWLINK.
 */
#include "tran/can/can_link.h"

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "tran/can/netlink_attributes.h"

namespace tran {

using netlink::ForEachAttribute;

std::optional<CanLinkInfo> ParseLinkAnswer(std::span<const std::uint8_t> bytes) {
  // `at` is the offset of the next message header; the walk ends once fewer bytes remain than a
  // header needs.
  std::size_t at = 0;
  while (at + sizeof(nlmsghdr) <= bytes.size()) {
    nlmsghdr header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    // A length shorter than a header, or one reaching past the received bytes, ends the walk
    // instead of reading beyond the buffer.
    if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > bytes.size()) break;
    const auto body = bytes.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (header.nlmsg_type == RTM_NEWLINK && body.size() >= sizeof(ifinfomsg)) {
      ifinfomsg link;
      std::memcpy(&link, body.data(), sizeof link);
      CanLinkInfo info;
      info.up = (link.ifi_flags & IFF_UP) != 0;
      ForEachAttribute(body.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))),
                       [&](unsigned type, std::span<const std::uint8_t> payload) {
                         // Only IFLA_LINKINFO holds the nested IFLA_INFO_DATA with the CAN
                         // attributes; a link without it yields an info with only `up` filled in.
                         if (type != IFLA_LINKINFO) return;
                         ForEachAttribute(payload, [&](unsigned kind, auto data) {
                           if (kind != IFLA_INFO_DATA) return;
                           const netlink::CanData can = netlink::ReadCanData(data);
                           info.state = can.state;
                           info.counters = can.counters;
                           info.bitrate = can.bitrate;
                         });
                       });
      // The first RTM_NEWLINK decides the result, even when its CAN fields stayed empty.
      return info;
    }
    if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) break;
    // Messages start on NLMSG_ALIGN boundaries: a message of length 1001 puts the next one at
    // offset 1004.
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return std::nullopt;
}

std::optional<CanLinkInfo> QueryCanLink(int index) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The kernel answers at once; the time-out only guards against a kernel that never does.
  const timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr header;
    ifinfomsg link;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  // Without NLM_F_DUMP the kernel answers with just the link whose ifi_index matches.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.link.ifi_family = AF_UNSPEC;
  request.link.ifi_index = index;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16384> answer;
  const ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
  // Zero or less means an error or the one-second time-out set above.
  if (n <= 0) return std::nullopt;
  return ParseLinkAnswer(std::span(answer.data(), static_cast<std::size_t>(n)));
}

}  // namespace tran
