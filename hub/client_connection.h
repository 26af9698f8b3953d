// One client's connection to the hub: its socket and the loop's watch of it, its registration,
// the queues of what the hub sends it (replies and blocks, each bounded), and its read hold.
// Reads and sends go several packets per system call (recvmmsg, sendmmsg).
//
// Threads: the hub's loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/protocol.h"
#include "loop/event_loop.h"

namespace pelmo {

// One encoded packet, shared by the queues of every client it goes to.
using Packet = std::shared_ptr<const std::vector<std::uint8_t>>;

// Packets read per recvmmsg call, each into a buffer of the largest packet size: a read buffer
// holds kRecvBatch * kMaxMessage bytes.
inline constexpr std::size_t kRecvBatch = 64;

class ClientConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // What the hub does with a connection's reads.
  class Reader {
   public:
    // Asked before each batch of packets: false leaves the rest unread for now.
    virtual bool MayRead(const ClientConnection& client) const = 0;
    // One well-formed message; may close the client.
    virtual void Handle(ClientConnection& client, const Message& message) = 0;

   protected:
    ~Reader() = default;
  };

  // How a read ended.
  enum class ReadEnd {
    kDrained,      // the socket was read empty, the reader paused it, or the client was closed
    kMoreWaiting,  // the read budget was spent with packets left
    kPeerGone,     // the peer closed, or its socket failed
    kOversized,    // a packet larger than kMaxMessage
    kMalformed,    // a packet that does not parse
  };

  ClientConnection(zelk::EventLoop& loop, int fd, long pid);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Watches the socket for input; `on_events` gets the loop's events for it.
  void Watch(zelk::EventLoop::FdCallback on_events);
  // What the loop wakes it for (POLLIN, POLLOUT, both or none).
  void WatchFor(short events);

  // Reads up to one budget of packets into `buffer` (kRecvBatch packets of kMaxMessage bytes),
  // handing each message to `reader`, and counts them in `packets`.
  ReadEnd Read(std::uint8_t* buffer, Reader& reader, int& packets);
  // Sends what is queued, several packets per system call: the info report first (telling
  // `registered_clients`), then replies, then blocks, each in order, until the socket is full.
  // False when the socket failed.
  bool Flush(std::uint32_t registered_clients);
  // Closes the socket, unwatched, and drops what is queued; with `reason`, the client is told
  // why first (best effort). True when it was registered.
  bool Close(std::optional<WireError> reason = std::nullopt);

  bool Register(std::uint32_t value, std::string_view name);  // false: registered already
  bool Unregister();  // false: not registered; drops the queued blocks

  // Queues a block unless that would pass `max_blocks` or `max_bytes`: then it is dropped,
  // counted, and the client told at its next flush. True when queued.
  bool QueueBlock(const Packet& packet, std::size_t max_blocks, std::size_t max_bytes);
  // Queues a reply; a client that never reads its replies gets no more than a bound of them.
  void QueueReply(std::vector<std::uint8_t> reply);
  // The client is told the number of clients at its next flush.
  void ReportClients() { info_pending_ = registered_; }
  bool HasOutput() const { return info_pending_ || !replies_.empty() || !blocks_.empty(); }

  // Its read hold: after a read that took packets and emptied the socket, the next read waits.
  void HoldAfterRead(ReadEnd end, int packets, std::chrono::microseconds hold);
  bool Held() const { return held_; }
  void ExtendHold(Clock::duration more) { read_after_ += more; }
  Clock::time_point ReadAfter() const { return read_after_; }

  bool Closed() const { return fd_ < 0; }
  bool Registered() const { return registered_; }
  std::uint32_t Value() const { return value_; }
  const std::string& Name() const { return name_; }
  long Pid() const { return pid_; }
  std::size_t Backlog() const { return blocks_.size(); }
  std::uint64_t Dropped() const { return dropped_; }
  // It has posted blocks the host observes: paused with the posters.
  bool PostsToHost() const { return posts_to_host_; }
  void SetPostsToHost() { posts_to_host_ = true; }

 private:
  // The packets the last sendmmsg took: the info report, then replies, then blocks.
  void DropSent(std::size_t sent, bool with_info);

  zelk::EventLoop& loop_;
  int fd_;
  long pid_;
  short events_ = 0;  // what its watch asks for
  bool registered_ = false;
  std::uint32_t value_ = 0;
  std::string name_;
  std::deque<Packet> blocks_;
  std::size_t block_bytes_ = 0;  // bytes of the packets in blocks_
  std::deque<std::vector<std::uint8_t>> replies_;
  std::uint64_t dropped_ = 0;
  bool info_pending_ = false;
  Clock::time_point read_after_{};
  bool held_ = false;  // a hold started at its last read (ended or not, it was not read since)
  bool posts_to_host_ = false;
};

}  // namespace pelmo
