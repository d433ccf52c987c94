#pragma once
// A port: a stream of messages each way between a page and the application,
// opened by a page call of a command the table marks as taking one. Where a
// call and its answer each cross the engine's IPC and wait for a turn of the
// receiving main loop, a port's messages go over a socket pair of their own:
// the application writes from any thread (a message received on another
// thread leaves from there, no main-loop turn between) and reads on the UI
// thread as soon as a message is there; the web process hands each message
// to the page on its own main thread. Only the web process extension's
// channel can open one; the IPC scheme cannot carry a port.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "framework/ipc.h"

namespace fw {

class Port {
 public:
  // The most bytes one message carries, its tag aside.
  static constexpr std::size_t kMaxMessageBytes = 65536;
  // What may wait in the application for a page that is not reading, beyond
  // what the socket holds; a send beyond it is refused.
  static constexpr std::size_t kMaxWaitingBytes = 4u << 20;

  // One message from the page: its tag (the meaning is the command's) and bytes.
  using MessageHandler = std::function<void(std::uint8_t tag, Bytes data)>;
  using ClosedHandler = std::function<void()>;

  virtual ~Port() = default;
  // Starts taking the page's messages: each comes to `message` on the UI
  // thread, in order; `closed` comes once, after the last one, when the
  // page's end has gone (the page closed it or went away). Neither comes
  // after close(). Call once, on the UI thread.
  virtual void start(MessageHandler message, ClosedHandler closed) = 0;
  // Sends one message to the page after those sent before it; from any
  // thread, never waiting. False, and nothing is sent, when the port is
  // closed (here or by the page), the message holds more than
  // kMaxMessageBytes, or more than kMaxWaitingBytes wait already.
  virtual bool send(std::uint8_t tag, const std::uint8_t* data, std::size_t size) = 0;
  // Closes this end; what still waits to be written is dropped. The page's
  // end hears of it after the messages it had been given. From any thread.
  virtual void close() = 0;
};

}  // namespace fw
