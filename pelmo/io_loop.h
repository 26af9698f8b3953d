// The I/O thread's loop: each round it says goodbye for the windows unregistered since the last
// one, connects the windows due for an attempt, writes their queues, polls their sockets and the
// table's eventfd, reads what arrived and calls the windows' post functions for the deliveries.
//
// Delivered blocks: a window that fetches its blocks in order but falls kReadMark blocks
// behind has its socket left unread until it catches up, so the hub's queue for it fills and
// a producer that paces itself on that queue (a full-speed replay) slows down instead of the
// oldest blocks being dropped here. A window that has not fetched for kFetchGrace (a paused
// monitor, a window that never fetches) is read on as before, beyond it the oldest go.
#pragma once

#include <poll.h>

#include <vector>

#include "pelmo/block_store.h"
#include "pelmo/client_figures.h"
#include "pelmo/client_window.h"
#include "pelmo/hub_connection.h"
#include "pelmo/window_table.h"

namespace pelmo {

class IoLoop {
 public:
  IoLoop(WindowTable& table, BlockStore& store, ClientFigures& figures);

  // Runs until the table is closed, then closes every connection.
  void Run();

 private:
  // Connects and writes each window, and lists the sockets to poll; the poll timeout (-1: none).
  int PreparePoll(Clock::time_point now);
  // Whether to read the window's socket this round, given how far behind its fetches are.
  bool ReadsOn(const Window& w, Clock::time_point now);
  // After the poll: the eventfd, the reads and hang-ups, then the post functions.
  void Serve();
  void Notify();

  WindowTable& table_;
  BlockStore& store_;
  HubConnections connections_;
  // One round's scratch, kept between rounds.
  std::vector<WindowPtr> live_;
  std::vector<WindowPtr> retired_;
  std::vector<WindowPtr> polled_;  // the window of each pollfd after the eventfd's
  std::vector<pollfd> fds_;
  std::vector<Note> notes_;
};

}  // namespace pelmo
