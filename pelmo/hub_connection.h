// Each window's connection to the hub, as the I/O thread drives it, one window at a time:
// connecting with a back-off, the trust check, the registration, reads with recvmmsg, writes.
// The connection's own state (its fd, the back-off) lives in its Window; this holds what the
// windows share, the read buffers and the send batch.
//
// Trust: a connection is kept only when the hub's process runs as this user or as root
// (HubTrusted), and a window counts as on the bus once the hub has answered its registration.
// Each window keeps why it is not (its offline reason, PM_INFO_OFFLINE_REASON); the library
// goes on retrying whatever the reason, quietly, and leaves it to the program to give up.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "pelmo/block_store.h"
#include "pelmo/client_figures.h"
#include "pelmo/client_window.h"
#include "pelmo/window_table.h"

namespace pelmo {

// A delivered block stored for a window, for its post function.
struct Note {
  WindowPtr window;
  std::uint32_t code;
  std::uint32_t handle;
};

class HubConnections {
 public:
  HubConnections(WindowTable& table, BlockStore& store, ClientFigures& figures);

  // Connects to the bus address and queues the registration; on failure the next attempt
  // waits for the back-off, which doubles.
  void TryConnect(const WindowPtr& w, Clock::time_point now);
  // Closes the connection (if open); the next attempt waits for the back-off.
  void Disconnect(const WindowPtr& w, Clock::time_point now);
  // Tells the hub an unregistered window leaves, and closes its connection.
  void SayGoodbye(const WindowPtr& w, Clock::time_point now);
  // Reads what the hub sent, up to a budget; each delivery stored becomes a note.
  void Read(const WindowPtr& w, std::vector<Note>& notes);
  // Writes the queued messages until none are left or the socket is full.
  void Flush(const WindowPtr& w, Clock::time_point now);

 private:
  // One received packet; false for a closed connection or a message no hub sends.
  bool Handle(const WindowPtr& w, const mmsghdr& packet, std::vector<Note>& notes);

  WindowTable& table_;
  BlockStore& store_;
  ClientFigures& figures_;
  std::vector<std::uint8_t> buffer_;  // kRecvBatch packets of the largest size
  // The send batch, empty between calls; it keeps its storage, so a round with nothing to send
  // allocates nothing.
  std::deque<Outgoing> batch_;
};

}  // namespace pelmo
