// pelmo_hub: serves the bus in the foreground until SIGINT or SIGTERM.
//
// Threads: one. The main thread runs the event loop that serves the hub; SIGINT and SIGTERM
// are blocked and read from a signalfd on the same loop.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "hub/hub.h"
#include "loop/event_loop.h"

namespace {

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: pelmo_hub [--bus PATH]\n"
               "Serves the pelmo bus at PATH (default: $PELMO_BUS, else "
               "$XDG_RUNTIME_DIR/pelmo/bus, else /tmp/pelmo-<uid>/bus).\n");
}

// Serves the hub on `loop` until a signal arrives on `signal_fd`; the exit status.
int Serve(const pelmo::HubOptions& options, zelk::EventLoop& loop, int signal_fd) {
  pelmo::Hub hub(options);
  std::string error;
  switch (hub.Start(loop, &error)) {
    case pelmo::HubStart::kStarted:
      break;
    case pelmo::HubStart::kAlreadyServed:
      std::printf("pelmo_hub: a hub already serves %s\n", hub.Path().c_str());
      return 0;
    case pelmo::HubStart::kFailed:
      std::fprintf(stderr, "pelmo_hub: %s\n", error.c_str());
      return 1;
  }
  std::printf("pelmo_hub: serving %s\n", hub.Path().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  loop.Watch(signal_fd, POLLIN, [&](short) {
    signalfd_siginfo info;
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      signal_number = static_cast<int>(info.ssi_signo);
      loop.Quit();
    }
  });
  loop.Run();
  loop.Unwatch(signal_fd);
  hub.Stop();
  const pelmo::HubStats stats = hub.Stats();
  std::printf("pelmo_hub: stopped (%s); routed %llu, dropped %llu, bad messages %llu\n",
              strsignal(signal_number), static_cast<unsigned long long>(stats.blocks_routed),
              static_cast<unsigned long long>(stats.blocks_dropped),
              static_cast<unsigned long long>(stats.bad_messages));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pelmo::HubOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bus") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "pelmo_hub: --bus needs a path\n");
        return 2;
      }
      options.path = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "pelmo_hub: unknown option '%s'\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }

  // Blocked, the signals reach only the signalfd the loop reads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::fprintf(stderr, "pelmo_hub: cannot watch signals: %s\n", std::strerror(errno));
    return 1;
  }
  try {
    zelk::EventLoop loop;
    const int status = Serve(options, loop, signal_fd);
    ::close(signal_fd);
    return status;
  } catch (const std::exception& e) {  // the loop's eventfd or its poll failed
    std::fprintf(stderr, "pelmo_hub: %s\n", e.what());
    return 1;
  }
}
