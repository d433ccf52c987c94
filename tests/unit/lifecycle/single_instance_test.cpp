// The single-instance lock and hand-over socket in one process: the running
// instance serves its socket on a thread of its own and delivers on the
// default main context, while a later launch (on a thread of its own) hands
// over.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtk/single_instance.h"

namespace {

namespace fs = std::filesystem;
using fw::gtk::SingleInstance;
using Outcome = SingleInstance::Outcome;
using Clock = std::chrono::steady_clock;

void spin_until(const std::function<bool()>& done, int timeout_ms = 30000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done() && Clock::now() < deadline)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
}

template <class T>
bool is_ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The system call that thread `tid` of this process is blocked in: its
// number, "running", or nothing when the system does not tell.
std::optional<std::string> current_syscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first)) return std::nullopt;
  return first;
}

// A private folder with a data folder and a runtime folder for the lock and
// the socket.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/si-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data/test.app";
    fs::create_directories(dir_ + "/run");
    fs::permissions(dir_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  }
  void TearDown() override {
    spin_until([] { return false; }, 50);  // lets hand-overs still queued run
    fs::remove_all(dir_);
  }

  // A later launch of `data`, run on its own thread; the main context keeps serving.
  Outcome second_launch(const std::vector<std::string>& args, SingleInstance::Limits limits = {},
                        const std::string& token = {}, std::optional<std::string> data = {}) {
    auto result = std::async(std::launch::async, [&] {
      SingleInstance later("test.app", data.value_or(data_), limits);
      return later.acquire("/work", args, token);
    });
    spin_until([&] { return is_ready(result); }, 60000);
    return result.get();
  }

  int connect_idle(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // A full backlog: let the instance accept some, then try again.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
      if (errno != EAGAIN) break;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    close(fd);
    return -1;
  }

  std::string dir_;
  std::string data_;
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsOverItsArgumentsAndTokenAndTheFirstGetsThem) {
  SingleInstance first("test.app", data_);
  ASSERT_EQ(first.acquire("/", {"velmio"}), Outcome::Primary);
  std::vector<fw::wire::Handover> got;
  ASSERT_TRUE(first.listen([&](fw::wire::Handover h) { got.push_back(std::move(h)); }));
  EXPECT_EQ(second_launch({"velmio", "a|b"}, {}, "launcher-7_TIME42"), Outcome::HandedOver);
  spin_until([&] { return !got.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cwd, "/work");
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"velmio", "a", "b"}));
  EXPECT_EQ(got[0].activation_token, "launcher-7_TIME42");
  // The lock is the data folder's, created for the user alone.
  struct stat st {};
  ASSERT_EQ(stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(first.lock_path().rfind(data_ + "/", 0), 0u);
}

// The lock holder has only just taken the lock when a launch right behind it
// comes: the launch waits and tries again instead of running as a second
// full instance. It reaches the holder once that listens, or takes the lock
// once the holder has gone. The launch is let go on only when it is seen
// asleep between two attempts, after one that found nobody.
TEST_F(SingleInstanceTest, ALaunchThatFindsTheLockButNoListenerTriesAgain) {
  if (!current_syscall(static_cast<pid_t>(syscall(SYS_gettid))))
    GTEST_SKIP() << "a thread's system call cannot be read here";
  for (bool holder_listens : {true, false}) {
    SCOPED_TRACE(holder_listens ? "the holder starts listening" : "the holder goes");
    auto first = std::make_unique<SingleInstance>("test.app", data_);
    ASSERT_EQ(first->acquire("/", {"velmio"}), Outcome::Primary);
    SingleInstance::Limits limits;
    limits.connect_retry_ms = 120000;  // does not give up while the test waits
    std::atomic<pid_t> tid{0};
    auto later = std::async(std::launch::async, [&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      SingleInstance s("test.app", data_, limits);
      return s.acquire("/work", {"velmio"});
    });
    spin_until([&] { return tid != 0; });
    auto asleep = [&] {
      auto nr = current_syscall(tid);
      return nr == std::to_string(SYS_clock_nanosleep) || nr == std::to_string(SYS_nanosleep);
    };
    spin_until([&] { return is_ready(later) || asleep(); }, 60000);
    ASSERT_FALSE(is_ready(later)) << "the launch did not wait for the holder";
    std::vector<fw::wire::Handover> got;
    if (holder_listens)
      ASSERT_TRUE(first->listen([&](fw::wire::Handover h) { got.push_back(std::move(h)); }));
    else
      first.reset();
    spin_until([&] { return is_ready(later); }, 60000);
    ASSERT_TRUE(is_ready(later));
    EXPECT_EQ(later.get(), holder_listens ? Outcome::HandedOver : Outcome::Primary);
    if (holder_listens) {
      spin_until([&] { return !got.empty(); });
      EXPECT_EQ(got.size(), 1u);
    }
  }
}

// A running instance still starting has not run its main loop yet: the
// launch is answered all the same, and the hand-over waits for the loop.
TEST_F(SingleInstanceTest, ALaunchIsAnsweredBeforeTheHoldersMainLoopRuns) {
  SingleInstance first("test.app", data_);
  ASSERT_EQ(first.acquire("/", {"velmio"}), Outcome::Primary);
  std::vector<fw::wire::Handover> got;
  ASSERT_TRUE(first.listen([&](fw::wire::Handover h) { got.push_back(std::move(h)); }));
  auto later = std::async(std::launch::async, [&] {
    SingleInstance s("test.app", data_);
    return s.acquire("/work", {"velmio"});
  });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(later.get(), Outcome::HandedOver);
  EXPECT_TRUE(got.empty());
  spin_until([&] { return !got.empty(); });
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(SingleInstanceTest, ALockHolderThatNeverListensLeavesANormalInstanceAfterTheRetries) {
  SingleInstance first("test.app", data_);
  ASSERT_EQ(first.acquire("/", {"velmio"}), Outcome::Primary);
  SingleInstance::Limits limits;
  limits.connect_retry_ms = 200;
  EXPECT_EQ(second_launch({"velmio"}, limits), Outcome::Normal);
}

// A launch with the same data folder but another runtime folder, or none
// (a su or sudo shell, a remote session), still finds the running instance:
// its lock file names the socket.
TEST_F(SingleInstanceTest, TheSameDataFolderWithAnotherOrNoRuntimeFolderHandsOver) {
  for (const char* other : {"other-run", ""}) {
    SCOPED_TRACE(*other ? "another runtime folder" : "no runtime folder");
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    SingleInstance first("test.app", data_);
    ASSERT_EQ(first.acquire("/", {"velmio"}), Outcome::Primary);
    std::vector<fw::wire::Handover> got;
    ASSERT_TRUE(first.listen([&](fw::wire::Handover h) { got.push_back(std::move(h)); }));
    if (*other) {
      fs::create_directories(dir_ + "/" + other);
      setenv("XDG_RUNTIME_DIR", (dir_ + "/" + other).c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(second_launch({"velmio", "again"}), Outcome::HandedOver);
    spin_until([&] { return !got.empty(); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args.back(), "again");
  }
  setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
}

// Two data folders are two profiles: each has its own running instance,
// even with one runtime folder, and a launch reaches its own.
TEST_F(SingleInstanceTest, TwoDataFoldersSharingARuntimeFolderRunOneInstanceEach) {
  const std::string other = dir_ + "/data2/test.app";
  SingleInstance a("test.app", data_), b("test.app", other);
  ASSERT_EQ(a.acquire("/", {"velmio"}), Outcome::Primary);
  ASSERT_EQ(b.acquire("/", {"velmio"}), Outcome::Primary);
  EXPECT_NE(a.socket_path(), b.socket_path());
  std::vector<std::string> got_a, got_b;
  ASSERT_TRUE(a.listen([&](fw::wire::Handover h) { got_a.push_back(h.args.back()); }));
  ASSERT_TRUE(b.listen([&](fw::wire::Handover h) { got_b.push_back(h.args.back()); }));
  EXPECT_EQ(second_launch({"velmio", "to-b"}, {}, {}, other), Outcome::HandedOver);
  EXPECT_EQ(second_launch({"velmio", "to-a"}), Outcome::HandedOver);
  spin_until([&] { return got_a.size() == 1 && got_b.size() == 1; });
  EXPECT_EQ(got_a, std::vector<std::string>{"to-a"});
  EXPECT_EQ(got_b, std::vector<std::string>{"to-b"});
}

TEST_F(SingleInstanceTest, AfterTheHolderReleasesALaterLaunchBecomesTheRunningInstance) {
  {
    SingleInstance first("test.app", data_);
    ASSERT_EQ(first.acquire("/", {"velmio"}), Outcome::Primary);
    ASSERT_TRUE(first.listen([](fw::wire::Handover) {}));
  }
  EXPECT_EQ(second_launch({"velmio"}), Outcome::Primary);
}

TEST_F(SingleInstanceTest, AConnectionThatSendsNothingIsClosedAtItsDeadline) {
  SingleInstance::Limits limits;
  limits.read_deadline_ms = 200;
  SingleInstance first("test.app", data_, limits);
  ASSERT_EQ(first.acquire("/", {"velmio"}), Outcome::Primary);
  ASSERT_TRUE(first.listen([](fw::wire::Handover) {}));
  int fd = connect_idle(first.socket_path());
  ASSERT_GE(fd, 0);
  spin_until([&] { return first.open_connections() == 1; });
  EXPECT_EQ(first.open_connections(), 1u);
  spin_until([&] { return first.open_connections() == 0; });
  EXPECT_EQ(first.open_connections(), 0u);
  // The peer sees the end of the stream.
  char byte = 0;
  spin_until([&] { return recv(fd, &byte, 1, MSG_DONTWAIT) == 0; });
  EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0);
  close(fd);
}

// A flood of idle connections holds at most the cap of descriptors, and a
// real launch behind it is still answered (how fast is measured in bench/).
TEST_F(SingleInstanceTest, TwoThousandIdleConnectionsLeaveALaterLaunchAnswered) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4200 && limit.rlim_max >= 4200) {
    limit.rlim_cur = 4200;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  SingleInstance first("test.app", data_);
  ASSERT_EQ(first.acquire("/", {"velmio"}), Outcome::Primary);
  std::vector<fw::wire::Handover> got;
  ASSERT_TRUE(first.listen([&](fw::wire::Handover h) { got.push_back(std::move(h)); }));
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = connect_idle(first.socket_path());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  EXPECT_LE(first.open_connections(), SingleInstance::Limits{}.max_open);

  EXPECT_EQ(second_launch({"velmio", "--real"}), Outcome::HandedOver);
  spin_until([&] { return !got.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.back(), "--real");
  for (int fd : idle) close(fd);
}

}  // namespace
