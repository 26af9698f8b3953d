// The hub's loop thread owns the listening socket, every client connection and every queue;
// only it reads or writes them, and every method runs there (see hub.h).
#include "hub/hub.h"

#include <poll.h>

#include <algorithm>
#include <list>
#include <map>
#include <utility>

#include "contract/bus_address.h"
#include "contract/bus_codes.h"
#include "contract/protocol.h"
#include "hub/client_connection.h"
#include "hub/listening_socket.h"
#include "hub/public_values.h"
#include "loop/event_loop.h"
#include "loop/timer.h"

namespace pelmo {

struct Hub::Impl final : ClientConnection::Reader {
  using Clock = std::chrono::steady_clock;

  // What exists while the hub serves: made by Start(), gone at Stop(). A task deferred to the
  // end of a round holds it weakly, so it does nothing once the hub has stopped (or is gone),
  // even when the host's loop runs it later.
  struct Serving {
    Serving(zelk::EventLoop& loop, std::unique_ptr<ListeningSocket> listener, Impl& hub)
        : loop(loop), listener(std::move(listener)), hold_timer(loop, [&hub] { hub.EndRound(); }) {}
    ~Serving() { loop.Unwatch(listener->Fd()); }

    zelk::EventLoop& loop;
    std::unique_ptr<ListeningSocket> listener;
    std::list<ClientConnection> clients;  // stable addresses: their watches point at them
    // At the end of the earliest running read hold: the clients whose hold ended are watched
    // for input again.
    zelk::Timer hold_timer;
    bool round_requested = false;
    bool count_changed = false;  // clients registered or left: each is told at the round's end
  };

  HubOptions options;
  std::string path;
  PostObserver observer;
  std::map<std::string, HostAnswer, std::less<>> host_answers;
  PublicValues values;
  HubStats stats;
  std::uint32_t posters_paused = 0;             // reasons given to PausePosters, as bits
  std::unique_ptr<std::uint8_t[]> recv_buffer;  // kRecvBatch packets, not zero-filled
  std::shared_ptr<Serving> serving;             // null while the hub does not serve

  bool MayRead(const ClientConnection& c) const override {
    return !c.PostsToHost() || posters_paused == 0;
  }
  void Handle(ClientConnection& c, const Message& m) override;

  HubStart Serve(zelk::EventLoop& loop, std::string* error);
  void Accept();
  void OnClientEvents(ClientConnection& c, short revents);
  void ReadWithHold(ClientConnection& c);
  void CloseClient(ClientConnection& c, std::optional<WireError> reason = std::nullopt);

  void OnRegister(ClientConnection& c, const Message& m);
  void OnUnregister(ClientConnection& c);
  void OnPost(ClientConnection& c, const Message& m);
  void OnGetVariable(ClientConnection& c, const Message& m);
  void OnSetString(ClientConnection& c, const Message& m);
  void OnGetString(ClientConnection& c, const Message& m);
  void OnQuery(ClientConnection& c, const Message& m);
  void Reply(ClientConnection& c, std::uint32_t id, std::uint32_t status,
             std::span<const std::uint8_t> payload = {}, MsgType type = MsgType::kReply);

  bool HasRecipient(std::uint32_t code, const ClientConnection* sender) const;
  void Route(std::uint32_t code, const Packet& packet, const ClientConnection* sender);

  void RequestRound();
  void EndRound();
  void SetWatches(Clock::time_point now);
  void ArmHoldTimer(Clock::time_point now);
  void ShutDown();
};

HubStart Hub::Impl::Serve(zelk::EventLoop& loop, std::string* error) {
  if (serving) {
    if (error) *error = "hub already started";
    return HubStart::kFailed;
  }
  auto listener = std::make_unique<ListeningSocket>(path);
  const HubStart opened = listener->Open(error);
  if (opened != HubStart::kStarted) return opened;
  if (!recv_buffer) recv_buffer.reset(new std::uint8_t[kRecvBatch * kMaxMessage]);
  serving = std::make_shared<Serving>(loop, std::move(listener), *this);
  loop.Watch(serving->listener->Fd(), POLLIN, [this](short) {
    Accept();
    RequestRound();
  });
  return HubStart::kStarted;
}

void Hub::Impl::Accept() {
  while (const auto peer = serving->listener->Accept()) {
    ClientConnection& c = serving->clients.emplace_back(serving->loop, peer->fd, peer->pid);
    c.Watch([this, &c](short revents) { OnClientEvents(c, revents); });
  }
}

void Hub::Impl::OnClientEvents(ClientConnection& c, short revents) {
  if (revents & POLLNVAL) {
    CloseClient(c);
  } else if (revents & (POLLIN | POLLHUP | POLLERR)) {
    // A closed peer is read to its end first: its last posts still count.
    ReadWithHold(c);
  }
  // What was read is routed; the round's end sends it, and what POLLOUT made room for.
  RequestRound();
}

// Reads a client and, once it is read empty after taking something, holds its next read for
// HubOptions::read_hold.
void Hub::Impl::ReadWithHold(ClientConnection& c) {
  int packets = 0;
  const ClientConnection::ReadEnd end = c.Read(recv_buffer.get(), *this, packets);
  switch (end) {
    case ClientConnection::ReadEnd::kDrained:
    case ClientConnection::ReadEnd::kMoreWaiting:
      break;
    case ClientConnection::ReadEnd::kPeerGone:
      CloseClient(c);
      break;
    case ClientConnection::ReadEnd::kOversized:
      CloseClient(c, WireError::kOversized);
      break;
    case ClientConnection::ReadEnd::kMalformed:
      CloseClient(c, WireError::kMalformed);
      break;
  }
  c.HoldAfterRead(end, packets, options.read_hold);
}

// With a reason, the connection is closed for a bad message and the client learns why.
void Hub::Impl::CloseClient(ClientConnection& c, std::optional<WireError> reason) {
  if (c.Closed()) return;
  if (reason) ++stats.bad_messages;
  if (c.Close(reason)) {
    --stats.clients;
    serving->count_changed = true;
  }
}

void Hub::Impl::Handle(ClientConnection& c, const Message& m) {
  switch (m.type) {
    case MsgType::kRegister:
      return OnRegister(c, m);
    case MsgType::kUnregister:
      return OnUnregister(c);
    case MsgType::kPost:
      return OnPost(c, m);
    case MsgType::kSetVar:
      values.SetVariable(AsText(m.payload), static_cast<std::int32_t>(m.b));
      return Reply(c, m.a, 1);
    case MsgType::kGetVar:
      return OnGetVariable(c, m);
    case MsgType::kSetStr:
      return OnSetString(c, m);
    case MsgType::kGetStr:
      return OnGetString(c, m);
    case MsgType::kQuery:
      return OnQuery(c, m);
    case MsgType::kDeliver:
    case MsgType::kReply:
    case MsgType::kInfo:
    case MsgType::kError:
    case MsgType::kAnswer:
      return CloseClient(c, WireError::kMalformed);  // only the hub sends these
  }
}

void Hub::Impl::OnRegister(ClientConnection& c, const Message& m) {
  if (!c.Register(m.a, AsText(m.payload))) return CloseClient(c, WireError::kBadField);
  ++stats.clients;
  serving->count_changed = true;
}

void Hub::Impl::OnUnregister(ClientConnection& c) {
  if (!c.Unregister()) return CloseClient(c, WireError::kBadField);
  --stats.clients;
  serving->count_changed = true;
}

void Hub::Impl::OnPost(ClientConnection& c, const Message& m) {
  if (!c.Registered()) return CloseClient(c, WireError::kBadField);
  // A host that observes posts is the bus's bridge: a monitor's frames go to it alone, and
  // every client gets them back as the bridge's delivery. Without a host (pelmo_hub alone) a
  // bridge can only be a client, so they are routed like any other block.
  const bool host_only = observer && IsForTheBridge(m.a);
  if (!host_only && HasRecipient(m.a, &c)) {
    Route(m.a,
          std::make_shared<const std::vector<std::uint8_t>>(
              EncodeMessage(MsgType::kDeliver, m.a, 0, m.payload)),
          &c);
  }
  if (observer) {
    c.SetPostsToHost();
    observer(m.a, m.payload);
  }
}

void Hub::Impl::OnGetVariable(ClientConnection& c, const Message& m) {
  const auto value = values.Variable(AsText(m.payload));
  if (!value) return Reply(c, m.a, 0);
  const std::int32_t v = *value;
  Reply(c, m.a, 1, {reinterpret_cast<const std::uint8_t*>(&v), sizeof v});
}

// The payload is the name (its length in b, checked by the parser) followed by the text.
void Hub::Impl::OnSetString(ClientConnection& c, const Message& m) {
  const std::string_view payload = AsText(m.payload);
  values.SetString(payload.substr(0, m.b), payload.substr(m.b));
  Reply(c, m.a, 1);
}

void Hub::Impl::OnGetString(ClientConnection& c, const Message& m) {
  const std::string* text = values.String(AsText(m.payload));
  if (!text) return Reply(c, m.a, 0);
  Reply(c, m.a, 1, AsBytes(*text));
}

void Hub::Impl::OnQuery(ClientConnection& c, const Message& m) {
  const auto host = host_answers.find(AsText(m.payload));
  if (host == host_answers.end()) return Reply(c, m.a, 0, {}, MsgType::kAnswer);
  std::vector<ClientView> views;
  for (const auto& other : serving->clients) {
    if (other.Registered())
      views.push_back({other.Name(), other.Pid(), other.Backlog(), other.Dropped()});
  }
  std::string answer = host->second(views);
  if (answer.size() > kMaxPayload) answer.resize(kMaxPayload);
  Reply(c, m.a, 1, AsBytes(answer), MsgType::kAnswer);
}

void Hub::Impl::Reply(ClientConnection& c, std::uint32_t id, std::uint32_t status,
                      std::span<const std::uint8_t> payload, MsgType type) {
  c.QueueReply(EncodeMessage(type, id, status, payload));
}

bool Hub::Impl::HasRecipient(std::uint32_t code, const ClientConnection* sender) const {
  return std::any_of(serving->clients.begin(), serving->clients.end(),
                     [&](const ClientConnection& c) {
                       return &c != sender && c.Registered() && RoutesTo(code, c.Value());
                     });
}

void Hub::Impl::Route(std::uint32_t code, const Packet& packet, const ClientConnection* sender) {
  for (auto& c : serving->clients) {
    if (&c == sender || !c.Registered() || !RoutesTo(code, c.Value())) continue;
    if (c.QueueBlock(packet, options.client_queue_blocks, options.client_queue_bytes)) {
      ++stats.blocks_routed;
    } else {
      ++stats.blocks_dropped;
    }
  }
}

void Hub::Impl::RequestRound() {
  if (serving->round_requested) return;
  serving->round_requested = true;
  serving->loop.Defer([this, token = std::weak_ptr<Serving>(serving)] {
    if (token.lock()) EndRound();
  });
}

// Once per loop round with hub activity: reports changed client counts, sends what is queued,
// forgets closed clients and sets what each socket is watched for.
void Hub::Impl::EndRound() {
  Serving& s = *serving;
  s.round_requested = false;
  if (s.count_changed) {
    s.count_changed = false;
    for (auto& c : s.clients) c.ReportClients();
  }
  for (auto& c : s.clients) {
    if (!c.Flush(static_cast<std::uint32_t>(stats.clients))) CloseClient(c);
  }
  s.clients.remove_if([](const ClientConnection& c) { return c.Closed(); });
  const auto now = Clock::now();
  SetWatches(now);
  ArmHoldTimer(now);
}

// A client in its read hold, or paused, is watched for output only, and not at all while it
// has none: any packet arriving on a watched socket would wake the loop, wanted or not.
void Hub::Impl::SetWatches(Clock::time_point now) {
  for (auto& c : serving->clients) {
    const bool readable = c.ReadAfter() <= now && MayRead(c);
    c.WatchFor(static_cast<short>((readable ? POLLIN : 0) | (c.HasOutput() ? POLLOUT : 0)));
  }
}

// Keeps the hold timer at the end of the earliest running read hold.
void Hub::Impl::ArmHoldTimer(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  for (const auto& c : serving->clients) {
    if (c.ReadAfter() > now && (!next || c.ReadAfter() < *next)) next = c.ReadAfter();
  }
  if (next) {
    serving->hold_timer.StartAt(*next);
  } else {
    serving->hold_timer.Stop();
  }
}

// What is queued goes out as far as the sockets take it without waiting; then every socket
// closes.
void Hub::Impl::ShutDown() {
  for (auto& c : serving->clients) {
    if (!c.Flush(static_cast<std::uint32_t>(stats.clients))) CloseClient(c);
  }
  serving.reset();
  stats.clients = 0;
}

Hub::Hub(HubOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.client_queue_blocks == 0) impl_->options.client_queue_blocks = 1;
  impl_->path = impl_->options.path.empty() ? DefaultBusPath() : impl_->options.path;
}

Hub::~Hub() { Stop(); }

void Hub::SetPostObserver(PostObserver observer) { impl_->observer = std::move(observer); }

void Hub::SetHostAnswer(std::string name, HostAnswer fn) {
  impl_->host_answers[std::move(name)] = std::move(fn);
}

HubStart Hub::Start(zelk::EventLoop& loop, std::string* error) { return impl_->Serve(loop, error); }

void Hub::Stop() {
  if (impl_->serving) impl_->ShutDown();
}

void Hub::Deliver(std::uint32_t code, std::span<const std::uint8_t> block) {
  Impl& d = *impl_;
  if (block.size() > kMaxPayload) {
    ++d.stats.blocks_dropped;
    return;
  }
  if (!d.serving) return;
  d.Route(code,
          std::make_shared<const std::vector<std::uint8_t>>(
              EncodeMessage(MsgType::kDeliver, code, 0, block)),
          nullptr);
  d.RequestRound();
}

void Hub::PausePosters(std::uint32_t reason) {
  // Takes effect at the next read; the round's end stops watching the paused clients.
  impl_->posters_paused |= reason;
}

void Hub::ResumePosters(std::uint32_t reason) {
  Impl& d = *impl_;
  const std::uint32_t was = std::exchange(d.posters_paused, d.posters_paused & ~reason);
  // Once the last reason is gone, the paused clients are watched for input again.
  if (was != 0 && d.posters_paused == 0 && d.serving) d.RequestRound();
}

void Hub::ReadHeldClients() {
  Impl& d = *impl_;
  if (!d.serving) return;
  bool read = false;
  for (auto& c : d.serving->clients) {
    if (c.Closed() || !c.Held() || !d.MayRead(c)) continue;
    d.ReadWithHold(c);
    // The host's next hold end reads the client again; the hub's own timer, a little later,
    // only serves when the host's holds stop.
    if (c.Held()) c.ExtendHold(d.options.read_hold / 4);
    read = true;
  }
  if (read) d.RequestRound();
}

const std::string& Hub::Path() const { return impl_->path; }

HubStats Hub::Stats() const { return impl_->stats; }

std::size_t Hub::LargestClientBacklog() const {
  std::size_t largest = 0;
  if (!impl_->serving) return largest;
  for (const auto& c : impl_->serving->clients) largest = std::max(largest, c.Backlog());
  return largest;
}

}  // namespace pelmo
