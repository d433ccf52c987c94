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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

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

void close_connection(GSocketConnection* connection) {
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace

// One incoming hand-over being read. `owner` is cleared when the
// connection is dropped; the read still under way then only frees it.
struct SingleInstance::Incoming {
  SingleInstance* owner;
  GSocketConnection* connection;
  GCancellable* cancellable;
  GSource* deadline = nullptr;
  std::vector<std::uint8_t> data;
  std::uint8_t buffer[16384];
};

std::string runtime_dir_for(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg && xdg[0] == '/') return xdg;
  std::string dir = "/tmp/" + identifier + "-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return is_private_dir(dir) ? dir : std::string();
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
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return {};
  return out;
}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Outcome SingleInstance::acquire(const std::string& cwd, const std::vector<std::string>& args,
                                                int timeout_ms) {
  std::string dir = runtime_dir_for(identifier_);
  if (dir.empty()) return Outcome::Normal;
  std::string lock_path = dir + "/" + identifier_ + "-si.lock";
  socket_path_ = dir + "/" + identifier_ + "-si.sock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Outcome::Normal;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lock_fd_ = fd;
    return Outcome::Primary;
  }
  // The holder may not listen yet (it has only just taken the lock): retry
  // for a short while, and take the lock if it goes meanwhile.
  const auto message = wire::encode_handover(cwd, args);
  const std::int64_t give_up = now_ms() + limits_.connect_retry_ms;
  while (hand_over(socket_path_, message, timeout_ms) == Delivery::NoListener) {
    if (now_ms() >= give_up) {
      close(fd);
      socket_path_.clear();
      return Outcome::Normal;
    }
    usleep(20000);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock_fd_ = fd;
      return Outcome::Primary;
    }
  }
  close(fd);
  return Outcome::HandedOver;
}

bool SingleInstance::listen(Callback callback) {
  if (lock_fd_ < 0) return false;
  callback_ = std::move(callback);
  unlink(socket_path_.c_str());
  GError* error = nullptr;
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
  if (!socket) {
    g_clear_error(&error);
    return false;
  }
  GSocketAddress* address = g_unix_socket_address_new(socket_path_.c_str());
  mode_t old = umask(0177);
  gboolean bound = g_socket_bind(socket, address, FALSE, &error);
  umask(old);
  g_object_unref(address);
  // Many launches at once (or a flood of connections) wait in the backlog.
  g_socket_set_listen_backlog(socket, 128);
  if (!bound || !g_socket_listen(socket, &error)) {
    g_clear_error(&error);
    g_object_unref(socket);
    return false;
  }
  chmod(socket_path_.c_str(), 0600);
  // The socket is served on a thread of its own, so that a launch is
  // answered at once even while this process is still starting; the
  // hand-over itself runs on the default main context.
  service_ = g_socket_service_new();
  g_socket_service_stop(service_);  // started on the serving thread
  if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(service_), socket, nullptr, &error)) {
    g_clear_error(&error);
    g_object_unref(socket);
    g_clear_object(&service_);
    return false;
  }
  g_object_unref(socket);
  g_signal_connect(service_, "incoming", G_CALLBACK(on_incoming), this);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // The serving thread's first accept would register the task type while
  // this thread may be initialising the engine's classes: GLib can deadlock
  // on two threads doing that at once, so register it here first.
  g_type_ensure(G_TYPE_TASK);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_socket_service_start(service_);
    g_main_loop_run(loop_);
    while (!open_.empty()) drop(open_.front());
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_clear_object(&service_);
    // The dropped reads end with their cancellation.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  return true;
}

gboolean SingleInstance::on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                                     gpointer self) {
  auto* me = static_cast<SingleInstance*>(self);
  // A bounded number of connections at a time: the oldest makes room.
  while (!me->open_.empty() && me->open_.size() >= std::max<std::size_t>(me->limits_.max_open, 1))
    me->drop(me->open_.front());
  auto* job =
      new Incoming{me, G_SOCKET_CONNECTION(g_object_ref(connection)), g_cancellable_new(), nullptr, {}, {}};
  me->open_.push_back(job);
  me->open_count_ = me->open_.size();
  job->deadline = g_timeout_source_new(static_cast<guint>(std::max(me->limits_.read_deadline_ms, 1)));
  g_source_set_callback(job->deadline, on_deadline, job, nullptr);
  g_source_attach(job->deadline, me->context_);
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  g_input_stream_read_async(in, job->buffer, sizeof job->buffer, G_PRIORITY_DEFAULT, job->cancellable,
                            on_read, job);
  return TRUE;
}

namespace {

void end_deadline(GSource*& deadline) {
  if (!deadline) return;
  g_source_destroy(deadline);
  g_source_unref(deadline);
  deadline = nullptr;
}

}  // namespace

gboolean SingleInstance::on_deadline(gpointer data) {
  auto* job = static_cast<Incoming*>(data);
  if (job->owner) job->owner->drop(job);
  return G_SOURCE_REMOVE;
}

void SingleInstance::drop(Incoming* job) {
  open_.erase(std::remove(open_.begin(), open_.end(), job), open_.end());
  open_count_ = open_.size();
  end_deadline(job->deadline);
  job->owner = nullptr;
  g_cancellable_cancel(job->cancellable);  // its read ends and frees it
}

void SingleInstance::finish(Incoming* job) {
  open_.erase(std::remove(open_.begin(), open_.end(), job), open_.end());
  open_count_ = open_.size();
  end_deadline(job->deadline);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(job->connection));
  const guint8 answer = 1;
  g_output_stream_write(out, &answer, 1, nullptr, nullptr);
  close_connection(job->connection);
  g_object_unref(job->cancellable);
  delete job;
}

void SingleInstance::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Incoming*>(data);
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  SingleInstance* me = job->owner;
  if (!me) {
    close_connection(job->connection);
    g_object_unref(job->cancellable);
    delete job;
    return;
  }
  if (n > 0) job->data.insert(job->data.end(), job->buffer, job->buffer + n);
  std::size_t want = expected_size(job->data);
  bool complete = want != 0 && job->data.size() >= want;
  bool oversized = job->data.size() > wire::kHandoverMaxBytes || want > wire::kHandoverMaxBytes;
  if (n > 0 && !complete && !oversized) {
    g_input_stream_read_async(G_INPUT_STREAM(source), job->buffer, sizeof job->buffer, G_PRIORITY_DEFAULT,
                              job->cancellable, on_read, job);
    return;
  }
  if (complete && !oversized) {
    job->data.resize(want);
    if (auto handover = wire::decode_handover(job->data); handover && me->callback_) {
      struct Delivery {
        Callback callback;
        wire::Handover handover;
      };
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer d) -> gboolean {
            auto* delivery = static_cast<Delivery*>(d);
            delivery->callback(std::move(delivery->handover));
            return G_SOURCE_REMOVE;
          },
          new Delivery{me->callback_, std::move(*handover)},
          [](gpointer d) { delete static_cast<Delivery*>(d); });
    }
  }
  me->finish(job);
}

void SingleInstance::release() {
  if (thread_.joinable()) {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  if (loop_) g_main_loop_unref(std::exchange(loop_, nullptr));
  if (context_) g_main_context_unref(std::exchange(context_, nullptr));
  if (lock_fd_ >= 0) {
    unlink(socket_path_.c_str());
    close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace fw::gtk
