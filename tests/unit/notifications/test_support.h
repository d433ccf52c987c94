#pragma once
// A fake application with the notification window, the main window and one
// monitor, and a way to run the registered notification commands.
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "commands/command_bodies.h"
#include "commands/notification_commands.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/replies.h"
#include "notifications/notification_state.h"
#include "notifications/notification_window.h"
#include "velmio/shell_events.h"

namespace velmio_desktop::testing {

inline fw::Monitor monitor_at(int x, int y, int w, int h, double scale) {
  fw::Monitor m;
  m.geometry = {x, y, w, h + 40};
  m.work_area = {x, y, w, h};
  m.scale_factor = scale;
  return m;
}

// The JSON value of a reply (JSON or JSON text); throws for other forms.
inline fw::Json json_of(const fw::Reply& reply) {
  auto j = fw::testing::reply_json(reply);
  if (!j) throw std::runtime_error("the answer is not JSON");
  return *j;
}

class NotificationFixture {
 public:
  NotificationFixture() {
    main = app.add_window("main");
    main->monitor = monitor_at(0, 0, 1920, 1040, 1.0);
    auto s = create_notification_window(app);
    if (!s) throw std::runtime_error(s.error());
    popup = app.window(kNotificationWindowLabel);
    popup->primary = monitor_at(0, 0, 1280, 984, 1.0);
    register_notification_commands(bodies);
  }

  fw::Reply run(const std::string& name, std::vector<ArgValue> args = {}) {
    Call call;
    call.command = name;
    call.app = &app;
    call.state = app.states().get<NotificationState>();
    call.args = std::move(args);
    return std::get<SyncBody>(bodies.at(name))(call);
  }

  // Runs a command that must answer null.
  void ok(const std::string& name, std::vector<ArgValue> args = {}) {
    auto reply = run(name, std::move(args));
    if (auto* e = std::get_if<base::Error>(&reply)) throw std::runtime_error(name + ": " + e->message);
    if (json_of(reply) != nullptr) throw std::runtime_error(name + ": answer is not null");
  }

  // Runs `fn` on the state's data under its lock.
  template <typename F>
  auto call_state(F fn) {
    auto r = app.states().get<NotificationState>()->with(fn);
    if (!r) throw std::runtime_error(r.error());
    if constexpr (!std::is_void_v<std::invoke_result_t<F&, NotificationData&>>) return *r;
  }

  std::vector<fw::testing::EmittedEvent> events_named(const std::string& event) const {
    std::vector<fw::testing::EmittedEvent> out;
    for (const auto& e : app.events)
      if (e.event == event) out.push_back(e);
    return out;
  }

  // The ids of the last card list sent to the notification page.
  std::vector<std::string> last_update_ids() const {
    auto updates = events_named(shell_events::kMessageNotificationsUpdated);
    if (updates.empty()) throw std::runtime_error("no update emitted");
    std::vector<std::string> ids;
    for (const auto& c : updates.back().payload) ids.push_back(c.at("id").get<std::string>());
    return ids;
  }

  fw::testing::FakeApp app;
  std::shared_ptr<fw::testing::FakeWindow> main;
  std::shared_ptr<fw::testing::FakeWindow> popup;
  CommandBodies bodies;
};

inline MessageNotification card(std::string id, std::string conversation, std::string session = "s1",
                                std::string body = "body", std::uint64_t unread = 1) {
  return {std::move(id), std::move(conversation), std::move(session), "title", std::move(body), unread};
}

}  // namespace velmio_desktop::testing
