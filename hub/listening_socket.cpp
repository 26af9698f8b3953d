#include "hub/listening_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "contract/bus_address.h"
#include "contract/protocol.h"

namespace pelmo {

namespace {

// Holds an exclusive flock on a file for as long as it lives.
class LockFile {
 public:
  explicit LockFile(const std::string& path)
      : fd_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_;
};

HubStart Failed(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return HubStart::kFailed;
}

// What failed, and why: `err` is the errno it left, taken before the text is built.
std::string Why(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace

HubStart ListeningSocket::Open(std::string* error) {
  if (!PrepareBusDirectory(path_, error)) return HubStart::kFailed;
  const std::string lock_path = path_ + ".lock";
  const LockFile lock(lock_path);
  if (!lock.Held()) {
    const int err = errno;
    return Failed(error, Why("cannot open " + lock_path, err));
  }

  const int probe = ConnectBus(path_);
  if (probe >= 0 || probe == -EAGAIN) {  // EAGAIN: a live hub with a full backlog
    if (probe >= 0) ::close(probe);
    if (error) *error = "a hub already serves " + path_;
    return HubStart::kAlreadyServed;
  }
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Failed(error, path_ + " exists and is not a socket");
    if (probe != -ECONNREFUSED)
      return Failed(error, "cannot probe " + path_ + ": " + std::strerror(-probe));
    ::unlink(path_.c_str());  // stale: its hub is gone
  }
  return Bind(error);
}

// Binds and listens; the lock file is held.
HubStart ListeningSocket::Bind(std::string* error) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    return Failed(error, Why("socket", err));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());  // fits: the directory check says so
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return Failed(error, Why("cannot bind " + path_, err));
  }
  if (::listen(fd, 128) != 0) {
    const int err = errno;
    ::unlink(path_.c_str());
    ::close(fd);
    return Failed(error, Why("listen", err));
  }
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
  fd_ = fd;
  return HubStart::kStarted;
}

void ListeningSocket::Close() {
  if (fd_ < 0) return;
  // Remove the socket file only if it is still ours (not a newer hub's).
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

std::optional<ListeningSocket::Peer> ListeningSocket::Accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    if (PeerUid(fd) != static_cast<long>(::geteuid())) {
      const auto error =
          EncodeMessage(MsgType::kError, static_cast<std::uint32_t>(WireError::kWrongPeer), 0,
                        AsBytes("peer of another user"));
      ::send(fd, error.data(), error.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
    return Peer{fd, known ? static_cast<long>(credentials.pid) : 0};
  }
}

}  // namespace pelmo
