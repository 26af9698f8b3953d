/*
 * Serves socketcand clients over TCP and hands the frames they send to a sink. Each accepted
 * connection is greeted with "< hi >", may open a channel and switch to raw mode, and its "send"
 * commands are collected per read and passed to the sink with the client's id. Broadcast formats
 * frames once and queues them to every raw-mode client except one. Clients live in `clients_`
 * under ids that are never reused. Every callback looks its client up by id, because handling a
 * message, flushing or the sink can close it. PauseReading stops reading only from clients that
 * have sent frames.
 */
#include "tran/socketcand/socketcand_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tran/base/report.h"

namespace tran {

namespace {

// Sent once, best effort without blocking, to a client refused because max_clients is reached.
constexpr std::string_view kTooMany = "< error too many clients >";
// Out of descriptors, accepting waits this long before it looks again.
constexpr std::chrono::milliseconds kAcceptPause{100};

void SetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// Only stores its arguments; nothing listens until Start.
SocketcandServer::SocketcandServer(zelk::EventLoop& loop, SocketcandServerOptions options,
                                   FrameSink sink)
    : loop_(loop), options_(std::move(options)), sink_(std::move(sink)) {}

SocketcandServer::~SocketcandServer() { Stop(); }

// The address must be an IPv4 or IPv6 literal; host names are refused. Binds, listens with a
// backlog of 16, and reads back the bound port, so port 0 yields the port the kernel chose.
bool SocketcandServer::Start(std::string* error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, options_.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options_.port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, options_.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options_.port);
    length = sizeof *v6;
  } else {
    if (error) *error = "bad listen address " + options_.address;
    return false;
  }
  // Takes errno from the call that just failed and closes any socket opened so far.
  const auto fail = [&](const char* what) {
    if (error)
      *error = std::string(what) + " " + options_.address + ":" + std::to_string(options_.port) +
               ": " + std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  };
  listen_fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail("cannot open a socket for");
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) < 0) {
    return fail("cannot listen on");
  }
  if (::listen(listen_fd_, 16) < 0) return fail("cannot listen on");
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  // `port_` is what Endpoint reports. Example: options port 0, kernel picks 40123, messages name
  // address:40123.
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The peer's user is checked only when listening on a loopback address, where every peer is a
  // local socket, and only without any_user.
  check_peer_user_ = !options_.any_user && IsLoopbackAddress(options_.address);
  our_uid_ = ::geteuid();
  loop_.Watch(listen_fd_, POLLIN, [this](short) { OnAccept(); });
  return true;
}

// Clients are closed before the listening socket. Calling Stop again finds nothing open and does
// nothing.
void SocketcandServer::Stop() {
  while (!clients_.empty()) CloseClient(clients_.begin()->first);
  accept_timer_.Stop();
  if (listen_fd_ >= 0) {
    loop_.Unwatch(listen_fd_);
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

// Accepts every pending connection until accept fails. EINTR and ECONNABORTED retry; EAGAIN and
// other errors end the round; resource errors also pause accepting.
void SocketcandServer::OnAccept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: the pending connection stays queued; look again shortly
      // instead of spinning on a listening socket that stays readable.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ReportError(std::string("socketcand server cannot accept: ") + std::strerror(errno));
        PauseAccepting();
      }
      return;
    }
    // The user check comes before the capacity check, so clients of other users never count as
    // refused for capacity.
    if (check_peer_user_ && !PeerIsOurUser(fd)) {
      // socketcand has no refusal line before "< hi >": the client sees the connection end.
      ++counters_.clients_of_other_users;
      ::close(fd);
      continue;
    }
    SetNoDelay(fd);
    if (clients_.size() >= options_.max_clients) {
      ++counters_.clients_refused;
      [[maybe_unused]] const ssize_t n =
          ::send(fd, kTooMany.data(), kTooMany.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    // Ids grow and are never reused, so a late event for a closed client finds no entry.
    const std::uint64_t id = next_id_++;
    // The callback flushes the client. Flush lets frames out only once `client.settle` has stopped
    // running.
    auto client = std::make_unique<Client>(options_.max_output_bytes, loop_,
                                           [this](Client& settled) { Flush(settled); });
    client->fd = fd;
    client->id = id;
    Client& added = *client;
    clients_.emplace(id, std::move(client));
    // Watched before the greeting, because Reply's Flush calls SetEvents for this descriptor.
    loop_.Watch(fd, EventsFor(added), [this, id](short revents) { OnClientEvent(id, revents); });
    // Reply may close the client; `added` is not used after this.
    Reply(added, "< hi >");
  }
}

// Accepts only a peer owned by this process's effective uid. Each other uid, and each distinct
// reason the owner could not be found, is reported once per server, so repeated attempts don't
// repeat the message.
bool SocketcandServer::PeerIsOurUser(int fd) {
  std::string why;
  const std::optional<uid_t> owner = options_.peer_owner(fd, &why);
  // An empty optional never equals `our_uid_`, so an unknown owner falls through to refusal.
  if (owner == our_uid_) return true;
  if (owner) {
    if (users_reported_.insert(*owner).second) {
      ReportError("refused a socketcand client of another user (uid " + std::to_string(*owner) +
                  ") on " + Endpoint());
    }
  } else if (reasons_reported_.insert(why).second) {
    ReportError("cannot tell the user of a socketcand client on " + Endpoint() + " (" + why +
                "); refused it (--listen-any-user serves every user)");
  }
  return false;
}

std::string SocketcandServer::Endpoint() const {
  return options_.address + ":" + std::to_string(port_);
}

// Stops watching the listening socket so it cannot wake the loop again at once; pending
// connections wait in the kernel's backlog meanwhile.
void SocketcandServer::PauseAccepting() {
  loop_.Unwatch(listen_fd_);
  accept_timer_.StartIn(kAcceptPause);
}

void SocketcandServer::ResumeAccepting() {
  loop_.Watch(listen_fd_, POLLIN, [this](short) { OnAccept(); });
}

// Flush can close the client and free `client`, so its id is looked up again before reading.
void SocketcandServer::OnClientEvent(std::uint64_t id, short revents) {
  const auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& client = *it->second;
  if (revents & POLLOUT) {
    Flush(client);
    if (!clients_.contains(id)) return;
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(client);
}

// Reads at most 4096 bytes per event; 0 bytes or a hard error closes the client. Messages are
// handled in order until one closes the client. All frames from this read reach the sink in one
// call.
void SocketcandServer::ReadFrom(Client& client) {
  const std::uint64_t id = client.id;
  char buffer[4096];
  const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    CloseClient(id);
    return;
  }
  const bool within_limit = client.splitter.Append(std::string_view(buffer, std::size_t(n)));
  std::vector<frame::FrameRecord> frames;
  bool open = true;
  while (open) {
    const auto message = client.splitter.Next();
    if (!message) break;
    HandleMessage(client, *message, frames);
    // `open` says whether the `client` reference is still valid.
    open = clients_.contains(id);
  }
  // Frames accepted before a client was dropped still go onto the bus.
  if (!frames.empty()) {
    counters_.frames_received += frames.size();
    // A client's first frames make it subject to PauseReading. If reading is already paused, its
    // events are updated now so it stops reading at once.
    if (open && !client.sent_frames) {  // `client` is gone when it was closed
      client.sent_frames = true;
      if (reading_paused_) loop_.SetEvents(client.fd, EventsFor(client));
    }
    // The sink may close clients, so the limit check below finds the id again.
    sink_(frames, id);  // may broadcast to this server's clients, or pause reading
  }
  // An overlong message drops the client only after the complete messages before it are handled.
  if (!within_limit && clients_.contains(id)) {
    ++counters_.clients_dropped;
    CloseClient(id);
  }
}

// Send needs an opened channel and gets no reply. Raw mode needs an opened channel and starts the
// settle time only on its first request. Bad commands are answered with the parser's text.
void SocketcandServer::HandleMessage(Client& client, const std::string& inner,
                                     std::vector<frame::FrameRecord>& frames) {
  const Command command = ParseCommand(inner);
  switch (command.kind) {
    case CommandKind::kOpen:
      client.opened = true;
      return Reply(client, "< ok >");
    case CommandKind::kRawmode:
      if (!client.opened) return Reply(client, "< error no channel open >");
      if (!client.rawmode) {
        client.rawmode = true;
        // While `settle` runs, Flush sends replies but holds queued frames back.
        client.settle.StartIn(options_.rawmode_settle);
      }
      return Reply(client, "< ok >");
    case CommandKind::kEcho:
      return Reply(client, "< echo >");
    case CommandKind::kSend:
      if (!client.opened) return Reply(client, "< error no channel open >");
      frames.push_back(command.record);
      return;
    case CommandKind::kBad:
      return Reply(client, "< error " + command.text + " >");
    case CommandKind::kUnknown:
      return Reply(client, "< error unknown command >");
  }
}

// A full reply buffer means the peer sends commands but reads no replies, so it is dropped instead
// of queued further.
void SocketcandServer::Reply(Client& client, std::string_view text) {
  if (!client.output.AddReply(text)) {
    // It sends commands but reads no replies: a broken peer.
    ++counters_.clients_dropped;
    CloseClient(client.id);
    return;
  }
  Flush(client);
}

// Writability is watched only for a blocked flush made while frames are allowed; during settling
// no POLLOUT is asked for.
void SocketcandServer::Flush(Client& client) {
  const bool frames_allowed = !client.settle.Running();
  const auto result = client.output.FlushTo(client.fd, frames_allowed);
  if (result == TcpOutput::Flush::kError) {
    CloseClient(client.id);
    return;
  }
  client.waiting_writable = result == TcpOutput::Flush::kBlocked && frames_allowed;
  loop_.SetEvents(client.fd, EventsFor(client));
}

// POLLIN is removed only when reading is paused and the client has sent frames, so clients that
// only read keep being served.
short SocketcandServer::EventsFor(const Client& client) const {
  const bool paused = reading_paused_ && client.sent_frames;
  return static_cast<short>((paused ? 0 : POLLIN) | (client.waiting_writable ? POLLOUT : 0));
}

// Does nothing if the state is unchanged; otherwise recomputes the events of every client.
void SocketcandServer::PauseReading(bool paused) {
  if (paused == reading_paused_) return;
  reading_paused_ = paused;
  for (const auto& [id, client] : clients_) loop_.SetEvents(client->fd, EventsFor(*client));
}

// Gives every record the same time, in microseconds. Example: tv_sec 2, tv_usec 500 gives 2000500.
void SocketcandServer::Broadcast(std::span<const frame::FrameRecord> records, const timeval& time,
                                 std::uint64_t skip_client) {
  const std::vector<FrameTime> times(
      records.size(), static_cast<FrameTime>(time.tv_sec) * 1'000'000 + time.tv_usec);
  Broadcast(records, times, skip_client);
}

// The bytes are formatted once into `scratch_` and queued to each raw-mode client except
// `skip_client`. A client whose output refuses them has the whole batch counted as dropped.
void SocketcandServer::Broadcast(std::span<const frame::FrameRecord> records,
                                 std::span<const FrameTime> times, std::uint64_t skip_client) {
  if (records.empty() || clients_.empty()) return;
  scratch_.clear();
  for (std::size_t i = 0; i < records.size(); ++i) {
    // One space before each frame: python-can's socketcand reader drops the first byte left
    // over after the whole messages of each recv(), so a frame cut by a recv boundary would
    // lose its '<' (and the frame) if that byte were not a space. Before the frame, not after
    // it: a read that ends with a frame then leaves nothing over for the reader to warn of.
    // Readers skip to '<' anyway.
    scratch_ += ' ';
    AppendFrameMessage(scratch_, records[i], ToTimeval(times[i]));
  }
  std::vector<std::uint64_t> ready;
  for (auto& [id, client] : clients_) {
    if (id == skip_client || !client->rawmode) continue;
    if (!client->output.AddFrames(scratch_)) {
      counters_.frames_dropped += records.size();
      continue;
    }
    ready.push_back(id);
  }
  // Flushing may close a client, so it runs after the walk over the map.
  for (const std::uint64_t id : ready) {
    const auto it = clients_.find(id);
    if (it != clients_.end()) Flush(*it->second);
  }
}

// The most queued output of any one client; 0 with no clients.
std::size_t SocketcandServer::LargestClientBacklogBytes() const {
  std::size_t largest = 0;
  for (const auto& [id, client] : clients_) largest = std::max(largest, client->output.Bytes());
  return largest;
}

// Erasing destroys the Client, so any reference to it is invalid afterwards. An unknown id does
// nothing.
void SocketcandServer::CloseClient(std::uint64_t id) {
  const auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& client = *it->second;
  loop_.Unwatch(client.fd);
  ::close(client.fd);
  clients_.erase(it);
}

}  // namespace tran
