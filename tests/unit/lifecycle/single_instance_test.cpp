// The single-instance lock and hand-over socket in one process: the running
// instance serves its socket on the default main context while a later
// launch (on a thread of its own) hands over.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "gtk/single_instance.h"

namespace {

namespace fs = std::filesystem;
using fw::gtk::SingleInstance;
using Clock = std::chrono::steady_clock;

void spin_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done() && Clock::now() < deadline)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
}

// A private runtime folder for the lock and the socket.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/si-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    spin_until([] { return false; }, 50);  // lets dropped reads finish
    fs::remove_all(dir_);
  }

  // A later launch, run on its own thread; the main context keeps serving.
  SingleInstance::Outcome second_launch(const std::vector<std::string>& args,
                                        SingleInstance::Limits limits = {}) {
    auto result = std::async(std::launch::async, [&] {
      SingleInstance later("test.app", limits);
      return later.acquire("/work", args, 10000);
    });
    spin_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15000);
    return result.get();
  }

  int connect_idle(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // A full backlog: let the instance accept some, then try again.
    for (int attempt = 0; attempt < 2000; ++attempt) {
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
      if (errno != EAGAIN) break;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    close(fd);
    return -1;
  }

  std::string dir_;
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsOverItsArgumentsAndTheFirstGetsThem) {
  SingleInstance first("test.app");
  ASSERT_EQ(first.acquire("/", {"velmio"}), SingleInstance::Outcome::Primary);
  std::vector<fw::wire::Handover> got;
  ASSERT_TRUE(first.listen([&](fw::wire::Handover h) { got.push_back(std::move(h)); }));
  EXPECT_EQ(second_launch({"velmio", "a|b"}), SingleInstance::Outcome::HandedOver);
  spin_until([&] { return !got.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cwd, "/work");
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"velmio", "a", "b"}));
}

// The lock is taken a moment before the socket listens: a launch in that
// moment retries instead of running as a second full instance.
TEST_F(SingleInstanceTest, ALaunchWhileTheHolderIsNotYetListeningRetriesAndReachesIt) {
  SingleInstance first("test.app");
  ASSERT_EQ(first.acquire("/", {"velmio"}), SingleInstance::Outcome::Primary);
  std::vector<fw::wire::Handover> got;
  auto later = std::async(std::launch::async, [] {
    SingleInstance s("test.app");
    return s.acquire("/work", {"velmio"}, 10000);
  });
  g_usleep(150 * 1000);
  ASSERT_TRUE(first.listen([&](fw::wire::Handover h) { got.push_back(std::move(h)); }));
  spin_until([&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
  EXPECT_EQ(later.get(), SingleInstance::Outcome::HandedOver);
  spin_until([&] { return !got.empty(); });
  EXPECT_EQ(got.size(), 1u);
}

// A running instance still starting has not run its main loop yet: the
// launch is answered all the same, and the hand-over waits for the loop.
TEST_F(SingleInstanceTest, ALaunchIsAnsweredBeforeTheHoldersMainLoopRuns) {
  SingleInstance first("test.app");
  ASSERT_EQ(first.acquire("/", {"velmio"}), SingleInstance::Outcome::Primary);
  std::vector<fw::wire::Handover> got;
  ASSERT_TRUE(first.listen([&](fw::wire::Handover h) { got.push_back(std::move(h)); }));
  auto later = std::async(std::launch::async, [] {
    SingleInstance s("test.app");
    return s.acquire("/work", {"velmio"}, 10000);
  });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(later.get(), SingleInstance::Outcome::HandedOver);
  EXPECT_TRUE(got.empty());
  spin_until([&] { return !got.empty(); });
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(SingleInstanceTest, ALockHolderThatNeverListensLeavesANormalInstanceAfterTheRetries) {
  SingleInstance first("test.app");
  ASSERT_EQ(first.acquire("/", {"velmio"}), SingleInstance::Outcome::Primary);
  SingleInstance::Limits limits;
  limits.connect_retry_ms = 200;
  auto started = Clock::now();
  EXPECT_EQ(second_launch({"velmio"}, limits), SingleInstance::Outcome::Normal);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
}

TEST_F(SingleInstanceTest, AConnectionThatSendsNothingIsClosedAtItsDeadline) {
  SingleInstance::Limits limits;
  limits.read_deadline_ms = 200;
  SingleInstance first("test.app", limits);
  ASSERT_EQ(first.acquire("/", {"velmio"}), SingleInstance::Outcome::Primary);
  ASSERT_TRUE(first.listen([](fw::wire::Handover) {}));
  int fd = connect_idle(first.socket_path());
  ASSERT_GE(fd, 0);
  spin_until([&] { return first.open_connections() == 1; });
  EXPECT_EQ(first.open_connections(), 1u);
  spin_until([&] { return first.open_connections() == 0; }, 3000);
  EXPECT_EQ(first.open_connections(), 0u);
  // The peer sees the end of the stream.
  char byte = 0;
  spin_until([&] { return recv(fd, &byte, 1, MSG_DONTWAIT) == 0; }, 1000);
  EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0);
  close(fd);
}

// A flood of idle connections holds at most the cap of descriptors, and a
// real launch behind it is still answered within a second.
TEST_F(SingleInstanceTest, TwoThousandIdleConnectionsLeaveALaterLaunchAnsweredWithinASecond) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4200 && limit.rlim_max >= 4200) {
    limit.rlim_cur = 4200;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  SingleInstance first("test.app");
  ASSERT_EQ(first.acquire("/", {"velmio"}), SingleInstance::Outcome::Primary);
  std::vector<fw::wire::Handover> got;
  ASSERT_TRUE(first.listen([&](fw::wire::Handover h) { got.push_back(std::move(h)); }));
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = connect_idle(first.socket_path());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  spin_until([] { return false; }, 100);
  EXPECT_LE(first.open_connections(), SingleInstance::Limits{}.max_open);

  auto started = Clock::now();
  EXPECT_EQ(second_launch({"velmio", "--real"}), SingleInstance::Outcome::HandedOver);
  spin_until([&] { return !got.empty(); }, 2000);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.back(), "--real");
  for (int fd : idle) close(fd);
}

}  // namespace
