// A client of a remote socketcand daemon in raw mode:
//   server "< hi >", we "< open CHANNEL >", server "< ok >", we "< rawmode >", server "< ok >",
//   then the server streams "< frame ... >" and we send "< send ... >".
// A dropped link (or a refused handshake) is retried with a doubling back-off. Frames to send
// while the link is down are dropped and counted.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "loop/timer.h"
#include "tran/base/report.h"
#include "tran/base/say_once.h"
#include "tran/can/can_source.h"
#include "tran/socketcand/remote_clock.h"
#include "tran/socketcand/socketcand_client_source.h"
#include "tran/socketcand/socketcand_protocol.h"
#include "tran/socketcand/tcp_output.h"

namespace tran {

namespace {

enum class LinkState { kDown, kConnecting, kWaitHi, kWaitOpen, kWaitRaw, kStreaming };

// Each client instance owns at most one socket at a time. Socket events and the retry timer move
// `state_` through LinkState, and CloseSocket returns it to kDown whatever step failed.
class SocketcandClientSource final : public CanSource {
 public:
  explicit SocketcandClientSource(SocketcandClientOptions options)
      : options_(std::move(options)),
        output_(options_.max_output_bytes),
        backoff_(options_.min_backoff) {}
  ~SocketcandClientSource() override { Stop(); }

  // Start always reports success. An unresolvable host or a refused connect only goes through
  // LinkDown, which schedules a retry. `loop_` and the timer's loop are set before Connect because
  // Connect and LinkDown use both.
  bool Start(zelk::EventLoop& loop, ReceiveFn on_receive, std::string*) override {
    loop_ = &loop;
    retry_timer_.UseLoop(loop);
    on_receive_ = std::move(on_receive);
    Connect();  // a failure here is retried like a dropped link
    return true;
  }

  // A null `loop_` means never started or already stopped, so a second call, including the
  // destructor's, does nothing.
  void Stop() override {
    if (!loop_) return;
    retry_timer_.Stop();
    CloseSocket();
    loop_ = nullptr;
  }

  // Only records the output buffer takes are accepted, and none while the link is not streaming.
  // The rest are counted as dropped. Example: 5 records, buffer full after 3, returns 3 and adds 2
  // to tx_dropped.
  std::size_t Transmit(std::span<const frame::FrameRecord> records, std::uint64_t) override {
    std::size_t accepted = 0;
    if (state_ == LinkState::kStreaming) {
      // Echoed by the bridge as they are accepted: remote frames after them come later.
      clock_.Floor(FrameTimeNow());
      for (; accepted < records.size(); ++accepted) {
        if (!output_.AddFrames(FormatSendMessage(records[accepted]))) break;
      }
      // One flush for the whole batch, after all accepted frames are queued.
      Flush();
    }
    counters_.tx_dropped += records.size() - accepted;
    return accepted;
  }

  SourceCounters Counters() const override { return counters_; }
  // Every state between kDown and kStreaming, handshake steps included, shows as "connecting".
  SourceStatus Status() const override {
    return {state_ == LinkState::kStreaming ? "connected"
            : state_ == LinkState::kDown    ? "down"
                                            : "connecting",
            {},
            {},
            {}};
  }
  std::string LogName() const override { return options_.channel; }

 private:
  // Only the first address getaddrinfo returns is tried. Each failure, whether resolving, opening
  // the socket or an immediate connect error, goes through LinkDown and so is retried after the
  // back-off.
  void Connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.port);
    const int rc = ::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      LinkDown(std::string("cannot resolve ") + options_.host + ": " + gai_strerror(rc));
      return;
    }
    // The socket is non-blocking, so connect usually returns EINPROGRESS. Its outcome shows up
    // later as writability in OnSocketEvent.
    fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) < 0 && errno != EINPROGRESS) {
      ::close(fd_);
      fd_ = -1;
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
      LinkDown("cannot connect to " + Peer() + ": " + std::strerror(errno));
      return;
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    state_ = LinkState::kConnecting;
    loop_->Watch(fd_, POLLOUT, [this](short revents) { OnSocketEvent(revents); });
  }

  // In kConnecting, the first event decides the connect's result through SO_ERROR. After that,
  // POLLOUT drains queued output and readable or hang-up events go to OnReadable.
  void OnSocketEvent(short revents) {
    if (state_ == LinkState::kConnecting) {
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        LinkDown("cannot connect to " + Peer() + ": " + std::strerror(error));
        return;
      }
      // Only reads are watched from here until the server's greeting arrives.
      state_ = LinkState::kWaitHi;
      loop_->SetEvents(fd_, POLLIN);
      return;
    }
    if (revents & POLLOUT) Flush();
    // Flush may have dropped the link and closed `fd_`, so the descriptor is checked again before
    // reading.
    if (fd_ >= 0 && (revents & (POLLIN | POLLHUP | POLLERR))) OnReadable();
  }

  // One recv per event; 0 bytes means the server closed the link. Frames from all complete
  // messages are gathered into one batch. Their remote timestamps are mapped to local time against
  // the read's arrival time, and the batch is delivered in a single call.
  void OnReadable() {
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      LinkDown("link to " + Peer() + " dropped" +
               (n < 0 ? std::string(": ") + std::strerror(errno) : std::string()));
      return;
    }
    // False when the splitter's limit is exceeded. The link is dropped only after the complete
    // messages before that point are handled.
    const bool within_limit = splitter_.Append(std::string_view(buffer, static_cast<size_t>(n)));
    batch_.clear();
    remote_times_.clear();
    times_.clear();
    arrival_ = FrameTimeNow();
    // A handshake reply that fails calls LinkDown, which sets `fd_` to -1 and ends the loop early.
    while (fd_ >= 0) {
      const auto message = splitter_.Next();
      if (!message) break;
      OnMessage(*message);
    }
    // Frames parsed before the link dropped in this same read are still delivered.
    if (!batch_.empty()) {
      clock_.Map(remote_times_, arrival_, times_);
      on_receive_(batch_, times_, {options_.channel, Direction::kReceived});
    }
    if (fd_ >= 0 && !within_limit) LinkDown("overlong message from " + Peer());
  }

  // Each handshake state accepts one expected reply, sends the next command and advances. Any
  // other reply drops the link and retries the whole handshake from connect.
  void OnMessage(const std::string& inner) {
    const std::string_view text = Trimmed(inner);
    switch (state_) {
      case LinkState::kWaitHi:
        if (text != "hi") return LinkDown("unexpected greeting from " + Peer());
        SendCommand("< open " + options_.channel + " >");
        state_ = LinkState::kWaitOpen;
        return;
      case LinkState::kWaitOpen:
        if (text != "ok") return LinkDown(Peer() + " refused channel " + options_.channel);
        SendCommand("< rawmode >");
        state_ = LinkState::kWaitRaw;
        return;
      case LinkState::kWaitRaw:
        if (text != "ok") return LinkDown(Peer() + " refused raw mode");
        // On a streaming link: the one-time report is re-armed for the next loss, the remote clock
        // restarts, the back-off returns to its minimum, and every streaming start after the first
        // counts as a reconnect.
        state_ = LinkState::kStreaming;
        link_down_.Reset();
        clock_.Reset();
        backoff_ = options_.min_backoff;
        if (was_connected_) ++counters_.reconnects;
        was_connected_ = true;
        ReportNotice("connected to socketcand " + Peer() + " channel " + options_.channel);
        return;
      case LinkState::kStreaming: {
        std::optional<std::int64_t> remote_time;
        if (const auto record = ParseFrameMessage(text, &remote_time)) {
          batch_.push_back(*record);
          remote_times_.push_back(remote_time);
        } else if (!text.starts_with("error") && text != "echo" && text != "ok") {
          ++counters_.rx_malformed;
        }
        return;
      }
      case LinkState::kDown:
      case LinkState::kConnecting:
        return;
    }
  }

  void SendCommand(const std::string& text) {
    output_.AddReply(text);
    Flush();
  }

  // Writes queued output. A blocked write adds POLLOUT so the rest goes out when writable;
  // otherwise only POLLIN is watched, to avoid wake-ups on an always-writable socket.
  void Flush() {
    if (fd_ < 0) return;
    const auto result = output_.FlushTo(fd_, true);
    if (result == TcpOutput::Flush::kError) {
      LinkDown("send to " + Peer() + " failed: " + std::strerror(errno));
      return;
    }
    loop_->SetEvents(fd_, result == TcpOutput::Flush::kBlocked ? POLLIN | POLLOUT : POLLIN);
  }

  // Reports, closes, waits the current back-off, then doubles it up to max_backoff. Example: min
  // 500 ms and max 4 s give waits of 0.5, 1, 2, 4, 4 s. The back-off is reset only when a link
  // reaches streaming.
  void LinkDown(const std::string& reason) {
    // Said once a link that streamed is lost, and once for the attempts until one streams.
    link_down_.Tell(true, [&](bool) { ReportError(reason); });
    CloseSocket();
    retry_timer_.StartIn(backoff_);
    backoff_ = std::min(backoff_ * 2, options_.max_backoff);
  }

  // Unsent output and partial messages are discarded, so the next connection starts with an empty
  // buffer and splitter. The state is set to kDown even when there was no socket.
  void CloseSocket() {
    if (fd_ >= 0) {
      loop_->Unwatch(fd_);
      ::close(fd_);
      fd_ = -1;
    }
    state_ = LinkState::kDown;
    output_.Clear();
    splitter_ = MessageSplitter();
  }

  std::string Peer() const { return options_.host + ":" + std::to_string(options_.port); }

  // Strips spaces only, not tabs or other whitespace.
  static std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
  }

  SocketcandClientOptions options_;
  zelk::EventLoop* loop_ = nullptr;
  ReceiveFn on_receive_;
  int fd_ = -1;
  LinkState state_ = LinkState::kDown;
  MessageSplitter splitter_;
  TcpOutput output_;
  std::vector<frame::FrameRecord> batch_;
  std::vector<std::optional<FrameTime>> remote_times_;
  std::vector<FrameTime> times_;
  FrameTime arrival_ = 0;  // when the data being parsed was read
  RemoteClock clock_;
  std::chrono::milliseconds backoff_;
  // Built without a loop; Start attaches it with UseLoop before anything can start it.
  zelk::Timer retry_timer_{[this] { Connect(); }};
  // Distinguishes the first time a link streams from later reconnects.
  bool was_connected_ = false;
  SayOnce<bool> link_down_;
  SourceCounters counters_;
};

}  // namespace

std::unique_ptr<CanSource> MakeSocketcandClientSource(SocketcandClientOptions options) {
  return std::make_unique<SocketcandClientSource>(std::move(options));
}

}  // namespace tran
