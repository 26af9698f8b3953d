// The client side of the bus: one I/O thread per process and one hub connection per window.
//
// Threads and ownership:
// - The I/O thread is started by the first pmRegister and joined by the pmUnregister that
//   removes the last window, so once that call returns no library thread runs and no post
//   function is called again (dlclose is safe). It alone connects, reads, writes and closes the
//   hub sockets (IoLoop, HubConnections), and it alone calls the windows' post functions.
// - Caller threads (any thread, any entry point) touch only the shared state under the
//   WindowTable's mutex: the window table, each window's outgoing queue, the request table.
//   They wake the I/O thread through the table's eventfd. Delivered blocks live in the
//   BlockStore, which has its own lock; the figures of pmGetInfo are atomic counters.
// - `registry_mutex_` serialises the register/unregister calls that start and join the thread.
//   A call made on the I/O thread itself (from inside a post function) never takes it and
//   never waits for the thread: such an unregister removes the window at once and, if it was
//   the last one, lets the thread end by itself; it is joined by the next pmRegister or at exit.
#include "pelmo/bus_client.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "contract/bus_address.h"
#include "contract/protocol.h"
#include "pelmo/block_store.h"
#include "pelmo/client_figures.h"
#include "pelmo/client_window.h"
#include "pelmo/io_loop.h"
#include "pelmo/window_table.h"

namespace pelmo {

namespace {

class BusClient {
 public:
  ~BusClient();

  int Register(pm_window* window, std::uint32_t value, const char* name);
  int Unregister(pm_window* window);
  int Post(pm_window* window, std::uint32_t code, const void* data, std::uint32_t length);
  std::optional<std::vector<std::uint8_t>> Call(std::vector<std::uint8_t> message,
                                                std::uint32_t id);
  std::uint32_t NextRequestId() { return table_.NextRequestId(); }
  int Info(std::uint32_t key, std::uint64_t* value) const {
    return figures_.Read(key, value, store_, table_);
  }

  BlockStore& Store() { return store_; }

 private:
  bool OnIoThread() const { return std::this_thread::get_id() == io_thread_id_.load(); }
  bool StartThread();  // false when it could not be started
  void JoinThread();   // if there is one

  std::mutex registry_mutex_;
  ClientFigures figures_;
  WindowTable table_{figures_};
  std::thread thread_;
  std::atomic<std::thread::id> io_thread_id_{};
  BlockStore store_;
};

BusClient& Client() {
  static BusClient client;
  return client;
}

WindowPtr NewWindow(pm_window* window, std::uint32_t value, const char* name) {
  auto w = std::make_shared<Window>();
  w->key = window;
  w->post = window->post;
  w->context = window->context;
  w->value = value;
  if (name) w->name.assign(name, ::strnlen(name, PM_MAX_NAME));
  // Read here, on the registering thread, never by the I/O thread: a program may set PELMO_BUS
  // before each registration to put its windows on several buses.
  w->path = DefaultBusPath();
  if (w->path.empty()) w->offline.store(PM_OFFLINE_BAD_BUS_NAME);
  return w;
}

BusClient::~BusClient() {
  // A process that exits with windows still registered: end the thread before the state goes.
  if (!thread_.joinable()) return;
  table_.Close();
  if (OnIoThread()) {
    thread_.detach();  // exit() from inside a post function: the thread cannot join itself
    return;
  }
  thread_.join();
  table_.Release();
}

bool BusClient::StartThread() {
  if (!table_.Open()) return false;
  thread_ = std::thread([this] {
    io_thread_id_.store(std::this_thread::get_id());
    IoLoop(table_, store_, figures_).Run();
    io_thread_id_.store(std::thread::id());
  });
  return true;
}

void BusClient::JoinThread() {
  if (!thread_.joinable()) return;
  thread_.join();
  table_.Release();
}

int BusClient::Register(pm_window* window, std::uint32_t value, const char* name) {
  if (!window || !window->post) return 0;
  const WindowPtr w = NewWindow(window, value, name);
  // From inside a post function: the thread is running, unless it is already ending.
  if (OnIoThread()) return table_.Add(w) == WindowTable::Added::kYes ? 1 : 0;
  std::lock_guard registry(registry_mutex_);
  for (;;) {
    // Closed: the last window went away from inside a post function (it may do so at any
    // moment, until this window is in), and its thread ends by itself.
    if (table_.Closed()) JoinThread();
    if (!thread_.joinable() && !StartThread()) return 0;
    const WindowTable::Added added = table_.Add(w);
    if (added != WindowTable::Added::kClosed) return added == WindowTable::Added::kYes ? 1 : 0;
  }
}

int BusClient::Unregister(pm_window* window) {
  if (!window) return 0;
  const bool on_io = OnIoThread();
  std::unique_lock<std::mutex> registry;
  if (!on_io) registry = std::unique_lock(registry_mutex_);
  const auto removed = table_.Remove(window, !on_io);
  if (!removed) return 0;
  const Window* w = removed->window.get();
  if (on_io) {
    // The thread sees the table closed after the current post function returns and ends.
    store_.DropOwner(w);
    return 1;
  }
  if (removed->last) {
    JoinThread();
    store_.Clear();
    return 1;
  }
  // A post function of this window may be running right now; wait until it has returned.
  table_.WaitCallbacksDone();
  store_.DropOwner(w);
  return 1;
}

int BusClient::Post(pm_window* window, std::uint32_t code, const void* data, std::uint32_t length) {
  if (!window || (length > 0 && !data) || length > PM_MAX_BLOCK) return 0;
  return table_.Post(window, EncodeMessage(MsgType::kPost, code, 0,
                                           {static_cast<const std::uint8_t*>(data), length}));
}

std::optional<std::vector<std::uint8_t>> BusClient::Call(std::vector<std::uint8_t> message,
                                                         std::uint32_t id) {
  if (OnIoThread()) return std::nullopt;  // the reply could never be read
  return table_.Call(std::move(message), id);
}

}  // namespace

int ClientRegister(pm_window* window, std::uint32_t value, const char* name) {
  return Client().Register(window, value, name);
}

int ClientUnregister(pm_window* window) { return Client().Unregister(window); }

int ClientPost(pm_window* window, std::uint32_t code, const void* data, std::uint32_t length) {
  return Client().Post(window, code, data, length);
}

const void* ClientFetch(std::uint32_t handle, std::uint32_t* byte_count) {
  return Client().Store().Fetch(handle, byte_count);
}

int ClientGetInfo(std::uint32_t key, std::uint64_t* value) { return Client().Info(key, value); }

std::uint32_t ClientNextRequestId() { return Client().NextRequestId(); }

std::optional<std::vector<std::uint8_t>> ClientCall(std::vector<std::uint8_t> message,
                                                    std::uint32_t id) {
  return Client().Call(std::move(message), id);
}

}  // namespace pelmo
