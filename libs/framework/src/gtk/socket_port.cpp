/*
 * Carries tagged messages over a Unix SOCK_SEQPACKET socket, driven by GLib watches on the default
 * main context. adopt() takes over a descriptor and start() begins reading; send() writes straight
 * to the socket or queues what does not fit, and writable() later drains that queue in order. One
 * mutex guards the descriptor, the queue and the sources, while the handlers are called without
 * it.
 */
#include "gtk/socket_port.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "gtk/ipc_message.h"

namespace fw::gtk {

// Keeps the limits in the class equal to those of the message code: the build stops if one changes
// alone.
static_assert(Port::kMaxMessageBytes == ipc_message::kPortMessageMax);
static_assert(Port::kMaxWaitingBytes == ipc_message::kPortWaitingMax);

namespace {

using WeakPort = std::weak_ptr<SocketPort>;

// Calls `member` on the port whenever `fd` is ready, until it returns false or the port is gone.
// The weak pointer keeps the watch from prolonging the port's life. The caller owns the returned
// reference.
template <typename Member>
GSource* watch(int fd, GIOCondition condition, const WeakPort& weak, Member member) {
  struct Watch {
    WeakPort weak;
    Member member;
  };
  GSource* source = g_unix_fd_source_new(fd, condition);
  // Ahead of what else waits for the main loop, as the messages are.
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                          auto* w = static_cast<Watch*>(data);
                          auto port = w->weak.lock();  // held while the port works: a handler may let it go
                          return port && ((*port).*(w->member))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                        }),
                        new Watch{weak, member}, [](gpointer data) { delete static_cast<Watch*>(data); });
  g_source_attach(source, g_main_context_default());
  return source;
}

}  // namespace

// Takes ownership of `fd` in every case: a descriptor of the wrong kind is closed and null
// returned.
std::shared_ptr<SocketPort> SocketPort::adopt(int fd) {
  int type = 0, domain = 0;
  socklen_t length = sizeof(int);
  bool ours = fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
  // Reset because getsockopt overwrites it with the size it wrote.
  length = sizeof(int);
  ours = ours && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
  if (!ours) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  int size = ipc_message::kPortSocketBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return std::shared_ptr<SocketPort>(new SocketPort(fd));
}

SocketPort::~SocketPort() { close(); }

void SocketPort::start(MessageHandler message, ClosedHandler closed) {
  std::lock_guard lock(mutex_);
  // A closed port or a second call changes nothing; the first handlers stay.
  if (fd_ < 0 || read_source_) return;
  message_ = std::move(message);
  closed_ = std::move(closed);
  // One byte for the tag, then the largest payload.
  buffer_.resize(1 + kMaxMessageBytes);
  read_source_ =
      watch(fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), weak_from_this(), &SocketPort::readable);
}

bool SocketPort::readable() {
  // Limits one turn, so that a busy peer cannot hold up the main loop; the true at the end keeps
  // the watch for the rest.
  for (int i = 0; i < ipc_message::kPortMessagesPerTurn; ++i) {
    ssize_t n;
    {
      std::lock_guard lock(mutex_);
      if (fd_ < 0) return false;  // closed meanwhile
      n = ipc_message::receive_port_message(fd_, buffer_.data());
    }
    if (n == 0) return true;
    if (n < 0) {
      ended();
      return false;
    }
    // Outside the lock: the handler may send, or close the port.
    auto end = buffer_.begin() + n;
    if (message_) message_(buffer_[0], Bytes(buffer_.begin() + 1, end));
  }
  return true;
}

void SocketPort::ended() {
  // Closed first, so the handler finds the port already shut, and called without the lock.
  close();
  if (closed_reported_) return;
  closed_reported_ = true;
  if (closed_) closed_();
}

// Call with mutex_ held. False means either full or failed; broken_ tells which.
bool SocketPort::write_now(std::uint8_t tag, const std::uint8_t* data, std::size_t size) {
  int written = ipc_message::send_port_message(fd_, tag, data, size);
  if (written < 0) broken_ = true;
  return written > 0;
}

bool SocketPort::send(std::uint8_t tag, const std::uint8_t* data, std::size_t size) {
  if (size > kMaxMessageBytes) return false;
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || broken_) return false;
  // The common case: straight into the socket, tag and bytes together.
  if (waiting_.empty()) {
    if (write_now(tag, data, size)) return true;
    if (broken_) return false;
  }
  // Messages queue behind waiting ones to keep their order. The tag counts too: 10 bytes of data
  // use 11 of the limit.
  if (waiting_bytes_ + 1 + size > kMaxWaitingBytes) return false;
  Bytes message(1 + size);
  message[0] = tag;
  if (size) std::memcpy(message.data() + 1, data, size);
  waiting_bytes_ += message.size();
  waiting_.push_back(std::move(message));
  watch_writable();
  return true;
}

void SocketPort::watch_writable() {
  if (write_source_) return;
  // Attaching is safe from any thread; the watch runs on the UI thread.
  write_source_ =
      watch(fd_, GIOCondition(G_IO_OUT | G_IO_HUP | G_IO_ERR), weak_from_this(), &SocketPort::writable);
}

bool SocketPort::writable() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return false;
  while (!waiting_.empty()) {
    const Bytes& message = waiting_.front();
    if (!write_now(message[0], message.data() + 1, message.size() - 1)) {
      if (!broken_) return true;  // still full: wait for more room
      waiting_.clear();
      waiting_bytes_ = 0;
      break;
    }
    // Before the pop, since `message` refers to the front element.
    waiting_bytes_ -= message.size();
    waiting_.pop_front();
  }
  // The watch ends here; it is dropped without destroying it from inside.
  g_source_unref(std::exchange(write_source_, nullptr));
  return false;
}

void SocketPort::close() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  // The sources go before the descriptor, whose number the system may reuse once it is closed.
  ipc_message::drop_source(read_source_);
  ipc_message::drop_source(write_source_);
  waiting_.clear();
  waiting_bytes_ = 0;
  ::close(std::exchange(fd_, -1));
}

}  // namespace fw::gtk
