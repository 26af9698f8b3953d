// zelk_dump: prints every frame delivered on one bus, or on several, as the monitor's log line.
//
// Threads: the main thread owns the bus binding, the environment, the receive log state and
// stdout; it waits on the notification queue and a signalfd. The bus library's I/O thread only
// pushes notifications into the queue. SIGINT and SIGTERM are blocked in every thread (the mask
// is set before the library starts its thread) and read from the signalfd.
//
// Several buses: one window per bus, each registered with PELMO_BUS set to its bus (the library
// reads it at each registration; its own thread never reads the environment). Each window's
// context tags its notifications with the bus's number as they go into the one queue, so the
// main thread takes them in the order they arrived over all buses. One receive log numbers the
// lines and times the deltas across all of them, as the monitor's log would; the view puts the
// bus's name in front of each line. With a single bus the lines have no prefix.
//
// A pipe on stdout is written through a non-blocking descriptor of its own, and a full pipe is
// waited for together with the signalfd: a reader that stops reading cannot keep SIGTERM from
// ending the tool.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bus/bus_binding.h"
#include "bus/bus_notify.h"
#include "contract/bus_address.h"
#include "frame/receive_log.h"
#include "tools/line_writer_view.h"
#include "tools/notify_queue.h"
#include "tools/tool_args.h"
#include "tools/tool_bus.h"

namespace {

constexpr const char* kTool = "zelk_dump";
constexpr std::uint32_t kRegisterValue = bus::kRegisterValue;  // receives the monitor's blocks
constexpr std::size_t kQueueBound = 65536;
// While no frame arrives, the library's offline reasons are looked at this often: a bus this
// process may not use (another user's) ends the tool, a bus not served yet is waited for.
constexpr int kRefusalCheckMs = 100;

// One bus the tool shows. Its window's context is its NotifySource, so a DumpBus stays where it
// is from registration to unregistration (the vector holding them is never resized meanwhile).
struct DumpBus {
  std::string path;
  std::string name;    // as the user knows it: in front of its lines and drops, with several
  std::string prefix;  // "NAME " with several buses, else empty
  tools::NotifySource source;
  pm_window window;
  bool registered = false;
};

// Blocks SIGINT and SIGTERM for the process and returns a signalfd for them, or -1.
int open_signal_fd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// A descriptor for writing stdout: when stdout is a pipe, a non-blocking one opened afresh, so
// that the flag leaves the pipe's other writers alone; stdout itself otherwise (a terminal or a
// file, whose offset is shared with the shell, is written as it is). The caller closes it when
// it is not STDOUT_FILENO.
int open_output() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return STDOUT_FILENO;
  const int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  return fd >= 0 ? fd : STDOUT_FILENO;
}

// The buses to show, each window's context tagging into `queue`; not registered yet.
std::vector<DumpBus> make_buses(const std::vector<std::string>& paths, tools::NotifyQueue& queue) {
  std::vector<DumpBus> buses(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    DumpBus& bus = buses[i];
    bus.path = paths[i];
    bus.name = paths.size() > 1 ? pelmo::BusDisplayName(bus.path) : std::string();
    bus.prefix = bus.name.empty() ? std::string() : bus.name + " ";
    bus.source = {&queue, static_cast<std::uint32_t>(i)};
    bus.window = {&tools::NotifySource::Post, &bus.source};
  }
  return buses;
}

bool register_all(std::vector<DumpBus>& buses) {
  for (DumpBus& bus : buses) {
    bus.registered = tools::register_on_bus(kTool, bus.window, kRegisterValue, bus.path);
    if (!bus.registered) return false;
  }
  return true;
}

// No further Push after this returns.
void unregister_all(std::vector<DumpBus>& buses) {
  for (DumpBus& bus : buses) {
    if (bus.registered) bus::Unregister(&bus.window);
    bus.registered = false;
  }
}

// Says which bus refuses this process, if one does; true then.
bool report_refusals(std::vector<DumpBus>& buses) {
  for (DumpBus& bus : buses) {
    if (tools::report_refusal(kTool, tools::bus_refusal(bus.window), bus.path)) return true;
  }
  return false;
}

// Shows delivered frames until the count is reached, a signal arrives, stdout fails or a bus
// refuses this process; the exit status.
int show_frames(tools::NotifyQueue& queue, std::vector<DumpBus>& buses,
                frame::ReceiveLogState& state, tools::LineWriterView& view, int signal_fd) {
  std::vector<tools::Notification> taken;
  for (;;) {
    pollfd fds[2] = {{queue.fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const int ready = poll(fds, 2, kRefusalCheckMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: poll: %s\n", kTool, std::strerror(errno));
      return tools::kExitFailure;
    }
    if (ready == 0 && report_refusals(buses)) return tools::kExitFailure;
    if (fds[1].revents != 0) return tools::kExitOk;
    queue.TakeAllInto(taken);
    for (const tools::Notification& n : taken) {
      view.SetLinePrefix(buses[n.source].prefix);
      bus::OnBusNotify(false, n.code, n.handle, state, view);
      if (view.LimitReached() || view.WriteError() != 0) return tools::kExitOk;
    }
    view.Flush();  // one write for the whole round: each line is out as soon as it was shown
    if (view.WriteError() != 0 || view.Cancelled()) return tools::kExitOk;
  }
}

int run(const tools::DumpOptions& options, const std::vector<std::string>& paths, int signal_fd) {
  tools::NotifyQueue queue(kQueueBound, paths.size());
  if (!queue.Ok()) {
    std::fprintf(stderr, "%s: cannot create the notification queue: %s\n", kTool,
                 std::strerror(errno));
    return tools::kExitFailure;
  }
  std::vector<DumpBus> buses = make_buses(paths, queue);
  if (!register_all(buses)) {
    unregister_all(buses);
    return tools::kExitFailure;
  }

  frame::ReceiveLogState state;
  state.flush_due = true;
  state.SetFilter(options.filter_text);
  const int output = open_output();
  tools::LineWriterView view(output, state.flush_due, options.count, signal_fd);
  int status = show_frames(queue, buses, state, view, signal_fd);
  view.Flush();
  if (view.WriteError() != 0 && view.WriteError() != EPIPE) {
    std::fprintf(stderr, "%s: cannot write to stdout: %s\n", kTool,
                 std::strerror(view.WriteError()));
    status = tools::kExitFailure;
  }
  if (output != STDOUT_FILENO) close(output);
  for (DumpBus& bus : buses) {
    tools::report_drops(kTool, bus.name, bus.window, queue.DroppedFrom(bus.source.source));
  }
  unregister_all(buses);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto parsed = tools::ParseDumpArgs(args);
  if (parsed.status != tools::ParseStatus::kRun) {
    return tools::finish_without_running(kTool, parsed.status, parsed.error, tools::kDumpUsage);
  }
  std::string error;
  const auto paths = tools::ChosenBuses(parsed.options.buses, &error);
  if (!paths) {
    return tools::finish_without_running(kTool, tools::ParseStatus::kError, error,
                                         tools::kDumpUsage);
  }
  // A reader that goes away (zelk_dump | head) ends the tool through EPIPE, not a signal.
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = open_signal_fd();
  if (signal_fd < 0) {
    std::fprintf(stderr, "%s: cannot watch for signals: %s\n", kTool, std::strerror(errno));
    return tools::kExitFailure;
  }
  if (!tools::load_bus_or_explain(kTool)) return tools::kExitFailure;
  const int status = run(parsed.options, *paths, signal_fd);
  bus::UnloadBus();
  close(signal_fd);
  return status;
}
