#pragma once
// Building and running the application.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/context.h"
#include "framework/ipc.h"
#include "framework/state.h"

namespace fw {

struct SecondInstance {
  std::vector<std::string> args;
  std::string cwd;
  // The window manager's leave to raise a window that the launch was given
  // ($XDG_ACTIVATION_TOKEN or $DESKTOP_STARTUP_ID), or empty.
  std::string activation_token;
};

using SetupHook = std::function<base::Status(AppHandle& app)>;
using SecondInstanceCallback = std::function<void(AppHandle& app, const SecondInstance&)>;

struct RunFailure {
  enum class Kind {
    Build,  // event loop, framework state or a facility failed to start
    Setup,  // creating a start-up window failed, or the setup hook failed
  };
  Kind kind;
  // Build: the framework's description. Setup: the text that follows
  // "Failed to setup app: ", e.g. "error encountered during setup hook: …".
  std::string message;
};

struct RunOptions {
  // Allows WebKit automation (WebDriver). Off unless the program is started
  // with --automation.
  bool automation = false;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;

  AppBuilder& plugin_single_instance(SecondInstanceCallback callback);
  AppBuilder& plugin_dialog();
  AppBuilder& plugin_opener();
  template <typename T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    states().manage(std::move(value));
    return *this;
  }
  AppBuilder& setup(SetupHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);
  // Commands whose raw request body is their data (a file's bytes): such a
  // body is not held to the bound on request bodies.
  AppBuilder& byte_commands(std::vector<std::string> names);
  AppBuilder& on_window_event(WindowEventListener listener);
  // Commands whose JSON body reaches the handler as its text, unparsed
  // (InvokeRequest::json_text), for a handler that reads large bodies
  // straight into its own records.
  AppBuilder& json_text_commands(std::set<std::string> commands);

  // Builds the application on the calling thread (which becomes the UI
  // thread) and runs the event loop until an exit is requested. Returns the
  // exit code that was requested, or the failure that stopped the start.
  // A second launch that handed over to the running instance returns 0
  // without creating any window.
  std::variant<int, RunFailure> run(Context context, RunOptions options);

  StateRegistry& states();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fw
