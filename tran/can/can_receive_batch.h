// The buffers of one recvmmsg call on a raw CAN socket, kept between wake-ups, and what each
// received frame's control messages say: its time and the kernel's receive queue drops.
//
// Threads: the owner's (the event loop thread).
#pragma once

#include <linux/can.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>  // before linux/errqueue.h, which needs struct timespec

#include <linux/errqueue.h>

#include <array>
#include <cstdint>

#include "tran/base/frame_time.h"

namespace tran {

class CanReceiveBatch {
 public:
  static constexpr int kFrames = 64;

  // Reads up to kFrames frames; the count, or -1 with errno set (EAGAIN: none waiting).
  int Receive(int fd);

  const canfd_frame& Frame(int i) const { return frames_[i]; }
  unsigned Length(int i) const { return messages_[i].msg_len; }
  // A frame this socket sent, back from the kernel once it was on the bus (MSG_CONFIRM).
  bool Own(int i) const { return (messages_[i].msg_hdr.msg_flags & MSG_CONFIRM) != 0; }
  // The frame's time: the adapter's, when hardware is true and the driver gave one, else the
  // kernel's receive time (as candump's), else now. Adds the kernel's new drops to *dropped.
  FrameTime TimeAndDrops(int i, bool hardware, std::uint64_t* dropped);
  // The kernel counts drops per socket: a new socket starts again from zero.
  void NewSocket() { last_kernel_drops_ = 0; }

 private:
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timeval)) +
                                CMSG_SPACE(sizeof(scm_timestamping))];
  };
  std::array<canfd_frame, kFrames> frames_{};
  std::array<iovec, kFrames> vecs_{};
  std::array<Control, kFrames> controls_{};
  std::array<mmsghdr, kFrames> messages_{};
  std::uint32_t last_kernel_drops_ = 0;
};

}  // namespace tran
