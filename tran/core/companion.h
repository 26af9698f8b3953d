// The companion: hosts the bus hub and serves it with one set of settings until a signal, a
// stop asked over the bus, or an idle time-out.
//
// Its life, as named phases: watch the signals, take the bus (or step aside when a companion
// already serves it), start serving, then run the loop, on which a status refresh, the
// housekeeping, the settings watch and the signals act; a reload replaces what is served while
// the hub and its clients stay.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "hub/hub.h"
#include "loop/event_loop.h"
#include "loop/timer.h"
#include "tran/base/say_once.h"
#include "tran/core/daemon.h"
#include "tran/core/interface_advice.h"
#include "tran/core/serving.h"
#include "tran/core/settings.h"
#include "tran/core/settings_watch.h"
#include "tran/core/status.h"

namespace tran {

// The settings file, for reloading: its path (watched; empty: none) and how to read the
// settings anew (the file, with the command line over it); the error names the file's line.
struct SettingsFile {
  std::string path;
  std::function<std::optional<TranSettings>(std::string* error)> reread;
};

class Companion {
 public:
  // detached: running in the background (the idle exit applies by default).
  Companion(const TranSettings& settings, bool detached, SettingsFile file);
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // Returns the process exit status. on_started is called once with the start-up result,
  // after which the event loop runs (kReady) or Run returns.
  int Run(const std::function<void(StartStatus)>& on_started);

 private:
  bool WatchSignals();
  void AnswerOnTheBus();
  std::optional<int> TakeTheBus(const std::function<void(StartStatus)>& on_started);
  bool StartServing(const TranSettings& settings, std::string* error);
  void StopServing();
  void ServedChanged();
  void AnnounceStart();
  void OnSignals();
  void OnHangUp();
  void Reload();
  bool Replace(const TranSettings& next);
  void LookForAdapter();
  void RefreshStatus();
  void Housekeeping();
  void ReportDrops();

  TranSettings settings_;
  bool detached_;
  SettingsFile file_;
  int signal_fd_ = -1;
  zelk::EventLoop loop_;
  pelmo::Hub hub_;
  std::unique_ptr<Serving> serving_;
  std::string served_;  // DescribeServing of what is served, for a second start to compare
  StatusSnapshot status_;
  zelk::Timer status_timer_;
  zelk::Timer housekeeping_timer_;
  SettingsWatch watch_;
  InterfaceAdvice advice_{loop_};
  SayOnce<std::string> source_note_;  // why the source was chosen, when the settings named none
  std::map<std::string, SayOnce<std::uint64_t>> drops_;  // drop counters, by what they count
  zelk::EventLoop::Clock::time_point last_active_{};
  int exit_status_ = 0;
};

// Runs a Companion; returns the process exit status.
int RunCompanion(const TranSettings& settings, bool detached,
                 const std::function<void(StartStatus)>& on_started, const SettingsFile& file = {});

}  // namespace tran
