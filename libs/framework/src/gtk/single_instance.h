#pragma once
// One running instance per user session: an flock()ed lock file marks the
// running instance, which listens on a Unix socket for the hand-over of a
// later launch.
#include <gio/gio.h>

#include <functional>
#include <string>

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

  explicit SingleInstance(std::string identifier) : identifier_(std::move(identifier)) {}
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock, or hands `cwd` and `args` to the running instance
  // (waiting at most `timeout_ms` for its answer).
  Outcome acquire(const std::string& cwd, const std::vector<std::string>& args, int timeout_ms = 10000);
  // Starts listening on the default main context (Primary only); `callback`
  // runs there for every well-formed hand-over.
  bool listen(Callback callback);
  // Stops listening, removes the socket and releases the lock.
  void release();

  const std::string& socket_path() const { return socket_path_; }

 private:
  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self);
  std::string identifier_;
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
