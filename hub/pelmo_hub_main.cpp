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
#include <optional>
#include <string>
#include <utility>

#include "contract/bus_address.h"
#include "hub/hub.h"
#include "loop/event_loop.h"

namespace {

void Usage(std::FILE* out) {
  std::fputs(
      "usage: pelmo_hub [--bus NAME|PATH]\n"
      "Serves the pelmo bus NAME, or the bus at PATH, until SIGINT or SIGTERM.\n"
      "A bus NAME (letters, digits, '-', '_', '.') is the bus of that name in the bus folder,\n"
      "$XDG_RUNTIME_DIR/pelmo, else /tmp/pelmo-<uid>; a PATH has a '/'. Without --bus, the\n"
      "bus is $PELMO_BUS (a name or a path), else the one named \"bus\".\n",
      out);
}

// The socket path from the command line and the environment; nullopt with the exit status
// (0 after --help, 2 for a usage error, said on stderr).
std::optional<std::string> ParseBus(int argc, char** argv, int* status) {
  std::optional<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bus") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "pelmo_hub: --bus needs a bus name or path\n");
        *status = 2;
        return std::nullopt;
      }
      given = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      *status = 0;
      return std::nullopt;
    } else {
      std::fprintf(stderr, "pelmo_hub: unknown option '%s'\n", arg.c_str());
      Usage(stderr);
      *status = 2;
      return std::nullopt;
    }
  }
  std::string error;
  auto path = given ? pelmo::ResolveBus(*given, &error) : pelmo::ResolveDefaultBus(&error);
  if (!path) {
    std::fprintf(stderr, "pelmo_hub: %s%s\n", given ? "--bus: " : "", error.c_str());
    *status = 2;
  }
  return path;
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
  int parse_status = 0;
  auto path = ParseBus(argc, argv, &parse_status);
  if (!path) return parse_status;
  pelmo::HubOptions options;
  options.path = std::move(*path);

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
