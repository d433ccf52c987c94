#include "framework/builder.h"

#include <utility>
#include <vector>

#include "framework/file_modes.h"
#include "gtk/gtk_app.h"
#include "gtk/opener.h"
#include "gtk/single_instance.h"

namespace fw {

struct AppBuilder::Impl {
  StateRegistry states;
  bool single_instance = false;
  SecondInstanceCallback on_second_instance;
  bool dialog = false;
  bool opener = false;
  SetupHook setup;
  InvokeHandler invoke;
  WindowEventListener window_listener;
  std::set<std::string> json_text_commands;
  std::vector<std::string> byte_commands;
};

AppBuilder::AppBuilder() : impl_(std::make_unique<Impl>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin_single_instance(SecondInstanceCallback callback) {
  impl_->single_instance = true;
  impl_->on_second_instance = std::move(callback);
  return *this;
}
AppBuilder& AppBuilder::plugin_dialog() {
  impl_->dialog = true;
  return *this;
}
AppBuilder& AppBuilder::plugin_opener() {
  impl_->opener = true;
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  impl_->invoke = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::byte_commands(std::vector<std::string> names) {
  impl_->byte_commands = std::move(names);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventListener listener) {
  impl_->window_listener = std::move(listener);
  return *this;
}
AppBuilder& AppBuilder::json_text_commands(std::set<std::string> commands) {
  impl_->json_text_commands = std::move(commands);
  return *this;
}
StateRegistry& AppBuilder::states() { return impl_->states; }

std::variant<int, RunFailure> AppBuilder::run(Context context, RunOptions options) {
  gtk::force_x11_backend();
  // Before any file or engine process is made.
  use_private_file_mask();

  // The single-instance check comes before anything is shown.
  // The running instance listens straight after taking the lock, so that a
  // launch right behind it reaches it; hand-overs that come before the
  // application is ready wait for it.
  std::unique_ptr<gtk::SingleInstance> instance;
  gtk::GtkApp* ready_app = nullptr;
  std::vector<wire::Handover> early;
  auto on_second_instance = impl_->on_second_instance;
  auto deliver = [&ready_app, on_second_instance](wire::Handover handover) {
    if (on_second_instance)
      on_second_instance(*ready_app, SecondInstance{std::move(handover.args), std::move(handover.cwd),
                                                    std::move(handover.activation_token)});
  };
  if (impl_->single_instance) {
    // The lock is the data folder's: two launches that share it (with the
    // same or another runtime folder) share the cache, the identity key and
    // the engine's storage, so only one of them may run.
    auto data_dir = gtk::app_data_dir_for(context.config.identifier);
    instance = std::make_unique<gtk::SingleInstance>(context.config.identifier,
                                                     data_dir ? data_dir->string() : std::string());
    auto outcome =
        instance->acquire(gtk::own_working_directory(), gtk::own_arguments(), gtk::own_activation_token());
    if (outcome == gtk::SingleInstance::Outcome::HandedOver) return 0;
    if (outcome == gtk::SingleInstance::Outcome::Normal) instance.reset();
  }
  if (instance) {
    instance->listen([&ready_app, &early, deliver](wire::Handover handover) {
      if (ready_app)
        deliver(std::move(handover));
      else
        early.push_back(std::move(handover));
    });
  }

  // The windows' class (WM_CLASS, both parts) is the application
  // identifier, as the installed desktop entry's StartupWMClass says. GTK's
  // start sets the class from the program name, so it is set again after.
  if (!context.config.identifier.empty()) g_set_prgname(context.config.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return RunFailure{RunFailure::Kind::Build, "failed to initialise GTK"};
  if (!context.config.identifier.empty()) gdk_set_program_class(context.config.identifier.c_str());

  gtk::AppOptions app_options;
  app_options.automation = options.automation;
  app_options.dialog_scripts = impl_->dialog;
  app_options.opener_scripts = impl_->opener;
  app_options.invoke = impl_->invoke;
  app_options.window_listener = impl_->window_listener;
  app_options.json_text_commands = impl_->json_text_commands;
  app_options.byte_commands.insert(impl_->byte_commands.begin(), impl_->byte_commands.end());
  auto windows = context.config.windows;
  gtk::GtkApp app(std::move(context), impl_->states, std::move(app_options));
  if (auto s = app.start(); !s) return RunFailure{RunFailure::Kind::Build, s.error()};

  for (const auto& config : windows) {
    if (!config.create) continue;
    auto window = app.create_window(config);
    if (!window) return RunFailure{RunFailure::Kind::Setup, window.error()};
  }
  if (impl_->setup) {
    if (auto s = impl_->setup(app); !s)
      return RunFailure{RunFailure::Kind::Setup, "error encountered during setup hook: " + s.error()};
  }
  ready_app = &app;
  for (auto& handover : std::exchange(early, {})) deliver(std::move(handover));
  int code = app.run_loop();
  if (instance) instance->release();
  app.shut_down();
  return code;
}

}  // namespace fw
