#include "pelmo/hub_connection.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "contract/bus_address.h"
#include "contract/protocol.h"

namespace pelmo {

namespace {

// Packets read per recvmmsg call (each with a buffer of the largest packet size), and per
// window and loop round.
constexpr std::size_t kRecvBatch = 8;
constexpr int kReadBudget = 64;
// Messages taken out of a window's queue per send round.
constexpr std::size_t kSendBatch = 64;

// Why a connect() to the bus address failed, as an offline reason.
std::uint32_t ReasonForConnectError(int error) {
  switch (error) {
    case ENOENT:
    case ECONNREFUSED:
      return PM_OFFLINE_NO_HUB;
    case EAGAIN:
      return PM_OFFLINE_CONNECTING;  // the hub's backlog is full: it is there, and busy
    case EACCES:
    case EPERM:
      return PM_OFFLINE_NOT_PERMITTED;
    default:
      return PM_OFFLINE_ERROR;
  }
}

// Connects to the bus address and keeps the connection only if the hub is trusted; the fd, or
// -1 with the window's offline reason set.
int ConnectTrustedHub(Window& w) {
  const int fd = ConnectBus(w.path);
  if (fd < 0) {
    w.offline.store(ReasonForConnectError(-fd));
    return -1;
  }
  if (!HubTrusted(fd)) {
    ::close(fd);
    w.offline.store(PM_OFFLINE_HUB_OF_OTHER_USER);
    return -1;
  }
  // Connected to a trusted hub: what kept the window off before no longer holds, except a
  // refusal by the hub, which it repeats on each attempt (the reason must not flicker meanwhile).
  if (w.offline.load() != PM_OFFLINE_REFUSED_BY_HUB) w.offline.store(PM_OFFLINE_CONNECTING);
  return fd;
}

// Whether a packet is the hub's refusal of this process's user.
bool IsWrongPeerError(std::span<const std::uint8_t> packet) {
  const auto m = ParseMessage(packet);
  return m && m->type == MsgType::kError &&
         m->a == static_cast<std::uint32_t>(WireError::kWrongPeer);
}

// Reads what is left on a connection about to close, for the hub's refusal: a hub that refuses
// this user closes at once, so writing the registration can fail before its error was read. A
// hub that closed with our registration unread leaves ECONNRESET pending; the kernel reports it
// on the first read and the queued packets after it.
void NoteRefusal(Window& w) {
  std::array<std::uint8_t, kHeaderSize + 256> buffer;  // error messages are short
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(w.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;
    if (n < 0) continue;
    if (IsWrongPeerError({buffer.data(), static_cast<std::size_t>(n)})) {
      w.offline.store(PM_OFFLINE_REFUSED_BY_HUB);
      return;
    }
  }
}

void BackOff(Window& w, Clock::time_point now) {
  w.next_attempt = now + w.backoff;
  w.backoff = std::min(w.backoff * 2, kMaxBackoff);
}

}  // namespace

HubConnections::HubConnections(WindowTable& table, BlockStore& store, ClientFigures& figures)
    : table_(table), store_(store), figures_(figures), buffer_(kRecvBatch * kMaxMessage) {}

void HubConnections::TryConnect(const WindowPtr& w, Clock::time_point now) {
  const int fd = ConnectTrustedHub(*w);
  if (fd < 0) {
    BackOff(*w, now);
    return;
  }
  w->fd = fd;
  w->hub_dropped_seen = 0;
  table_.Connected(*w, EncodeMessage(MsgType::kRegister, w->value, 0, AsBytes(w->name)));
}

void HubConnections::Disconnect(const WindowPtr& w, Clock::time_point now) {
  if (w->fd < 0) return;
  NoteRefusal(*w);
  ::close(w->fd);
  w->fd = -1;
  BackOff(*w, now);
  // A refusal stays the reason until a hub accepts the window.
  std::uint32_t on_bus = PM_OFFLINE_NONE;
  w->offline.compare_exchange_strong(on_bus, PM_OFFLINE_CONNECTING);
  table_.Disconnected(*w);
}

void HubConnections::SayGoodbye(const WindowPtr& w, Clock::time_point now) {
  if (w->fd < 0) return;
  const auto bye = EncodeMessage(MsgType::kUnregister, 0, 0);
  ::send(w->fd, bye.data(), bye.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  Disconnect(w, now);
}

void HubConnections::Read(const WindowPtr& w, std::vector<Note>& notes) {
  // Several packets per system call; buffer_ holds kRecvBatch packets of the largest size.
  std::array<mmsghdr, kRecvBatch> msgs{};
  std::array<iovec, kRecvBatch> iovs{};
  for (int round = 0; round < kReadBudget / static_cast<int>(kRecvBatch) && w->fd >= 0; ++round) {
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      iovs[i] = {buffer_.data() + i * kMaxMessage, kMaxMessage};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(w->fd, msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
      Disconnect(w, Clock::now());
      return;
    }
    for (int i = 0; i < got && w->fd >= 0; ++i) {
      if (!Handle(w, msgs[i], notes)) {
        // Closed, or a message no hub sends: start over with a fresh connection.
        Disconnect(w, Clock::now());
        return;
      }
    }
    if (got < static_cast<int>(kRecvBatch)) return;  // drained
  }
}

bool HubConnections::Handle(const WindowPtr& w, const mmsghdr& packet, std::vector<Note>& notes) {
  const std::size_t n = packet.msg_len;
  if (n == 0 || (packet.msg_hdr.msg_flags & MSG_TRUNC)) return false;
  const auto m =
      ParseMessage({static_cast<const std::uint8_t*>(packet.msg_hdr.msg_iov->iov_base), n});
  if (!m) return false;
  switch (m->type) {
    case MsgType::kDeliver:
      if (w->active.load()) {
        const std::uint32_t handle = store_.Add(w.get(), m->payload);
        notes.push_back({w, m->a, handle});
      }
      break;
    case MsgType::kReply:
      table_.Answer(m->a, m->b != 0, m->payload);
      break;
    case MsgType::kInfo:
      // The hub has accepted the registration: the next outage starts the back-off afresh.
      w->backoff = kFirstBackoff;
      w->offline.store(PM_OFFLINE_NONE);
      figures_.clients.store(m->a);
      w->clients.store(m->a);
      if (m->b > w->hub_dropped_seen) {
        figures_.hub_drops.fetch_add(m->b - w->hub_dropped_seen);
        w->hub_drops.fetch_add(m->b - w->hub_dropped_seen);
      }
      w->hub_dropped_seen = m->b;
      break;
    case MsgType::kError:
      // The hub closes the connection next and the reconnect handles it; a refusal of this
      // user is remembered as the reason.
      if (m->a == static_cast<std::uint32_t>(WireError::kWrongPeer)) {
        w->offline.store(PM_OFFLINE_REFUSED_BY_HUB);
      }
      break;
    default:
      break;
  }
  return true;
}

void HubConnections::Flush(const WindowPtr& w, Clock::time_point now) {
  while (w->fd >= 0 && table_.TakeBatch(*w, batch_, kSendBatch)) {
    bool failed = false;
    bool blocked = false;
    std::size_t sent_posts = 0;
    while (!batch_.empty()) {
      const auto& bytes = batch_.front().bytes;
      if (::send(w->fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        blocked = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        failed = !blocked;
        break;
      }
      if (batch_.front().is_post) ++sent_posts;
      batch_.pop_front();
    }
    table_.ReturnBatch(*w, batch_, sent_posts);
    if (failed) Disconnect(w, now);
    if (failed || blocked) return;
  }
}

}  // namespace pelmo
