#include "gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/utf8.h"
#include "framework/file_modes.h"

namespace fw::gtk {

namespace {

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool is_private_dir(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

enum class Delivery { Attempted, NoListener };

// Connects to the running instance's socket, sends the whole message and
// waits for the one-byte answer, all within `timeout_ms`. A full backlog is
// retried until the time-out; a missing or closed socket is NoListener.
Delivery hand_over(const std::string& socket_path, const std::vector<std::uint8_t>& message, int timeout_ms) {
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof addr.sun_path) return Delivery::NoListener;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
  std::int64_t deadline = now_ms() + timeout_ms;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Delivery::NoListener;
  auto wait_for = [&](short events) {
    while (true) {
      std::int64_t left = deadline - now_ms();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  };
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      close(fd);
      return Delivery::NoListener;
    }
    // The backlog is full: try again until the time-out.
    if (now_ms() >= deadline) {
      close(fd);
      return Delivery::Attempted;
    }
    usleep(10000);
  }
  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_for(POLLOUT)) continue;
    close(fd);
    return Delivery::Attempted;  // refused or timed out: the launch ends all the same
  }
  while (wait_for(POLLIN)) {
    char answer = 0;
    ssize_t n = recv(fd, &answer, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  close(fd);
  return Delivery::Attempted;
}

std::size_t expected_size(const std::vector<std::uint8_t>& data) {
  if (data.size() < 8) return 0;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(data[4 + i]) << (8 * i);
  return 8 + static_cast<std::size_t>(length);
}

constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// /tmp/<identifier>-<uid>, created 0700; empty when it is not ours alone.
std::string private_tmp_dir(const std::string& identifier) {
  std::string dir = "/tmp/" + identifier + "-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return is_private_dir(dir) ? dir : std::string();
}

// A name of the data folder that fits in a socket's file name.
std::string folder_key(const std::string& data_dir) {
  char* real = realpath(data_dir.c_str(), nullptr);
  std::string path = real ? real : data_dir;
  std::free(real);
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : path) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// The socket path that the lock holder wrote into the lock file, or empty
// while it has written none.
std::string recorded_socket_path(int lock_fd) {
  char buffer[kMaxSocketPath + 1];
  ssize_t n = pread(lock_fd, buffer, sizeof buffer, 0);
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxSocketPath || buffer[0] != '/') return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  if (path.find('\0') != std::string::npos) return {};
  return path;
}

}  // namespace

// One incoming hand-over being read.
struct SingleInstance::Connection {
  int fd;
  std::int64_t deadline;
  std::vector<std::uint8_t> data;
};

std::string runtime_dir_for(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg && xdg[0] == '/') return xdg;
  return private_tmp_dir(identifier);
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nul = all.find('\0', start);
    if (nul == std::string::npos) nul = all.size();
    args.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

std::string own_working_directory() {
  char* dir = g_get_current_dir();
  std::string out = dir ? dir : "";
  g_free(dir);
  if (!base::utf8::is_valid(out)) return {};
  return out;
}

std::string own_activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value && wire::is_activation_token(value)) return value;
  }
  return {};
}

SingleInstance::~SingleInstance() { release(); }

std::string SingleInstance::lock_path() const { return data_dir_ + "/" + identifier_ + "-si.lock"; }

SingleInstance::Outcome SingleInstance::acquire(const std::string& cwd, const std::vector<std::string>& args,
                                                const std::string& activation_token, int timeout_ms) {
  if (data_dir_.empty() || !create_private_dir_all(data_dir_)) return Outcome::Normal;
  int fd = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Outcome::Normal;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    become_primary(fd);
    return Outcome::Primary;
  }
  // The holder may not listen yet (it has only just taken the lock): retry
  // for a short while, and take the lock if it goes meanwhile.
  const auto message = wire::encode_handover(cwd, args, activation_token);
  const std::int64_t give_up = now_ms() + limits_.connect_retry_ms;
  while (true) {
    std::string path = recorded_socket_path(fd);
    if (!path.empty() && hand_over(path, message, timeout_ms) == Delivery::Attempted) break;
    if (now_ms() >= give_up) {
      close(fd);
      return Outcome::Normal;
    }
    usleep(20000);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      become_primary(fd);
      return Outcome::Primary;
    }
  }
  close(fd);
  return Outcome::HandedOver;
}

// Keeps the lock and writes into the lock file where this process will
// listen: in the runtime folder, named after the data folder, so that
// instances of other data folders that share the runtime folder keep
// their own sockets.
void SingleInstance::become_primary(int fd) {
  lock_fd_ = fd;
  const std::string name = "/" + identifier_ + "-si-" + folder_key(data_dir_) + ".sock";
  socket_path_.clear();
  for (const auto& dir : {runtime_dir_for(identifier_), private_tmp_dir(identifier_)}) {
    if (!dir.empty() && dir.size() + name.size() <= kMaxSocketPath) {
      socket_path_ = dir + name;
      break;
    }
  }
  if (ftruncate(fd, 0) == 0 && !socket_path_.empty()) {
    ssize_t n = pwrite(fd, socket_path_.data(), socket_path_.size(), 0);
    (void)n;  // a short write reads as no socket: later launches then run on their own
  }
}

bool SingleInstance::listen(Callback callback) {
  if (lock_fd_ < 0 || socket_path_.empty() || thread_.joinable()) return false;
  callback_ = std::move(callback);
  unlink(socket_path_.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size());
  mode_t old = umask(0177);
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  // Many launches at once (or a flood of connections) wait in the backlog.
  if (bound != 0 || ::listen(fd, 128) != 0 || pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(fd);
    return false;
  }
  chmod(socket_path_.c_str(), 0600);
  listen_fd_ = fd;
  main_context_ = g_main_context_ref(g_main_context_default());
  // Served on a thread of its own, so that a launch is answered at once
  // even while this process is still starting; the hand-over itself runs
  // on the default main context.
  thread_ = std::thread([this] { serve(); });
  return true;
}

void SingleInstance::serve() {
  std::deque<Connection> open;
  std::vector<std::uint8_t> buffer(16384);
  // Reads what has arrived; true when the connection is done with (the
  // hand-over taken and answered, the peer gone, or too much sent).
  auto read_some = [&](Connection& c) {
    while (true) {
      ssize_t n = recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n <= 0) return true;
      c.data.insert(c.data.end(), buffer.begin(), buffer.begin() + n);
      std::size_t want = expected_size(c.data);
      if (c.data.size() > wire::kHandoverMaxBytes || want > wire::kHandoverMaxBytes) return true;
      if (want == 0 || c.data.size() < want) continue;
      c.data.resize(want);
      if (auto handover = wire::decode_handover(c.data)) deliver(std::move(*handover));
      const std::uint8_t answer = 1;
      ssize_t sent = send(c.fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)sent;  // a launch that went away needs no answer
      return true;
    }
  };
  std::int64_t accept_paused_until = 0;
  std::vector<pollfd> fds;
  while (true) {
    open_count_ = open.size();
    std::int64_t now = now_ms();
    fds.clear();
    fds.push_back({wake_fds_[0], POLLIN, 0});
    fds.push_back({now >= accept_paused_until ? listen_fd_ : -1, POLLIN, 0});
    std::int64_t wake_at = accept_paused_until > now ? accept_paused_until : -1;
    for (const auto& c : open) {
      fds.push_back({c.fd, POLLIN, 0});
      if (wake_at < 0 || c.deadline < wake_at) wake_at = c.deadline;
    }
    int timeout = wake_at < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(wake_at - now, 0));
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;  // release()
    now = now_ms();
    std::deque<Connection> kept;
    for (std::size_t i = 0; i < open.size(); ++i) {
      bool done = (fds[i + 2].revents && read_some(open[i])) || now >= open[i].deadline;
      if (done)
        close(open[i].fd);
      else
        kept.push_back(std::move(open[i]));
    }
    open = std::move(kept);
    if (!(fds[1].revents & POLLIN)) continue;
    while (true) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: let the connections being read end first.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          accept_paused_until = now_ms() + 100;
        break;
      }
      // A launch has usually sent its whole hand-over before it is taken.
      Connection c{fd, now_ms() + std::max(limits_.read_deadline_ms, 1), {}};
      if (read_some(c)) {
        close(fd);
        continue;
      }
      // A bounded number of connections at a time: the oldest makes room.
      while (!open.empty() && open.size() >= std::max<std::size_t>(limits_.max_open, 1)) {
        close(open.front().fd);
        open.pop_front();
      }
      open.push_back(std::move(c));
    }
  }
  for (const auto& c : open) close(c.fd);
  open_count_ = 0;
}

void SingleInstance::deliver(wire::Handover handover) const {
  if (!callback_) return;
  struct Delivery {
    Callback callback;
    wire::Handover handover;
  };
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer d) -> gboolean {
        auto* delivery = static_cast<Delivery*>(d);
        delivery->callback(std::move(delivery->handover));
        return G_SOURCE_REMOVE;
      },
      new Delivery{callback_, std::move(handover)}, [](gpointer d) { delete static_cast<Delivery*>(d); });
  g_source_attach(source, main_context_);
  g_source_unref(source);
}

void SingleInstance::release() {
  if (thread_.joinable()) {
    const char stop = 1;
    while (write(wake_fds_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_fds_[0], &wake_fds_[1]}) {
    if (*fd >= 0) close(std::exchange(*fd, -1));
  }
  if (main_context_) g_main_context_unref(std::exchange(main_context_, nullptr));
  if (lock_fd_ >= 0) {
    if (!socket_path_.empty()) unlink(socket_path_.c_str());
    // A later launch that reads the file before it takes the lock finds no socket.
    int truncated = ftruncate(lock_fd_, 0);
    (void)truncated;
    close(std::exchange(lock_fd_, -1));
  }
}

}  // namespace fw::gtk
