// The state that caller threads share with the I/O thread, all under one mutex: the registered
// windows with their outgoing queues, the windows unregistered and not yet closed, the requests
// waiting for replies, and whether the I/O thread is to leave. Whatever gives the I/O thread
// work wakes it through the table's eventfd.
//
// Flow control: a post never waits, connected or not, the way a window's PostMessage never
// waits. Each window holds at most kQueueBound posts not yet written to its socket (the ones the
// I/O thread has taken out for sending count until they are written). A post that finds its
// window at the bound is refused: pmPostData returns 0, nothing is queued, and the refusal is
// counted in PM_INFO_DROPPED_POSTS. A producer that must not lose data retries a refused post
// after a short pause; PM_INFO_QUEUED_POSTS tells it how much is still waiting. pmUnregister of
// a connected window first waits (up to kUnregisterWait) until its queued posts are on the
// socket, so a tool that posts and exits loses nothing while the hub reads; whatever is still
// queued after that (offline, or a stalled hub) is discarded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "pelmo/client_figures.h"
#include "pelmo/client_window.h"
#include "pelmo/request_table.h"

namespace pelmo {

// One window's figures, read together under the table's mutex.
struct WindowFigures {
  const Window* window;  // the owner of its blocks in the BlockStore
  bool connected;
  std::uint64_t clients;
  std::uint64_t dropped_posts;
  std::uint64_t hub_drops;
  std::uint64_t queued_posts;
  std::uint32_t offline;
};

class WindowTable {
 public:
  // The counters that follow the table's windows and queues are kept in figures.
  explicit WindowTable(ClientFigures& figures) : figures_(figures) {}

  // ---- The I/O thread's start and end (one registering or unregistering caller at a time) ----
  // Opens the eventfd and the table for a new I/O thread; false when no eventfd could be had.
  bool Open();
  // Asks the I/O thread to leave at its next round; no window is added from then on.
  void Close();
  bool Closed() const;
  // Once the I/O thread is joined: closes the eventfd and forgets the windows left to close.
  void Release();
  // The eventfd the I/O thread polls; set before the thread starts, closed after it ends.
  int WakeFd() const { return wake_fd_; }

  // ---- Caller threads, and post functions on the I/O thread ----
  enum class Added { kYes, kKeyTaken, kClosed };
  // Enters a window, unless its key is there already or the table is closed.
  Added Add(const WindowPtr& w);
  struct Removed {
    WindowPtr window;
    bool last;  // the table is now empty, and closed
  };
  // Takes a window out: no post call for it starts from then on, its queued posts and requests
  // are dropped, and the I/O thread closes its connection. wait_for_posts: a connected
  // window's queued posts first get up to kUnregisterWait to reach the socket.
  std::optional<Removed> Remove(pm_window* key, bool wait_for_posts);
  // Waits until no post function is running.
  void WaitCallbacksDone();
  // Queues one encoded post; 0 when the window is unknown or at kQueueBound posts.
  int Post(pm_window* key, std::vector<std::uint8_t> message);
  std::uint32_t NextRequestId();
  // Sends a request (its id in it) over the first connected window's connection and waits up
  // to kRequestTimeout for the reply: its payload, or nullopt when no window is connected, no
  // reply came, the connection closed, or the hub answered "not found" / "not stored".
  std::optional<std::vector<std::uint8_t>> Call(std::vector<std::uint8_t> message,
                                                std::uint32_t id);
  // The highest offline reason over the registered windows.
  std::uint32_t OfflineReason() const;
  // One registered window's figures; nullopt for a key not registered.
  std::optional<WindowFigures> FiguresOf(pm_window* key) const;

  // ---- The I/O thread ----
  // This round's windows, and those unregistered since the last round; false once closed.
  bool TakeRound(std::vector<WindowPtr>& live, std::vector<WindowPtr>& retired);
  // Every window, registered or left to close, as the thread leaves.
  std::vector<WindowPtr> TakeAll();
  // The window's connection is open: its registration goes ahead of the posts queued offline.
  void Connected(Window& w, std::vector<std::uint8_t> registration);
  // Its connection closed: what is not a post goes, and so do the requests it carried.
  void Disconnected(Window& w);
  bool HasOutgoing(const Window& w) const;
  // Moves up to max queued messages into batch (empty on entry); false when none are queued.
  bool TakeBatch(Window& w, std::deque<Outgoing>& batch, std::size_t max);
  // After a send: sent_posts posts were written, and what is left in batch goes back to the
  // front of the queue, in order (batch is empty on return).
  void ReturnBatch(Window& w, std::deque<Outgoing>& batch, std::size_t sent_posts);
  // The hub's reply to a request.
  void Answer(std::uint32_t id, bool ok, std::span<const std::uint8_t> payload);
  // Around the calls of post functions, which an unregister waits for.
  void BeginCallbacks();
  void EndCallbacks();

 private:
  void Wake();                   // with mutex_ held
  void DiscardPosts(Window& w);  // with mutex_ held
  void Fail(const Window& w);    // its requests, with mutex_ held

  ClientFigures& figures_;
  mutable std::mutex mutex_;
  std::condition_variable callback_done_;
  std::condition_variable drained_;  // a window's queued posts went out, or it disconnected
  std::condition_variable replies_;

  // Guarded by mutex_.
  std::map<pm_window*, WindowPtr> windows_;
  std::vector<WindowPtr> retired_;  // unregistered; the I/O thread says goodbye and closes
  RequestTable requests_;
  bool stop_ = false;
  bool in_callback_ = false;
  int wake_fd_ = -1;
};

}  // namespace pelmo
