// The link dump as the kernel sends it, built here byte for byte: which links are kept and
// what is read of each; the sysfs driver.
#include "tran/can/can_interfaces.h"

#include <gtest/gtest.h>
#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tran/test_support.h"
#include "tran/can/can_link.h"

namespace tran {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 2863 operational states as IFLA_OPERSTATE carries them (IF_OPER_* of <linux/if.h>,
// which does not go with <net/if.h>).
constexpr std::uint8_t kOperUnknown = 0, kOperDown = 2, kOperUp = 6;

// Zero-fills up to the next NLMSG_ALIGN boundary (4 bytes); it also serves for attributes, whose
// RTA_ALIGN is the same 4 bytes.
void Pad(Bytes& out) { out.resize(NLMSG_ALIGN(out.size()), 0); }

// Appends with resize and memcpy: GCC 12 at -O3 sees out-of-bounds copies in vector::insert
// of small vectors that are not there.
void Append(Bytes& out, const void* data, std::size_t size) {
  const std::size_t at = out.size();
  out.resize(at + size);
  // The copy is skipped for size 0, since memcpy needs a valid pointer even when it copies
  // nothing.
  if (size) std::memcpy(out.data() + at, data, size);
}
void Append(Bytes& out, const Bytes& more) { Append(out, more.data(), more.size()); }

Bytes Attribute(unsigned short type, const void* data, std::size_t size) {
  // rta_len counts the 4-byte header and the unpadded payload; the padding added after it is not
  // counted. Example: the name "can0" with its NUL is 5 bytes, giving rta_len 9 and 12 bytes in
  // all.
  const rtattr header{static_cast<unsigned short>(RTA_LENGTH(size)), type};
  Bytes out;
  Append(out, &header, sizeof header);
  Append(out, data, size);
  Pad(out);
  return out;
}
template <typename T>
Bytes Attribute(unsigned short type, const T& value) {
  return Attribute(type, &value, sizeof value);
}
Bytes StringAttribute(unsigned short type, const std::string& text) {
  // The NUL terminator is included in the payload, so names carry a closing zero in their
  // attribute.
  return Attribute(type, text.c_str(), text.size() + 1);
}
Bytes Nested(unsigned short type, const std::vector<Bytes>& parts) {
  Bytes inner;
  for (const auto& part : parts) Append(inner, part);
  // A nested attribute's payload is simply its already padded children laid end to end.
  return Attribute(type, inner.data(), inner.size());
}

Bytes Message(unsigned short type, unsigned short flags, const Bytes& body) {
  nlmsghdr header{};
  // nlmsg_len covers the 16-byte header and the body but not the padding that Pad adds after it.
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  Bytes out(NLMSG_HDRLEN);
  std::memcpy(out.data(), &header, sizeof header);
  Append(out, body);
  Pad(out);
  return out;
}

struct Link {
  int index;
  unsigned flags;
  std::string name;
  std::string kind;  // empty: no IFLA_LINKINFO (lo)
  std::uint8_t operstate;
  std::uint32_t txqueuelen;
  std::vector<Bytes> can_data;  // IFLA_INFO_DATA
};

// Builds ifinfomsg, then IFNAME, TXQLEN and OPERSTATE, then LINKINFO with KIND and, when given,
// DATA; LINKINFO is left out for an empty kind, as for lo.
Bytes NewLink(const Link& link, unsigned short flags = NLM_F_MULTI) {
  ifinfomsg info{};
  info.ifi_index = link.index;
  info.ifi_flags = link.flags;
  Bytes body(NLMSG_ALIGN(sizeof info));
  std::memcpy(body.data(), &info, sizeof info);
  std::vector<Bytes> attributes{StringAttribute(IFLA_IFNAME, link.name),
                                Attribute(IFLA_TXQLEN, link.txqueuelen),
                                Attribute(IFLA_OPERSTATE, link.operstate)};
  if (!link.kind.empty()) {
    std::vector<Bytes> info_parts{StringAttribute(IFLA_INFO_KIND, link.kind)};
    if (!link.can_data.empty()) info_parts.push_back(Nested(IFLA_INFO_DATA, link.can_data));
    attributes.push_back(Nested(IFLA_LINKINFO, info_parts));
  }
  for (const auto& a : attributes) Append(body, a);
  return Message(RTM_NEWLINK, flags, body);
}

// A done message carries a 4-byte zero status as its body.
Bytes Done(unsigned short flags = NLM_F_MULTI) { return Message(NLMSG_DONE, flags, Bytes(4, 0)); }

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) Append(out, part);
  return out;
}

// An adapter in bus-off, as a driver that gives its error counters reports it.
Link BusOffAdapter() {
  can_bittiming timing{};
  timing.bitrate = 500000;
  timing.sample_point = 875;
  // The two counters are set to distinct values so a swap of the two would show in the checks.
  const can_berr_counter counters{248, 3};
  return {7,
          IFF_UP,
          "can0",
          "can",
          kOperDown,
          10,
          {Attribute(IFLA_CAN_BITTIMING, timing),
           Attribute(IFLA_CAN_STATE, std::uint32_t{CAN_STATE_BUS_OFF}),
           Attribute(IFLA_CAN_BERR_COUNTER, counters),
           Attribute(IFLA_CAN_RESTART_MS, std::uint32_t{0})}};
}

TEST(CanInterfaces, keeps_the_can_links_of_a_dump_in_two_parts) {
  const Link lo{1, IFF_UP, "lo", "", kOperUnknown, 1000, {}};
  const Link vcan{3, IFF_UP, "vcan0", "vcan", kOperUnknown, 1000, {}};
  const Link veth{4, IFF_UP, "veth0", "veth", kOperUp, 1000, {}};
  const Link vxcan{5, 0, "vxcan1", "vxcan", kOperDown, 1000, {}};
  // A serial adapter as it is created: no bitrate, stopped, no counters.
  const Link slcan{6,
                   0,
                   "can1",
                   "can",
                   kOperDown,
                   10,
                   {Attribute(IFLA_CAN_BITTIMING, can_bittiming{}),
                    Attribute(IFLA_CAN_STATE, std::uint32_t{CAN_STATE_STOPPED}),
                    Attribute(IFLA_CAN_RESTART_MS, std::uint32_t{0})}};
  LinkDump dump;
  // Two calls fill the same dump, which becomes done only once the NLMSG_DONE of the second part
  // has been read.
  ParseLinkDump(Join({NewLink(lo), NewLink(vcan), NewLink(veth)}), dump);
  EXPECT_FALSE(dump.done);
  ParseLinkDump(Join({NewLink(vxcan), NewLink(slcan), NewLink(BusOffAdapter()), Done()}), dump);
  EXPECT_TRUE(dump.done);
  EXPECT_FALSE(dump.failed);
  EXPECT_FALSE(dump.interrupted);
  // Of the seven links, lo (no kind) and veth0 are left out; vcan0, vxcan1, can1 and can0 stay, in
  // the order of the dump.
  ASSERT_EQ(dump.interfaces.size(), 4u);

  const auto& v = dump.interfaces[0];
  // IFLA_OPERSTATE 0 reads as "unknown" and 2, further down, as "down".
  EXPECT_EQ(v.name + "|" + v.kind + "|" + v.operstate, "vcan0|vcan|unknown");
  EXPECT_TRUE(v.up);
  EXPECT_FALSE(v.Physical());
  EXPECT_EQ(v.txqueuelen, 1000u);
  // A link with no CAN data leaves state, bitrate and restart time empty or zero.
  EXPECT_FALSE(v.state || v.bitrate || v.restart_ms);
  EXPECT_EQ(dump.interfaces[1].name + "|" + dump.interfaces[1].kind, "vxcan1|vxcan");
  EXPECT_FALSE(dump.interfaces[1].up);

  const auto& s = dump.interfaces[2];
  EXPECT_TRUE(s.Physical());
  // An all-zero bit timing reads as no bitrate and no sample point, and with no
  // IFLA_CAN_BERR_COUNTER there are no counters.
  EXPECT_FALSE(s.bitrate || s.sample_point || s.counters);
  EXPECT_EQ(s.state, ControllerState::kStopped);
  EXPECT_EQ(s.restart_ms, 0u);

  const auto& a = dump.interfaces[3];
  EXPECT_EQ(a.name + "|" + a.operstate, "can0|down");
  EXPECT_EQ(a.index, 7);
  EXPECT_TRUE(a.up);
  EXPECT_EQ(a.bitrate, 500000u);
  EXPECT_EQ(a.sample_point, 875u);
  EXPECT_EQ(a.state, ControllerState::kBusOff);
  EXPECT_EQ(a.counters, (ErrorCounters{248, 3}));
  EXPECT_EQ(a.restart_ms, 0u);
  EXPECT_EQ(a.txqueuelen, 10u);

  // The one-link answer of the companion's own query reads the same facts.
  const Bytes single = NewLink(BusOffAdapter(), 0);
  const auto info = ParseLinkAnswer(single);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->up);
  EXPECT_EQ(info->state, ControllerState::kBusOff);
  EXPECT_EQ(info->counters, (ErrorCounters{248, 3}));
  EXPECT_EQ(info->bitrate, 500000u);
}

TEST(CanInterfaces, an_answer_cut_anywhere_reads_as_fewer_links_and_not_done) {
  const Bytes whole =
      Join({NewLink(BusOffAdapter()), NewLink({3, IFF_UP, "vcan0", "vcan", 0, 1000, {}}), Done()});
  // Every prefix shorter than the whole answer is tried; none may read as done, since NLMSG_DONE
  // comes last, and no half-read link may appear with an empty name.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    LinkDump dump;
    ParseLinkDump(std::span(whole.data(), size), dump);
    EXPECT_FALSE(dump.done) << size;
    EXPECT_LE(dump.interfaces.size(), 2u) << size;
    for (const auto& link : dump.interfaces) EXPECT_FALSE(link.name.empty()) << size;
  }
}

TEST(CanInterfaces, an_error_answer_fails_and_a_changing_dump_says_so) {
  LinkDump failed;
  // An error message, even with an all-zero body, marks the dump failed and not done.
  ParseLinkDump(Message(NLMSG_ERROR, 0, Bytes(sizeof(nlmsgerr), 0)), failed);
  EXPECT_TRUE(failed.failed);
  EXPECT_FALSE(failed.done);
  LinkDump interrupted;
  // NLM_F_DUMP_INTR on a part marks the dump interrupted, while the NLMSG_DONE after it still
  // marks it done.
  ParseLinkDump(Join({NewLink(BusOffAdapter(), NLM_F_MULTI | NLM_F_DUMP_INTR), Done()}),
                interrupted);
  EXPECT_TRUE(interrupted.interrupted);
  EXPECT_TRUE(interrupted.done);
}

TEST(CanInterfaces, the_driver_is_read_from_sysfs_where_the_device_has_one) {
  test::TempDir sysfs;
  std::filesystem::create_directories(sysfs / "can0/device");
  std::filesystem::create_directories(sysfs / "vcan0");
  std::filesystem::create_directories(sysfs / "net");
  // The link target does not exist under the temporary folder, so the driver name has to come from
  // the link text itself, its last component "gs_usb".
  std::filesystem::create_symlink("../../../bus/usb/drivers/gs_usb", sysfs / "can0/device/driver");
  // Appending an empty path gives the root a trailing separator.
  const std::string root = sysfs / "";
  EXPECT_EQ(SysfsDriver(root, "can0"), "gs_usb");
  // vcan0 has no device folder, so it has no driver and the result is empty.
  EXPECT_EQ(SysfsDriver(root, "vcan0"), "");
  // A name that would lead out of the directory is no interface's.
  EXPECT_EQ(SysfsDriver(sysfs / "net", "../can0"), "");
}

}  // namespace
}  // namespace tran
