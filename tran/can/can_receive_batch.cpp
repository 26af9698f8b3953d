/*
 * Fills and reads the recvmmsg buffers that the class keeps between calls. Receive points each
 * slot's iovec and control buffer back at its own storage before every call. TimeAndDrops then
 * walks the control messages of slot i for its timestamps and the socket's drop counter. It reads
 * only the results of the Receive call made just before it.
 */
#include "tran/can/can_receive_batch.h"

#include <cstring>
#include <optional>

namespace tran {

int CanReceiveBatch::Receive(int fd) {
  for (int i = 0; i < kFrames; ++i) {
    vecs_[i] = {&frames_[i], sizeof frames_[i]};
    // recvmmsg overwrites msg_controllen and msg_flags, so every slot is rebuilt before each call;
    // otherwise a shrunken control length would cut off later timestamps.
    messages_[i].msg_hdr = {};
    messages_[i].msg_hdr.msg_iov = &vecs_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
    messages_[i].msg_hdr.msg_control = controls_[i].bytes;
    messages_[i].msg_hdr.msg_controllen = sizeof controls_[i].bytes;
  }
  // MSG_DONTWAIT: it returns at once with what is queued, or -1 with EAGAIN.
  return ::recvmmsg(fd, messages_.data(), kFrames, MSG_DONTWAIT, nullptr);
}

FrameTime CanReceiveBatch::TimeAndDrops(int i, bool hardware, std::uint64_t* dropped) {
  msghdr& message = messages_[i].msg_hdr;
  std::optional<FrameTime> software;
  std::optional<FrameTime> adapter;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
      timeval stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      software = static_cast<FrameTime>(stamp.tv_sec) * 1'000'000 + stamp.tv_usec;
    } else if (c->cmsg_type == SCM_TIMESTAMPING &&
               c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
      scm_timestamping stamps;
      std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
      // ts[2] is the raw hardware time; all zeros means the driver gave none.
      const timespec& raw = stamps.ts[2];
      if (raw.tv_sec != 0 || raw.tv_nsec != 0) {
        // Converts to microseconds: 5 s and 1,500,000 ns give 5,001,500.
        adapter = static_cast<FrameTime>(raw.tv_sec) * 1'000'000 + raw.tv_nsec / 1000;
      }
    } else if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
      std::uint32_t kernel_drops;
      std::memcpy(&kernel_drops, CMSG_DATA(c), sizeof kernel_drops);
      // The kernel's counter is cumulative for the socket (and wraps at 32 bits).
      *dropped += static_cast<std::uint32_t>(kernel_drops - last_kernel_drops_);
      last_kernel_drops_ = kernel_drops;
    }
  }
  // Falls back from the adapter's time to the kernel's receive time, then to now.
  if (hardware && adapter) return *adapter;
  return software ? *software : FrameTimeNow();
}

}  // namespace tran
