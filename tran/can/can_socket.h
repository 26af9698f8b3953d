// A raw CAN socket (PF_CAN, SOCK_RAW, CAN_RAW) on one interface, configured as the SocketCAN
// source reads and writes it, and what the kernel says about an interface name.
#pragma once

#include <optional>
#include <string>

namespace tran {

// An interface name as the kernel has it right now; index 0: no such interface.
struct LinkInfo {
  int index = 0;
  bool up = false;
};
LinkInfo QueryLink(const std::string& name);
// Whether an interface of that name exists and is a CAN interface (can0, vcan0, slcan0, ...).
bool IsCanInterface(const std::string& name);

struct CanSocket {
  int fd = -1;
  int index = 0;  // the interface it is bound to
};

// A non-blocking socket bound to `iface` (which may be down), with the kernel's receive queue
// drop counter (SO_RXQ_OVFL) and receive times (SO_TIMESTAMP; with hardware_time the adapter's
// own, SO_TIMESTAMPING) on every frame, a receive queue of a few thousand frames, its own frames
// back once sent (CAN_RAW_RECV_OWN_MSGS), every error frame, and CAN FD frames. nullopt, with
// the reason ("no such CAN interface (can9): No such device"), when it cannot be opened.
std::optional<CanSocket> OpenCanSocket(const std::string& iface, bool hardware_time,
                                       std::string* error);

}  // namespace tran
