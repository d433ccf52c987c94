#pragma once
// One running instance per data folder: an flock()ed lock file in the
// application's data folder marks the running instance and names the Unix
// socket (in the runtime folder) on which it takes the hand-over of a later
// launch.
//
// The socket is served on a thread of its own with plain POSIX calls. That
// thread must not touch the GObject type system: it starts while the main
// thread initialises GTK's and the web engine's classes, and GLib can
// deadlock when two threads register or initialise types at once (one holds
// a type's once-only registration and waits for the class-initialisation
// lock, the other holds that lock in a class initialiser and waits for the
// registration). GMainContext and GSource, with which a hand-over is passed
// to the main loop, are no GObject types.
#include <glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

  // `data_dir` is the application's data folder (created when missing):
  // the lock is that folder's, whatever runtime folder a launch has.
  SingleInstance(std::string identifier, std::string data_dir)
      : identifier_(std::move(identifier)), data_dir_(std::move(data_dir)) {}
  SingleInstance(std::string identifier, std::string data_dir, Limits limits)
      : identifier_(std::move(identifier)), data_dir_(std::move(data_dir)), limits_(limits) {}
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock, or hands `cwd`, `args` and `activation_token` to the
  // running instance (waiting at most `timeout_ms` for its answer).
  Outcome acquire(const std::string& cwd, const std::vector<std::string>& args,
                  const std::string& activation_token = {}, int timeout_ms = 10000);
  // Starts listening (Primary only), on a thread of its own; `callback` runs
  // on the default main context for every well-formed hand-over. Call it
  // straight after acquire(): a later launch that finds the lock taken
  // retries its connection only for a short while.
  bool listen(Callback callback);
  // Stops listening, removes the socket and releases the lock.
  void release();

  const std::string& socket_path() const { return socket_path_; }
  std::string lock_path() const;
  // Connections being read now.
  std::size_t open_connections() const { return open_count_; }

 private:
  struct Connection;
  void become_primary(int fd);
  void serve();
  void deliver(wire::Handover handover) const;
  std::string identifier_;
  std::string data_dir_;
  Limits limits_;
  std::atomic<std::size_t> open_count_{0};
  GMainContext* main_context_ = nullptr;
  std::thread thread_;
  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  Callback callback_;
};

// The directory for the socket: $XDG_RUNTIME_DIR, else a private folder
// /tmp/<identifier>-<uid> (created 0700, refused when not ours).
std::string runtime_dir_for(const std::string& identifier);

// The process's own arguments (argv[0] included) and working directory.
std::vector<std::string> own_arguments();
std::string own_working_directory();
// The activation token this launch was given: $XDG_ACTIVATION_TOKEN, else
// $DESKTOP_STARTUP_ID; empty when neither holds one.
std::string own_activation_token();

}  // namespace fw::gtk
