#pragma once
// One running instance per user session: an flock()ed lock file marks the
// running instance, which listens on a Unix socket for the hand-over of a
// later launch.
#include <gio/gio.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "framework/wire.h"

namespace fw::gtk {

class SingleInstance {
 public:
  enum class Outcome {
    Primary,     // this process holds the lock and listens
    HandedOver,  // a running instance took the hand-over: exit with 0
    Normal,      // the lock is held but nobody answers: run without a lock
  };
  using Callback = std::function<void(wire::Handover)>;
  struct Limits {
    // How long a connection may take to send its whole hand-over.
    int read_deadline_ms = 2000;
    // Connections read at the same time; a new one beyond it ends the oldest.
    std::size_t max_open = 16;
    // How long a later launch retries while the lock holder is not yet listening.
    int connect_retry_ms = 2000;
  };
  struct Incoming;

  explicit SingleInstance(std::string identifier) : identifier_(std::move(identifier)) {}
  SingleInstance(std::string identifier, Limits limits)
      : identifier_(std::move(identifier)), limits_(limits) {}
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock, or hands `cwd` and `args` to the running instance
  // (waiting at most `timeout_ms` for its answer).
  Outcome acquire(const std::string& cwd, const std::vector<std::string>& args, int timeout_ms = 10000);
  // Starts listening (Primary only), on a thread of its own; `callback` runs
  // on the default main context for every well-formed hand-over. Call it straight after
  // acquire(): a later launch that finds the lock taken retries its
  // connection only for a short while.
  bool listen(Callback callback);
  // Stops listening, removes the socket and releases the lock.
  void release();

  const std::string& socket_path() const { return socket_path_; }
  // Connections being read now.
  std::size_t open_connections() const { return open_count_; }

 private:
  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self);
  static void on_read(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_deadline(gpointer data);
  void drop(Incoming* job);
  void finish(Incoming* job);
  std::string identifier_;
  Limits limits_;
  std::deque<Incoming*> open_;  // the serving thread's
  std::atomic<std::size_t> open_count_{0};
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::string socket_path_;
  int lock_fd_ = -1;
  GSocketService* service_ = nullptr;
  Callback callback_;
};

// The directory for the lock and socket: $XDG_RUNTIME_DIR, else a private
// folder /tmp/<identifier>-<uid> (created 0700, refused when not ours).
std::string runtime_dir_for(const std::string& identifier);

// The process's own arguments (argv[0] included) and working directory.
std::vector<std::string> own_arguments();
std::string own_working_directory();

}  // namespace fw::gtk
