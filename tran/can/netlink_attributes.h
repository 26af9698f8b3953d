// Reading rtnetlink answers about links: netlink messages, their attributes, and the CAN
// attributes of IFLA_INFO_DATA as <linux/can/netlink.h> lays them out. Every length is checked
// against the bytes at hand, so a short or malformed answer reads as fewer attributes.
#pragma once

#include <linux/can/netlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "tran/can/can_errors.h"

namespace tran::netlink {

// Attributes are walked by hand rather than with the RTA_* and NLMSG_* macros: their mixed
// signed and unsigned comparisons do not pass every compiler's warnings.
template <typename Fn>
void ForEachAttribute(std::span<const std::uint8_t> bytes, Fn&& fn) {
  std::size_t at = 0;
  while (at + sizeof(rtattr) <= bytes.size()) {
    rtattr header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    if (header.rta_len < sizeof(rtattr) || at + header.rta_len > bytes.size()) return;
    fn(header.rta_type & NLA_TYPE_MASK,
       bytes.subspan(at + RTA_ALIGN(sizeof(rtattr)), header.rta_len - RTA_ALIGN(sizeof(rtattr))));
    at += RTA_ALIGN(header.rta_len);
  }
}

// Each netlink message of one recv: fn(header, body). Stops at a malformed header.
template <typename Fn>
void ForEachMessage(std::span<const std::uint8_t> bytes, Fn&& fn) {
  std::size_t at = 0;
  while (at + sizeof(nlmsghdr) <= bytes.size()) {
    nlmsghdr header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > bytes.size()) return;
    if (!fn(header, bytes.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN))) return;
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
}

template <typename T>
std::optional<T> Read(std::span<const std::uint8_t> payload) {
  if (payload.size() < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, payload.data(), sizeof value);
  return value;
}

// A string attribute: up to its terminating NUL, or all of it when it has none.
inline std::string ReadString(std::span<const std::uint8_t> payload) {
  std::size_t length = 0;
  while (length < payload.size() && payload[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(payload.data()), length);
}

inline std::optional<ControllerState> StateFromKernel(std::uint32_t state) {
  switch (state) {
    case CAN_STATE_ERROR_ACTIVE:
      return ControllerState::kActive;
    case CAN_STATE_ERROR_WARNING:
      return ControllerState::kWarning;
    case CAN_STATE_ERROR_PASSIVE:
      return ControllerState::kPassive;
    case CAN_STATE_BUS_OFF:
      return ControllerState::kBusOff;
    case CAN_STATE_STOPPED:
    case CAN_STATE_SLEEPING:
      return ControllerState::kStopped;
    default:
      return std::nullopt;
  }
}

// What IFLA_INFO_DATA of a CAN link tells; each field when the kernel gave it.
struct CanData {
  std::optional<ControllerState> state;
  std::optional<ErrorCounters> counters;
  std::optional<std::uint32_t> bitrate;       // bit/s; 0 (none set) reads as absent
  std::optional<std::uint32_t> sample_point;  // tenths of a percent; 0 reads as absent
  std::optional<std::uint32_t> restart_ms;
};

inline CanData ReadCanData(std::span<const std::uint8_t> data) {
  CanData out;
  ForEachAttribute(data, [&](unsigned type, std::span<const std::uint8_t> payload) {
    if (type == IFLA_CAN_STATE) {
      if (const auto state = Read<std::uint32_t>(payload)) out.state = StateFromKernel(*state);
    } else if (type == IFLA_CAN_BERR_COUNTER) {
      if (const auto counter = Read<can_berr_counter>(payload)) {
        out.counters = ErrorCounters{counter->txerr, counter->rxerr};
      }
    } else if (type == IFLA_CAN_BITTIMING) {
      if (const auto timing = Read<can_bittiming>(payload); timing && timing->bitrate != 0) {
        out.bitrate = timing->bitrate;
        // A sample point past 100% is no sample point.
        if (timing->sample_point != 0 && timing->sample_point <= 1000) {
          out.sample_point = timing->sample_point;
        }
      }
    } else if (type == IFLA_CAN_RESTART_MS) {
      out.restart_ms = Read<std::uint32_t>(payload);
    }
  });
  return out;
}

}  // namespace tran::netlink
