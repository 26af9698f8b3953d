/*
 * Implements one hub client's socket I/O. Read pulls packets in batches with recvmmsg into the
 * caller's buffer, one kMaxMessage slot each, parses them and hands each to the Reader. Outgoing
 * data waits in three queues: the info report, replies, and shared block packets. Flush sends them
 * in that order with sendmmsg, and DropSent removes exactly what the kernel took, in the same
 * order. QueueBlock counts each drop and marks the info report pending, so the next flush tells
 * the client how many were dropped.
 */
#include "hub/client_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace pelmo {

namespace {

// Replies waiting for a client that does not read are few; beyond this they are dropped.
constexpr std::size_t kReplyQueueBound = 256;
// Packets read from one client before the others get a turn.
constexpr int kReadBudget = 64;
// Packets handed to one sendmmsg call.
constexpr std::size_t kSendBatch = 32;

// EINTR is grouped with would-block, so an interrupted call ends a read as drained and a flush as
// not failed.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Points `msg` at one buffer.
void SetBuffer(mmsghdr& msg, iovec& iov, void* data, std::size_t size) {
  iov = {data, size};
  // Zeroing clears msg_len and flags left from an earlier call, and sets no address or control
  // buffer.
  msg = {};
  msg.msg_hdr.msg_iov = &iov;
  msg.msg_hdr.msg_iovlen = 1;
}

}  // namespace

ClientConnection::ClientConnection(zelk::EventLoop& loop, int fd, long pid)
    : loop_(loop), fd_(fd), pid_(pid) {}

ClientConnection::~ClientConnection() { Close(); }

void ClientConnection::Watch(zelk::EventLoop::FdCallback on_events) {
  // events_ is recorded so that WatchFor can skip a SetEvents call that would change nothing.
  events_ = POLLIN;
  loop_.Watch(fd_, events_, std::move(on_events));
}

void ClientConnection::WatchFor(short events) {
  // A closed connection has fd_ of -1 and is no longer watched by the loop.
  if (Closed() || events == events_) return;
  events_ = events;
  loop_.SetEvents(fd_, events);
}

// The buffers are left untouched until the kernel writes into them, so only the pages of the
// packets actually read become resident.
ClientConnection::ReadEnd ClientConnection::Read(std::uint8_t* buffer, Reader& reader,
                                                 int& packets) {
  std::array<mmsghdr, kRecvBatch> msgs;
  std::array<iovec, kRecvBatch> iovs;
  for (int read = 0; read < kReadBudget && !Closed();) {
    if (!reader.MayRead(*this)) return ReadEnd::kDrained;  // read again once it may
    // With a budget of 64 and 40 packets already read, want is 24.
    const std::size_t want = std::min<std::size_t>(kRecvBatch, kReadBudget - read);
    for (std::size_t i = 0; i < want; ++i)
      SetBuffer(msgs[i], iovs[i], buffer + i * kMaxMessage, kMaxMessage);
    const int got =
        ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (got < 0) return WouldBlock() ? ReadEnd::kDrained : ReadEnd::kPeerGone;
    for (int i = 0; i < got && !Closed(); ++i) {
      const std::size_t n = msgs[i].msg_len;
      if (n == 0) return ReadEnd::kPeerGone;
      // MSG_TRUNC means the packet was longer than its kMaxMessage slot and was cut.
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) return ReadEnd::kOversized;
      const auto message = ParseMessage({buffer + i * kMaxMessage, n});
      if (!message) return ReadEnd::kMalformed;
      // Handle may close the client; the loop condition checks for that before the next message.
      reader.Handle(*this, *message);
    }
    read += got;
    packets += got;
    // Getting fewer packets than asked for means the socket is now empty.
    if (static_cast<std::size_t>(got) < want) return ReadEnd::kDrained;
  }
  return Closed() ? ReadEnd::kDrained : ReadEnd::kMoreWaiting;
}

bool ClientConnection::Flush(std::uint32_t registered_clients) {
  std::array<mmsghdr, kSendBatch> msgs;
  std::array<iovec, kSendBatch> iovs;
  // Declared outside the loop so that its bytes outlive the sendmmsg call that points at them.
  std::vector<std::uint8_t> info;
  while (!Closed() && HasOutput()) {
    std::size_t count = 0;
    const auto add = [&](const std::vector<std::uint8_t>& bytes) {
      SetBuffer(msgs[count], iovs[count], const_cast<std::uint8_t*>(bytes.data()), bytes.size());
      ++count;
    };
    // Records whether the first message in this batch is the info report, so DropSent can account
    // for it.
    const bool with_info = info_pending_;
    if (with_info) {
      info =
          EncodeMessage(MsgType::kInfo, registered_clients, static_cast<std::uint32_t>(dropped_));
      add(info);
    }
    for (std::size_t i = 0; i < replies_.size() && count < kSendBatch; ++i) add(replies_[i]);
    for (std::size_t i = 0; i < blocks_.size() && count < kSendBatch; ++i) add(*blocks_[i]);
    const int sent =
        ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Would-block counts as success and the output stays queued; any other error returns false.
    if (sent < 0) return WouldBlock();  // full: the round's end watches it for POLLOUT
    DropSent(static_cast<std::size_t>(sent), with_info);
    // The unsent rest stays queued for the next flush.
    if (static_cast<std::size_t>(sent) < count) return true;  // the socket is full
  }
  return true;
}

void ClientConnection::DropSent(std::size_t sent, bool with_info) {
  // Example: sent 5 with the info report and 2 replies queued clears the info, erases both
  // replies, then erases 2 blocks and subtracts their bytes.
  if (with_info && sent > 0) {
    info_pending_ = false;
    --sent;
  }
  const std::size_t replies = std::min(sent, replies_.size());
  replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(replies));
  sent -= replies;
  for (std::size_t i = 0; i < sent; ++i) block_bytes_ -= blocks_[i]->size();
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(sent));
}

bool ClientConnection::Close(std::optional<WireError> reason) {
  if (Closed()) return false;
  if (reason) {
    const auto error = EncodeMessage(MsgType::kError, static_cast<std::uint32_t>(*reason), 0,
                                     AsBytes("bad message"));
    ::send(fd_, error.data(), error.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  loop_.Unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
  blocks_.clear();
  block_bytes_ = 0;
  replies_.clear();
  // Clears the registration and returns its old value, so the caller decrements the client count
  // only once.
  return std::exchange(registered_, false);
}

bool ClientConnection::Register(std::uint32_t value, std::string_view name) {
  if (registered_) return false;
  registered_ = true;
  value_ = value;
  name_.assign(name);
  return true;
}

bool ClientConnection::Unregister() {
  if (!registered_) return false;
  registered_ = false;
  blocks_.clear();
  block_bytes_ = 0;
  return true;
}

bool ClientConnection::QueueBlock(const Packet& packet, std::size_t max_blocks,
                                  std::size_t max_bytes) {
  // Example: with max_bytes 1000 and 900 bytes queued, a 200-byte packet is dropped.
  if (blocks_.size() >= max_blocks || block_bytes_ + packet->size() > max_bytes) {
    ++dropped_;
    info_pending_ = true;
    return false;
  }
  blocks_.push_back(packet);
  block_bytes_ += packet->size();
  return true;
}

void ClientConnection::QueueReply(std::vector<std::uint8_t> reply) {
  // Replies past the bound are discarded without being counted in dropped_.
  if (replies_.size() < kReplyQueueBound) replies_.push_back(std::move(reply));
}

void ClientConnection::HoldAfterRead(ReadEnd end, int packets, std::chrono::microseconds hold) {
  // When no hold starts, read_after_ keeps its earlier value.
  held_ = end != ReadEnd::kMoreWaiting && packets > 0 && hold.count() > 0;
  if (held_) read_after_ = Clock::now() + hold;
}

}  // namespace pelmo
