/*
 * Turns a bus name or path into a socket path under the user's bus folder, prepares that socket's
 * directory and connects to it. ResolveBus checks names and joins them to BusFolder;
 * ResolveDefaultBus applies it to $PELMO_BUS; BusDisplayName gives back a name only when resolving
 * it lands on the same path. PrepareBusDirectory creates missing directories, then inspects the
 * last one with lstat. ConnectBus returns an fd or -errno, and HubTrusted checks the peer's uid on
 * that fd.
 */
#include "contract/bus_address.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pelmo {

namespace {

// Examples: "a/b" gives "a", "sock" gives ".", "/sock" gives "/".
std::string Parent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0700 for every directory it creates.
bool MakeDirs(const std::string& dir, std::string* error) {
  struct stat st;
  // lstat counts any existing entry, a symlink or file included, as present; PrepareBusDirectory
  // checks its kind afterwards.
  if (::lstat(dir.c_str(), &st) == 0) return true;
  const std::string parent = Parent(dir);
  // The recursion stops where Parent returns its own argument ("/" or "."), so parents are created
  // from the top down.
  if (parent != dir && !MakeDirs(parent, error)) return false;
  // EEXIST is tolerated because another process may create the directory between the lstat and the
  // mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

std::string BusFolder() {
  // An empty XDG_RUNTIME_DIR is treated as unset.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    return std::string(run) + "/pelmo";
  }
  return "/tmp/pelmo-" + std::to_string(::getuid());
}

std::optional<std::string> ResolveBus(std::string_view bus, std::string* error) {
  // A path is returned verbatim, with no check on its parts.
  if (bus.find('/') != std::string_view::npos) return std::string(bus);
  const auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  };
  const char* why = nullptr;
  if (bus.empty()) {
    why = "it is empty";
  } else if (bus == "." || bus == "..") {
    why = "'.' and '..' name no bus";
  } else if (bus.size() > kMaxBusName) {
    why = "longer than 64 bytes";
  } else if (!std::all_of(bus.begin(), bus.end(), is_name_char)) {
    why = "a bus name has only letters, digits, '-', '_' and '.'; a path has a '/'";
  }
  // For example "can1" gives "<folder>/can1".
  if (!why) return BusFolder() + "/" + std::string(bus);
  if (error) *error = "bad bus name '" + std::string(bus) + "' (" + why + ")";
  return std::nullopt;
}

std::optional<std::string> ResolveDefaultBus(std::string* error) {
  const char* bus = std::getenv("PELMO_BUS");
  // Unset or empty, the default name is used without going through ResolveBus.
  if (!bus || !*bus) return BusFolder() + "/" + kDefaultBusName;
  std::string why;
  auto path = ResolveBus(bus, &why);
  if (!path && error) *error = "PELMO_BUS: " + why;
  return path;
}

std::string DefaultBusPath() { return ResolveDefaultBus(nullptr).value_or(std::string()); }

std::string BusDisplayName(const std::string& path) {
  const std::string folder = BusFolder() + "/";
  // The path must be strictly longer than the folder prefix, so that a name follows the slash.
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return path;
  // Only a valid bus name stands for the path: "<folder>/." or "<folder>/a b" stay paths, so the
  // name shown can always be typed back as --bus to reach the same bus.
  const std::string name = path.substr(folder.size());
  // "<folder>/can1" shows as "can1", while "<folder>/a b" fails ResolveBus and stays a path.
  return ResolveBus(name, nullptr) == path ? name : path;
}

bool BusPathFits(const std::string& socket_path) {
  // The strict less-than keeps one byte of sun_path for the terminating NUL, which the zeroed addr
  // in ConnectBus supplies.
  return !socket_path.empty() && socket_path.size() < sizeof(sockaddr_un{}.sun_path);
}

bool PrepareBusDirectory(const std::string& socket_path, std::string* error) {
  if (!BusPathFits(socket_path)) {
    if (error) *error = "bus path empty or too long: " + socket_path;
    return false;
  }
  const std::string dir = Parent(socket_path);
  if (!MakeDirs(dir, error)) return false;
  struct stat st;
  // Inspected again with lstat so that a symlink in the last place is seen as one, not followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (error) *error = "cannot inspect " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (error) *error = dir + " is not a directory";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    if (error) *error = dir + " is owned by another user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (error) *error = dir + " is writable by group or others";
    return false;
  }
  return true;
}

int ConnectBus(const std::string& socket_path) {
  if (!BusPathFits(socket_path)) return -ENAMETOOLONG;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved first because close can overwrite it.
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

long PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // On failure -1 is returned, which HubTrusted rejects, since it equals neither this user's uid
  // nor root's.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

bool HubTrusted(int fd) {
  const long uid = PeerUid(fd);
  return uid == static_cast<long>(::geteuid()) || uid == 0;
}

}  // namespace pelmo
