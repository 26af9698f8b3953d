/*
 * The command-line side of asking companions over their bus sockets. AskCompanion connects to a
 * hub, sends one query under a fixed request id and waits for the matching answer, all against one
 * deadline. The status, stop and listing commands build on it, for one bus path (empty meaning the
 * default bus) or for every socket in the bus folder, and print answers to stdout and reasons to
 * stderr. Stopping first asks, then polls until connecting is refused or finds no socket. Every
 * command returns 0 or 1 as the process exit status.
 */
#include "tran/core/status_query.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "contract/bus_address.h"
#include "contract/protocol.h"
#include "tran/can/can_interfaces.h"
#include "tran/can/can_list_format.h"
#include "tran/core/status.h"

namespace tran {

namespace {

// Connecting and answering share this budget; the "2 s" in AwaitAnswer's message matches it.
constexpr auto kAnswerWait = std::chrono::seconds(2);
constexpr auto kStopWait = std::chrono::seconds(5);
// Only one query goes out on each connection, so a fixed id is enough to match the answer.
constexpr std::uint32_t kRequestId = 1;

// Always returns 1, so callers can return it as the exit status.
int Fail(const std::string& message) {
  std::fprintf(stderr, "zelk_tran: %s\n", message.c_str());
  return 1;
}

// Waits until nothing answers on any of the paths (a companion ends once its loop has stopped).
int WaitGone(std::vector<std::string> paths) {
  // Checks every 20 ms. A path is done once connecting finds no socket or is refused; each path
  // still answering after 5 s is reported.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (!paths.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(paths, [](const std::string& path) {
      const int fd = pelmo::ConnectBus(path);
      if (fd >= 0) ::close(fd);
      // Any other result, such as EAGAIN from a full accept queue, keeps the path waiting.
      return fd == -ENOENT || fd == -ECONNREFUSED;
    });
    if (!paths.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const std::string& path : paths) {
    Fail("the companion at " + path + " did not stop within " + std::to_string(kStopWait.count()) +
         " s");
  }
  return paths.empty() ? 0 : 1;
}

// Closes the descriptor when the scope in AskCompanion ends, whichever way it ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace {

// A connection to the hub at path that may be trusted, or the reason there is none.
struct Connection {
  int fd = -1;
  // failure doubles as the success marker: kAnswered together with fd >= 0.
  AskResult failure = AskResult::kAnswered;  // kAnswered: connected
  std::string why;
};

Connection Connect(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  int fd = pelmo::ConnectBus(path);
  // A hub with a full accept queue answers EAGAIN: it is there, try again shortly.
  while (fd == -EAGAIN && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd = pelmo::ConnectBus(path);
  }
  // A missing socket, a socket nobody listens on, or a path through something that is not a folder
  // all mean no companion, which StopCompanion may accept.
  if (fd == -ENOENT || fd == -ECONNREFUSED || fd == -ENOTDIR) {
    return {-1, AskResult::kNoCompanion, "no companion serves " + path};
  }
  if (fd == -EACCES || fd == -EPERM) {
    return {-1, AskResult::kUnreachable,
            "cannot use the bus at " + path + ": permission denied (it belongs to another user)"};
  }
  // This also catches EAGAIN still seen when the deadline passes.
  if (fd < 0) {
    return {-1, AskResult::kUnreachable,
            "cannot reach the bus at " + path + ": " + std::strerror(-fd)};
  }
  // The connection exists, but the hub is checked before anything is sent, and the socket is
  // closed if the check fails.
  if (!pelmo::HubTrusted(fd)) {
    ::close(fd);
    return {-1, AskResult::kUnreachable,
            "cannot use the bus at " + path + ": its hub runs as another user and is not trusted"};
  }
  return {fd, AskResult::kAnswered, {}};
}

// Waits for the answer to request kRequestId; the failure's reason in *why.
AskResult AwaitAnswer(int fd, const std::string& path,
                      std::chrono::steady_clock::time_point deadline, std::string* answer,
                      std::string* why) {
  const auto fail = [&](AskResult result, std::string reason) {
    *why = std::move(reason);
    return result;
  };
  std::vector<std::uint8_t> buffer(pelmo::kMaxMessage);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is recomputed on each round, so skipped messages cannot extend the wait;
    // a poll error and a timeout both count as no answer.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return fail(AskResult::kUnreachable,
                  "the companion at " + path + " did not answer within 2 s");
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // EAGAIN after poll, or an interrupted call, just waits again; zero bytes means the hub closed
    // the connection.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0)
      return fail(AskResult::kUnreachable, "the hub at " + path + " closed the connection");
    const auto message = pelmo::ParseMessage({buffer.data(), static_cast<std::size_t>(n)});
    if (!message) {
      return fail(AskResult::kUnreachable, "the hub at " + path + " sent a malformed answer");
    }
    // Any error message ends the wait, and the wrong-peer code gets its own reason.
    if (message->type == pelmo::MsgType::kError) {
      if (message->a == static_cast<std::uint32_t>(pelmo::WireError::kWrongPeer)) {
        return fail(AskResult::kUnreachable,
                    "cannot use the bus at " + path +
                        ": its hub refused this user (it serves another user)");
      }
      return fail(AskResult::kUnreachable, "the hub at " + path + " refused the question");
    }
    // Other messages, and answers to other ids, are skipped.
    if (message->type != pelmo::MsgType::kAnswer || message->a != kRequestId) continue;
    // A b of zero means the hub has no answer for this name, which marks a hub that is not a
    // companion's.
    if (message->b == 0) {
      return fail(AskResult::kNotAnswered,
                  "the hub at " + path + " is not a companion's (it does not answer)");
    }
    // answer may be null, as it is when stopping.
    if (answer) answer->assign(pelmo::AsText(message->payload));
    return AskResult::kAnswered;
  }
}

}  // namespace

AskResult AskCompanion(const std::string& bus_path, const std::string& name, std::string* answer,
                       std::string* error) {
  std::string why;
  // One deadline covers both connecting and awaiting the answer.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  const Connection connection = Connect(bus_path, deadline);
  AskResult result = connection.failure;
  if (connection.fd >= 0) {
    const Fd owned{connection.fd};
    const auto request =
        pelmo::EncodeMessage(pelmo::MsgType::kQuery, kRequestId, 0, pelmo::AsBytes(name));
    pollfd p{owned.fd, POLLOUT, 0};
    // Waits for room to send, then requires the whole request to go in one send; MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    if (::poll(&p, 1, static_cast<int>(kAnswerWait.count() * 1000)) <= 0 ||
        ::send(owned.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      result = AskResult::kUnreachable;
      why = "cannot ask the companion at " + bus_path + ": " + std::strerror(errno);
    } else {
      result = AwaitAnswer(owned.fd, bus_path, deadline, answer, &why);
    }
  } else {
    why = connection.why;
  }
  // error is written only on failure, and may be null.
  if (result != AskResult::kAnswered && error) *error = why;
  return result;
}

int QueryStatus(const std::string& bus_path, bool json) {
  std::string answer;
  std::string error;
  const std::string path = bus_path.empty() ? pelmo::DefaultBusPath() : bus_path;
  if (AskCompanion(path, json ? kStatusJsonName : kStatusTextName, &answer, &error) !=
      AskResult::kAnswered) {
    return Fail(error);
  }
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  // A failed flush, such as one on a closed pipe, turns success into 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int StopCompanion(const std::string& bus_path, bool none_is_ok) {
  std::string error;
  const std::string path = bus_path.empty() ? pelmo::DefaultBusPath() : bus_path;
  switch (AskCompanion(path, kStopName, nullptr, &error)) {
    case AskResult::kAnswered:
      break;
    case AskResult::kNoCompanion:
      return none_is_ok ? 0 : Fail(error);
    case AskResult::kNotAnswered:
    case AskResult::kUnreachable:
      return Fail(error);
  }
  // The answer to the stop query comes before the companion ends, so success waits until the bus
  // is free.
  return WaitGone({path});
}

std::vector<std::string> ServedBusPaths() {
  std::vector<std::string> paths;
  std::error_code ec;
  // A missing or unreadable folder sets ec and leaves the list empty. Only sockets count, and they
  // are sorted for a stable order.
  for (const auto& entry : std::filesystem::directory_iterator(pelmo::BusFolder(), ec)) {
    if (entry.is_socket(ec)) paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

int QueryAllStatus(bool json) {
  std::vector<std::string> answers;
  int status = 0;
  for (const std::string& path : ServedBusPaths()) {
    std::string answer;
    std::string error;
    switch (AskCompanion(path, json ? kStatusJsonName : kStatusTextName, &answer, &error)) {
      case AskResult::kAnswered:
        // The trailing newline of a JSON answer is stripped so the objects join into one array;
        // text answers keep theirs, so their blocks end up separated by a blank line.
        if (json && !answer.empty() && answer.back() == '\n') answer.pop_back();
        answers.push_back(std::move(answer));
        break;
      case AskResult::kUnreachable:
        // The failure is recorded, but the remaining buses are still asked.
        status = Fail(error);  // the others are still shown
        break;
      case AskResult::kNoCompanion:  // a socket left behind
      case AskResult::kNotAnswered:  // a hub that is not a companion's
        break;
    }
  }
  // Fails here only when nothing answered and nothing failed outright; if one failed, its reason
  // is already on stderr.
  if (answers.empty() && status == 0) {
    return Fail("no companion serves a bus in " + pelmo::BusFolder());
  }
  std::string out = json ? "[" : "";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) out += json ? "," : "\n";
    out += answers[i];
  }
  if (json) out += "]\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? status : 1;
}

int ListInterfaces(bool json) {
  const auto interfaces = ListCanInterfaces();
  if (!interfaces) return Fail("cannot ask the kernel for its network interfaces");
  // Which bus serves which interface: what each companion says it serves.
  BusOfInterface buses;
  constexpr std::string_view kServed = "source socketcan:";
  for (const std::string& path : ServedBusPaths()) {
    std::string serving;
    // Companions that do not answer, or that serve something other than SocketCAN, are skipped
    // without a message.
    if (AskCompanion(path, kServingName, &serving, nullptr) != AskResult::kAnswered ||
        !serving.starts_with(kServed)) {
      continue;
    }
    // The interface name runs from after the prefix to the first comma, so "source socketcan:can0,
    // ..." gives can0; with no comma, npos makes substr take the rest. When two buses name one
    // interface, the later path in sorted order wins.
    const std::string iface = serving.substr(kServed.size(), serving.find(',') - kServed.size());
    buses[iface] = pelmo::BusDisplayName(path);
  }
  const std::string out =
      json ? FormatCanListJson(*interfaces, buses) : FormatCanListText(*interfaces, buses);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int StopAllCompanions() {
  std::vector<std::string> stopping;
  int status = 0;
  for (const std::string& path : ServedBusPaths()) {
    std::string error;
    // All companions are asked before any waiting, so they stop in parallel and one WaitGone
    // covers them all.
    switch (AskCompanion(path, kStopName, nullptr, &error)) {
      case AskResult::kAnswered:
        stopping.push_back(path);
        break;
      case AskResult::kUnreachable:
        status = Fail(error);
        break;
      case AskResult::kNoCompanion:
      case AskResult::kNotAnswered:
        break;
    }
  }
  if (stopping.empty() && status == 0) {
    return Fail("no companion serves a bus in " + pelmo::BusFolder());
  }
  // A companion that does not end turns the result into 1 even when every companion was asked.
  return WaitGone(stopping) == 0 ? status : 1;
}

}  // namespace tran
