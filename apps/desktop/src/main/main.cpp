// Process entry: builds the application on the framework and runs it.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/attachment_handles.h"
#include "commands/command_registry.h"
#include "commands/dispatcher.h"
#include "context/app_context.h"
#include "framework/builder.h"
#include "main/setup.h"
#include "main_window/main_window.h"

namespace velmio_desktop {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Ends the process at once with code 101. `_Exit` runs no destructors or exit handlers and need
// not flush streams, so the message is flushed by hand first.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// Carries the input to the helper thread and its outcome back. After the thread ends, either
// `context` is set or it is empty and `failure` holds the reason.
struct ContextJob {
  const AssetSet* assets = nullptr;
  std::optional<fw::Context> context;
  std::string failure;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception that left a thread's start function would terminate the program, so each one is
  // turned into text for the waiting thread to report.
  try {
    job->context = build_app_context(*job->assets);
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// Builds the application context on a helper thread with an 8 MiB stack and
// waits for it.
fw::Context build_context_on_helper_thread(const AssetSet& assets) {
  ContextJob job;
  job.assets = &assets;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, so `rc` itself goes to
  // strerror.
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // The join must come before `job` is read: it makes the helper's writes visible here, and `job`
  // lives on this stack frame, which has to outlast the thread.
  pthread_join(thread, nullptr);
  if (!job.context) fatal("failed to build the application context: " + job.failure);
  return std::move(*job.context);
}

}  // namespace

int start_app(int argc, char** argv) {
  fw::RunOptions options;
  // Starts at 1 to skip the program name. Arguments other than `--automation` are passed over
  // without an error.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") options.automation = true;

  fw::AppBuilder builder;
  // The command bodies are collected once, here, into a map that is const from then on. The
  // handler holds it through a shared_ptr, so copies of the handler share one map.
  builder
      .plugin_single_instance([](fw::AppHandle& app, const fw::SecondInstance& launch) {
        on_second_instance(app, launch.args, launch.cwd, launch.activation_token);
      })
      .plugin_dialog()
      .plugin_opener()
      .manage(std::make_shared<AttachmentHandles>())
      .setup(setup_app)
      .invoke_handler([bodies = std::make_shared<const CommandBodies>(command_bodies())](
                          fw::InvokeRequest request) { return invoke_dispatch(*bodies, std::move(request)); })
      .json_text_commands(json_text_commands())
      .byte_commands(byte_command_names())
      .on_window_event(handle_main_window_event);

  const AssetSet& assets = embedded_assets();
  fw::Context context = build_context_on_helper_thread(assets);

  auto outcome = builder.run(std::move(context), options);
  // The outcome is either the exit code of a finished run or a RunFailure, whose kind selects the
  // wording. Both failure paths go through fatal, which does not return, so no return statement
  // follows.
  if (auto* code = std::get_if<int>(&outcome)) return *code;
  const auto& failure = std::get<fw::RunFailure>(outcome);
  if (failure.kind == fw::RunFailure::Kind::Setup) fatal("Failed to setup app: " + failure.message);
  fatal("failed to run Velmio: " + failure.message);
}

}  // namespace velmio_desktop

// An exception nothing else caught ends the program as any other failure to
// run does: with its text and the failure exit code.
int main(int argc, char** argv) {
  try {
    return velmio_desktop::start_app(argc, argv);
  } catch (const std::exception& e) {
    velmio_desktop::fatal(std::string("failed to run Velmio: ") + e.what());
  } catch (...) {
    velmio_desktop::fatal("failed to run Velmio: unknown error");
  }
}
