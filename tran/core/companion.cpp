// The companion process.
//
// Threads: one. The main thread runs the event loop, which serves everything: the bus hub's
// sockets and its read hold, signals (signalfd), the settings file's watch, the socketcand
// server and client sockets, the CAN socket, the generator, the log and the timers. Frames
// posted on the bus go from the hub's read straight to the bridge, and the bridge's blocks
// straight into the hub's client queues: no queue between threads is left. The hub's read
// hold and the bridge's delivery hold end together (the bridge reads the held clients when
// its hold ends), so a steady trickle of frames costs one wake-up per hold.
// SIGTERM, SIGINT and SIGHUP are blocked and read from a signalfd: SIGTERM and SIGINT end the
// companion; SIGHUP asks it to reload (the log is opened anew at its path, for logrotate, and the
// settings file is read again) and never ends it. A saved settings file is applied by itself too
// (inotify).
#include "tran/core/companion.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <filesystem>

#include "tran/base/report.h"
#include "tran/core/bridge.h"
#include "tran/core/bus_load.h"
#include "tran/core/source_choice.h"
#include "tran/core/status_query.h"
#include "tran/socketcand/socket_owner.h"

namespace tran {

namespace {

using Clock = zelk::EventLoop::Clock;
constexpr std::chrono::seconds kHousekeepingPeriod{1};
constexpr std::chrono::milliseconds kShortHousekeepingPeriod{250};
constexpr const char* kHubDropsName = "blocks dropped for slow bus clients";

pelmo::HubOptions HubOptionsFor(const TranSettings& settings) {
  pelmo::HubOptions options;
  options.path = settings.bus_path;
  options.read_hold = kPostReadHold;
  return options;
}

std::uint64_t FileBytes(const std::string& path) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

}  // namespace

Companion::Companion(const TranSettings& settings, bool detached, SettingsFile file)
    : settings_(settings),
      detached_(detached),
      file_(std::move(file)),
      hub_(HubOptionsFor(settings)),
      served_(DescribeServing(settings)),
      status_timer_(loop_, [this] { RefreshStatus(); }),
      housekeeping_timer_(loop_, [this] { Housekeeping(); }),
      watch_(loop_, file_.path, [this] { Reload(); }) {}

Companion::~Companion() {
  if (signal_fd_ < 0) return;
  loop_.Unwatch(signal_fd_);
  ::close(signal_fd_);
}

int Companion::Run(const std::function<void(StartStatus)>& on_started) {
  if (!WatchSignals()) {
    ReportError("cannot watch signals");
    on_started(StartStatus::kFailed);
    return 1;
  }
  AnswerOnTheBus();
  if (const std::optional<int> exit = TakeTheBus(on_started)) return *exit;
  std::string error;
  if (!StartServing(settings_, &error)) {
    ReportError(error);
    hub_.Stop();
    on_started(StartStatus::kFailed);
    return 1;
  }
  status_.version = kVersionText;
  status_.pid = static_cast<long>(::getpid());
  status_.started = Clock::now();
  status_.bus_path = hub_.Path();
  ServedChanged();
  RefreshStatus();
  housekeeping_timer_.StartIn(kShortHousekeepingPeriod);
  AnnounceStart();
  on_started(StartStatus::kReady);
  last_active_ = Clock::now();
  loop_.Run();
  // What the bridge holds goes to the hub, which sends what it has queued, then stops.
  if (serving_) serving_->GetBridge().Flush();
  hub_.Stop();
  StopServing();
  return exit_status_;
}

bool Companion::WatchSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  signal_fd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) return false;
  loop_.Watch(signal_fd_, POLLIN, [this](short) { OnSignals(); });
  return true;
}

// The bus's posts for CAN go to the bridge; the status and the stop are answered on the bus.
void Companion::AnswerOnTheBus() {
  hub_.SetPostObserver([this](std::uint32_t code, std::span<const std::uint8_t> block) {
    if (serving_) serving_->GetBridge().TransmitPosted(code, block);
  });
  const auto answer = [this](auto format) {
    return [this, format](const std::vector<pelmo::ClientView>& clients) {
      if (status_.pid == 0) return std::string("starting\n");  // before the first snapshot
      return format(status_, clients, Clock::now());
    };
  };
  hub_.SetHostAnswer(kStatusTextName, answer(FormatStatusText));
  hub_.SetHostAnswer(kStatusJsonName, answer(FormatStatusJson));
  hub_.SetHostAnswer(kServingName, [this](const auto&) { return served_; });
  // Asked to end: the loop quits after this round, which sends the answer first.
  hub_.SetHostAnswer(kStopName, [this](const auto&) {
    ReportNotice("asked to stop");
    loop_.Quit();
    return std::string("stopping\n");
  });
}

// Serves the bus; an exit status when this companion is not the one to serve it.
std::optional<int> Companion::TakeTheBus(const std::function<void(StartStatus)>& on_started) {
  std::string error;
  switch (hub_.Start(loop_, &error)) {
    case pelmo::HubStart::kStarted:
      return std::nullopt;
    case pelmo::HubStart::kFailed:
      ReportError("cannot serve the bus at " + hub_.Path() + ": " + error);
      on_started(StartStatus::kFailed);
      return 1;
    case pelmo::HubStart::kAlreadyServed:
      break;
  }
  // The same settings: nothing to do. Others: say what serves, and how to switch.
  std::string theirs;
  if (AskCompanion(hub_.Path(), kServingName, &theirs, nullptr) == AskResult::kAnswered &&
      theirs != served_) {
    ReportError("a companion already serves " + hub_.Path() + " with " + theirs +
                "; this start asked for " + served_ +
                " (run zelk_tran --restart, or send it SIGHUP after saving the settings)");
    on_started(StartStatus::kFailed);
    return 1;
  }
  ReportError("a companion already serves " + hub_.Path());
  on_started(StartStatus::kAlreadyServed);
  return 0;
}

bool Companion::StartServing(const TranSettings& settings, std::string* error) {
  serving_ = Serving::Start(settings, loop_, hub_, error,
                            [this](const SourceEvent& event) { advice_.OnEvent(event); });
  return serving_ != nullptr;
}

// What the bridge holds is handed over as the serving goes.
void Companion::StopServing() { serving_.reset(); }

// What is served has changed: the status names it, and its counters start again.
void Companion::ServedChanged() {
  const TranSettings& now = serving_->Settings();
  served_ = DescribeServing(now);
  status_.source = DescribeSource(now);
  status_.log_path = serving_->Log().IsOpen() ? now.log_path : std::string();
  status_.listen.clear();
  if (serving_->Server()) {
    status_.listen = now.listen_address + ":" + std::to_string(serving_->Server()->Port());
  }
  // The hub's counter goes on; those of the source and the server start from zero.
  std::erase_if(drops_, [](const auto& entry) { return entry.first != kHubDropsName; });
  source_note_.Tell(now.source_note, [&](const std::string&) { ReportNotice(now.source_note); });
  advice_.Serve(now.source == SourceKind::kSocketcan ? now.iface : std::string(), now.notify);
}

void Companion::AnnounceStart() {
  SocketcandServer* server = serving_->Server();
  const std::string where =
      server ? settings_.listen_address + ":" + std::to_string(server->Port()) : std::string();
  if (!detached_) {
    ReportNotice("serving " + hub_.Path() + " (source " + DescribeSource(settings_) + ")");
    if (server) ReportNotice("socketcand server on " + where);
  }
  if (!server) return;
  if (!IsLoopbackAddress(settings_.listen_address)) {
    ReportWarning("socketcand server on " + where +
                  " has no authentication: anyone who can reach it reads and sends frames");
  } else if (settings_.listen_any_user) {
    ReportWarning("socketcand server on " + where + " serves every local user");
  }
}

void Companion::OnSignals() {
  signalfd_siginfo info;
  while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGHUP) {
      OnHangUp();
    } else {
      loop_.Quit();
    }
  }
}

// SIGHUP: the log is opened anew at its path (it goes on in the renamed file until the new one
// is open, so no frame is lost; when the path cannot be opened, it goes on there until a later
// SIGHUP), then the settings are read again.
void Companion::OnHangUp() {
  std::string reopen_error;
  if (serving_ && serving_->Log().IsOpen() && !serving_->Log().Reopen(&reopen_error)) {
    ReportError(reopen_error + "; logging goes on in the file open before");
  }
  Reload();
  watch_.Arm();  // the settings folder may have been made since
}

// The settings file read again, the command line over it. What is served is replaced only when
// it changes; the hub and its clients stay. A file with an error changes nothing.
void Companion::Reload() {
  if (!file_.reread || !serving_) return;
  std::string why;
  const std::optional<TranSettings> next = file_.reread(&why);
  if (!next) {
    ReportError("settings not applied: " + why);
    return;
  }
  if (next->bus_path != settings_.bus_path && !next->bus_path.empty()) {
    ReportError(
        "settings not applied: a companion cannot move to another bus while it "
        "serves one (run zelk_tran --restart)");
    return;
  }
  if (DescribeServing(*next) == served_) return;
  if (Replace(*next)) ReportNotice("settings applied: now " + DescribeServing(*next));
}

// Serves `next` in place of what is served; true when it does. Settings that cannot be served
// put the old ones back, and when those cannot be served either the companion ends.
bool Companion::Replace(const TranSettings& next) {
  const TranSettings before = serving_->Settings();
  StopServing();
  std::string why;
  const bool served = StartServing(next, &why);
  if (!served) {
    ReportError("settings not applied: " + why + "; serving as before");
    if (!StartServing(before, &why)) {
      ReportError("cannot serve as before either: " + why + "; exiting");
      exit_status_ = 1;
      loop_.Quit();
      return false;
    }
  }
  ServedChanged();
  return served;
}

// The default bus serving the virtual bus for want of an adapter takes one up as it appears.
void Companion::LookForAdapter() {
  const TranSettings& now = serving_->Settings();
  if (!now.adapter_sought || now.source != SourceKind::kVirtual) return;
  const auto interfaces = ListCanInterfaces();
  if (!interfaces || !TheOnlyAdapter(*interfaces)) return;
  TranSettings next = now;
  ChooseAdapter(next, *interfaces);
  next.source_note += " (it has appeared)";
  Replace(next);
}

// The status snapshot, every quarter second; the bus load moves on with it.
void Companion::RefreshStatus() {
  if (!serving_) return;
  Bridge& bridge = serving_->GetBridge();
  const CanSource& source = serving_->Source();
  bridge.Load().Roll();
  const SourceCounters counters = source.Counters();
  status_.source_status = source.Status();
  status_.frames_last_second = bridge.Load().FramesLastSecond();
  status_.bits_last_second = bridge.Load().BitsLastSecond();
  status_.peak_frames = std::max(status_.peak_frames, bridge.Load().PeakFrames());
  status_.peak_bits = std::max(status_.peak_bits, bridge.Load().PeakBits());
  status_.received = bridge.FramesReceived();
  status_.sent = bridge.FramesSent();
  status_.held = source.TransmitBacklog();
  status_.not_transmitted = counters.tx_dropped;
  status_.rx_queue_drops = counters.rx_overflow;
  status_.hub_blocks_dropped = hub_.Stats().blocks_dropped;
  const SocketcandServer* server = serving_->Server();
  status_.socketcand_frames_dropped = server ? server->Counters().frames_dropped : 0;
  status_.socketcand_clients = server ? server->ClientCount() : 0;
  status_.log_frames_not_logged = serving_->Log().FramesLost();
  status_.log_bytes = status_.log_path.empty() ? 0 : FileBytes(status_.log_path);
  status_.fixes = advice_.Fixes();
  status_timer_.StartIn(BusLoad::kQuarter);
}

// Drop reports and the idle exit.
void Companion::Housekeeping() {
  if (!serving_) return;
  ReportDrops();
  LookForAdapter();
  if (!serving_) return;
  const unsigned idle_limit =
      settings_.idle_exit_seconds.value_or(detached_ ? kDefaultIdleExitSeconds : 0);
  const SocketcandServer* server = serving_->Server();
  const auto now = Clock::now();
  if (hub_.Stats().clients > 0 || (server && server->ClientCount() > 0)) last_active_ = now;
  if (idle_limit > 0 && now - last_active_ >= std::chrono::seconds(idle_limit)) {
    ReportNotice("no clients for " + std::to_string(idle_limit) + " s; exiting");
    loop_.Quit();
    return;
  }
  housekeeping_timer_.StartIn(idle_limit > 0 && idle_limit < 2 ? kShortHousekeepingPeriod
                                                               : kHousekeepingPeriod);
}

// Each drop counter that grew since the last look is said once, with what it grew by.
void Companion::ReportDrops() {
  const auto check = [this](const std::string& what, std::uint64_t value) {
    drops_[what].Tell(value, [&](std::uint64_t before) {
      if (value > before) ReportError(what + ": " + std::to_string(value - before));
    });
  };
  const SourceCounters counters = serving_->Source().Counters();
  check(kHubDropsName, hub_.Stats().blocks_dropped);
  check("frames lost in the CAN receive queue", counters.rx_overflow);
  check("frames not transmitted", counters.tx_dropped);
  check("remote frames ignored", counters.rx_remote);
  check("error frames for a missing acknowledgement", counters.errors.no_ack);
  check("error frames for bus errors", counters.errors.bus_error);
  check("error frames for controller problems", counters.errors.controller);
  check("error frames for lost arbitration", counters.errors.lost_arbitration);
  check("error frames for transceiver problems", counters.errors.transceiver);
  check("CAN FD frames ignored", counters.rx_fd);
  check("malformed input from the CAN side ignored", counters.rx_malformed);
  if (const SocketcandServer* server = serving_->Server()) {
    check("frames dropped for slow socketcand clients", server->Counters().frames_dropped);
    check("socketcand connections refused", server->Counters().clients_refused);
  }
}

int RunCompanion(const TranSettings& settings, bool detached,
                 const std::function<void(StartStatus)>& on_started, const SettingsFile& file) {
  Companion companion(settings, detached, file);
  return companion.Run(on_started);
}

}  // namespace tran
