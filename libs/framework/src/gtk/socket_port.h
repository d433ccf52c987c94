#pragma once
// The application's end of a port (framework/port.h): one end of a Unix
// sequenced-packet socket pair whose other end the web process extension
// holds. Each message is one datagram: the tag byte, then the bytes. The
// page's messages are read on the default main context (the UI thread);
// sends from any thread write at once, and what the socket cannot take yet
// waits here, bounded, until it can.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "framework/port.h"

namespace fw::gtk {

class SocketPort final : public Port, public std::enable_shared_from_this<SocketPort> {
 public:
  // Takes `fd`; nothing (and `fd` is closed) unless it is a Unix
  // sequenced-packet socket.
  static std::shared_ptr<SocketPort> adopt(int fd);
  ~SocketPort() override;
  SocketPort(const SocketPort&) = delete;
  SocketPort& operator=(const SocketPort&) = delete;

  void start(MessageHandler message, ClosedHandler closed) override;
  bool send(std::uint8_t tag, const std::uint8_t* data, std::size_t size) override;
  void close() override;

 private:
  explicit SocketPort(int fd) : fd_(fd) {}
  // The page's end is readable or gone: hands over what waits.
  bool readable();
  // The socket can take more: writes what waits.
  bool writable();
  // Ends the port after a read found the page's end gone (or broken).
  void ended();
  // Writes one message now; false when the socket cannot take it yet (or,
  // with `broken_` set, ever). Called with `mutex_` held.
  bool write_now(std::uint8_t tag, const std::uint8_t* data, std::size_t size);
  void watch_writable();

  std::mutex mutex_;  // fd_, the waiting messages and the write watch
  int fd_;
  bool broken_ = false;  // a write failed: the page's end has gone
  std::deque<Bytes> waiting_;
  std::size_t waiting_bytes_ = 0;
  GSource* read_source_ = nullptr;   // under mutex_
  GSource* write_source_ = nullptr;  // under mutex_
  // Set by start(), then used on the UI thread only.
  MessageHandler message_;
  ClosedHandler closed_;
  bool closed_reported_ = false;
  Bytes buffer_;  // one message read
};

}  // namespace fw::gtk
