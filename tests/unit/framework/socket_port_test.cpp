// The application's end of a port over a real socket pair, with the test as
// the page's end, driven by the default main context as the UI thread runs it.
#include "gtk/socket_port.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fw::gtk {
namespace {

using namespace std::chrono_literals;

// Turns the default main context until `done` holds (a generous deadline for a loaded machine).
bool turn_until(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(100us);
  }
  return true;
}

struct Message {
  int tag;
  std::string data;
  bool operator==(const Message&) const = default;
};

class SocketPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    page = ends[0];
    port = SocketPort::adopt(ends[1]);
    ASSERT_TRUE(port);
  }
  void TearDown() override {
    port.reset();
    if (page >= 0) close(page);
    // Whatever the port left on the context runs out here, not in the next test.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  void start() {
    port->start(
        [this](std::uint8_t tag, Bytes data) {
          got.push_back({tag, std::string(data.begin(), data.end())});
        },
        [this] { ++closes; });
  }
  // One message from the page's end: its tag, then its bytes.
  void page_send(int tag, const std::string& data) {
    std::string datagram = std::string(1, static_cast<char>(tag)) + data;
    ASSERT_EQ(send(page, datagram.data(), datagram.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(datagram.size()));
  }
  // The next message at the page's end, waiting for it; nothing at the end of the port.
  std::optional<Message> page_read() {
    std::vector<char> buffer(1 + Port::kMaxMessageBytes + 1);
    ssize_t n;
    // A reset (the port closed with the page's messages unread) is reported once, ahead of the rest.
    do n = recv(page, buffer.data(), buffer.size(), 0);
    while (n < 0 && (errno == EINTR || errno == ECONNRESET));
    if (n <= 0) return std::nullopt;
    return Message{static_cast<std::uint8_t>(buffer[0]), std::string(buffer.data() + 1, buffer.data() + n)};
  }
  bool send_text(int tag, const std::string& data) {
    return port->send(static_cast<std::uint8_t>(tag), reinterpret_cast<const std::uint8_t*>(data.data()),
                      data.size());
  }

  int page = -1;
  std::shared_ptr<SocketPort> port;
  std::vector<Message> got;
  int closes = 0;
};

TEST_F(SocketPortTest, MessagesGoBothWaysInOrderWithTheirTags) {
  start();
  std::string full(Port::kMaxMessageBytes, 'x');
  page_send('b', full);
  page_send('t', "");
  page_send(0, "last");
  ASSERT_TRUE(turn_until([&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<Message>{{'b', full}, {'t', ""}, {0, "last"}}));

  EXPECT_TRUE(send_text(255, full));
  EXPECT_TRUE(send_text('c', ""));
  EXPECT_FALSE(send_text('b', full + "y"));  // over the bound: refused, nothing sent
  EXPECT_EQ(page_read(), (Message{255, full}));
  EXPECT_EQ(page_read(), (Message{'c', ""}));
  EXPECT_EQ(closes, 0);
}

TEST_F(SocketPortTest, WhatTheSocketCannotTakeWaitsInOrderUpToItsBound) {
  start();
  std::string chunk(Port::kMaxMessageBytes, 'a');
  // The page reads nothing: the socket fills, then the port holds the rest, then refuses.
  int accepted = 0;
  while (send_text(accepted & 0xff, chunk)) ++accepted;
  EXPECT_GE(static_cast<std::size_t>(accepted) * (chunk.size() + 1), Port::kMaxWaitingBytes);
  std::atomic<int> read = 0;
  std::thread page_reader([&] {
    for (int i = 0; i < accepted; ++i) {
      auto m = page_read();
      if (!m || m->tag != (i & 0xff) || m->data.size() != chunk.size()) break;
      ++read;
    }
  });
  // The waiting messages leave from the main loop as the page makes room.
  bool all = turn_until([&] { return read == accepted; });
  if (!all) shutdown(page, SHUT_RDWR);  // lets the reader go
  page_reader.join();
  ASSERT_TRUE(all) << read << " of " << accepted;
  EXPECT_TRUE(send_text(1, "after"));
  EXPECT_EQ(page_read(), (Message{1, "after"}));
}

TEST_F(SocketPortTest, ThePagesEndGoingAwayEndsThePortAfterItsLastMessage) {
  start();
  page_send('b', "one");
  page_send('b', "two");
  close(std::exchange(page, -1));
  ASSERT_TRUE(turn_until([&] { return closes > 0; }));
  EXPECT_EQ(got, (std::vector<Message>{{'b', "one"}, {'b', "two"}}));
  EXPECT_FALSE(send_text('b', "late"));
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(closes, 1);
}

TEST_F(SocketPortTest, AMessageOverTheBoundFromThePageEndsThePort) {
  start();
  page_send('b', std::string(Port::kMaxMessageBytes + 1, 'x'));
  page_send('b', "after");
  ASSERT_TRUE(turn_until([&] { return closes > 0; }));
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(page_read());  // the page's end sees the port closed
}

TEST_F(SocketPortTest, ClosingHereEndsThePagesEndAfterWhatWasSentAndStopsTheHandlers) {
  start();
  EXPECT_TRUE(send_text('b', "sent"));
  page_send('b', "unread");
  port->close();
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(page_read(), (Message{'b', "sent"}));
  EXPECT_FALSE(page_read());
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(closes, 0);
  EXPECT_FALSE(send_text('b', "late"));
}

TEST_F(SocketPortTest, SendsFromAnotherThreadArriveInTheirOrder) {
  start();
  constexpr int kMessages = 500;
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i)
      while (!send_text('b', std::to_string(i))) std::this_thread::yield();
  });
  std::atomic<int> in_order = 0;
  std::thread page_reader([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (page_read() != Message{'b', std::to_string(i)}) break;
      ++in_order;
    }
  });
  // What waits in the port leaves from the main loop.
  bool all = turn_until([&] { return in_order == kMessages; });
  if (!all) shutdown(page, SHUT_RDWR);
  sender.join();
  page_reader.join();
  EXPECT_EQ(in_order, kMessages);
}

TEST(SocketPortAdopt, OnlyASequencedPacketUnixSocketIsAPort) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  EXPECT_FALSE(SocketPort::adopt(pipe_ends[0]));
  EXPECT_EQ(fcntl(pipe_ends[0], F_GETFD), -1);  // closed
  close(pipe_ends[1]);
  int stream[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
  EXPECT_FALSE(SocketPort::adopt(stream[0]));
  close(stream[1]);
  EXPECT_FALSE(SocketPort::adopt(-1));
}

}  // namespace
}  // namespace fw::gtk
