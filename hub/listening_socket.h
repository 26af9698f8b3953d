// The hub's listening socket on the bus path. Opening it prepares the socket's directory,
// then checks and binds under a lock file, so that two hubs starting at once cannot both take
// the path: a path where a live hub answers is never taken, a stale socket file (its hub gone)
// is replaced, any other file there is refused. Closing it removes the socket file, unless a
// newer hub has replaced it since.
//
// Threads: whichever thread opens it, then the hub's loop thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "hub/hub.h"

namespace pelmo {

class ListeningSocket {
 public:
  // A connection accepted from a peer of this user.
  struct Peer {
    int fd;
    long pid;  // of the process that connected; 0 when unknown
  };

  explicit ListeningSocket(std::string path) : path_(std::move(path)) {}
  ~ListeningSocket() { Close(); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  // kAlreadyServed when a live hub answers on the path; kFailed with `error` set otherwise.
  HubStart Open(std::string* error);
  void Close();

  // The next waiting connection of a peer of this user; a peer of another user is told so and
  // closed. nullopt once none waits (or on a transient error: the loop tells when to retry).
  std::optional<Peer> Accept();

  int Fd() const { return fd_; }

 private:
  HubStart Bind(std::string* error);

  std::string path_;
  int fd_ = -1;
  ino_t inode_ = 0;  // of the socket file it bound
};

}  // namespace pelmo
