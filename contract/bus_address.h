// Where the bus socket lives, and the socket calls both ends share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmo {

inline constexpr const char* kDefaultBusName = "bus";
inline constexpr std::size_t kMaxBusName = 64;

// The user's bus folder: $XDG_RUNTIME_DIR/pelmo, else /tmp/pelmo-<uid>.
std::string BusFolder();

// A bus given by name or by path. A value with a '/' is a path, kept as it is; any other is a
// bus name (letters, digits, '-', '_' and '.'; not "." or ".."; at most kMaxBusName bytes) and
// stands for the bus of that name in the bus folder, never for anything outside it:
//   "can1"        -> /run/user/1000/pelmo/can1
//   "/tmp/x/bus"  -> /tmp/x/bus
//   ".."          -> nullopt, *error "bad bus name '..' (...)"
std::optional<std::string> ResolveBus(std::string_view bus, std::string* error);

// $PELMO_BUS (a name or a path), else the bus named "bus".
std::optional<std::string> ResolveDefaultBus(std::string* error);

// ResolveDefaultBus without the reason: empty for a bad name in $PELMO_BUS.
std::string DefaultBusPath();

// How a bus is named to its user: its name when it is a bus name in the bus folder, else its
// path.
std::string BusDisplayName(const std::string& path);

// Creates the socket's directory (and missing parents) with mode 0700, then checks the final
// directory: a real directory (not a symlink), owned by this user, not group- or
// world-writable. False with a reason otherwise.
bool PrepareBusDirectory(const std::string& socket_path, std::string* error);

// True when the path fits in sockaddr_un.
bool BusPathFits(const std::string& socket_path);

// A non-blocking, close-on-exec SOCK_SEQPACKET socket connected to path: the fd, or -errno.
int ConnectBus(const std::string& socket_path);

// The uid of the peer of a connected Unix socket, or -1.
long PeerUid(int fd);

// Whether a client may trust the hub at the other end of a connected bus socket: the hub's
// process runs as this process's user, or as root (who can reach any user's bus anyway). A hub
// of another user could forge frames, so clients check it as D-Bus clients check their bus.
bool HubTrusted(int fd);

}  // namespace pelmo
