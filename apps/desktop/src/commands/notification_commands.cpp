/*
 * Edits the shared notification state and then makes the notification window match it. Most
 * commands go through change_and_sync, which reports a failure of the state or the window as an
 * error reply. Opening a card takes more steps: find the card, tell the main window if the session
 * still matches, then remove the conversation's cards. Listing only reads the state.
 */
#include "commands/notification_commands.h"

#include <optional>
#include <utility>

#include "notifications/notification_state.h"
#include "notifications/notification_window.h"

#include "framework/json_writer.h"
#include "main_window/main_window.h"
#include "velmio/shell_events.h"

namespace velmio_desktop {

namespace {

fw::Reply null_reply() { return fw::Json(nullptr); }

fw::Reply status_reply(const base::Status& s) { return s ? null_reply() : fw::reply_error(s.error()); }

// The common course of a changing command: change the state under the lock
// and, when `change` says the window step is due, build the views there too;
// then release the lock and bring the window up to date.
template <typename Change>
fw::Reply change_and_sync(NotificationState& state, fw::AppHandle& app, Change change) {
  // There are two layers here: the outer result fails when the state could not be used, and the
  // inner optional is empty when `change` returned false. In the second case the window is left
  // alone and the reply is null, not an error.
  auto views = state.with([&](NotificationData& data) -> std::optional<std::vector<MessageNotification>> {
    if (!change(data)) return std::nullopt;
    return notification_views(data);
  });
  if (!views) return fw::reply_error(views.error());
  if (!views->has_value()) return null_reply();
  return status_reply(sync_notification_window(app, **views));
}

// A session change drops the cards shown and queued for the old session.
void drop_cards(NotificationData& d) {
  d.visible.clear();
  d.pending.clear();
  d.hovered = false;
}

// Always reports a change, so setting the session that is already current also empties the cards
// and updates the window.
fw::Reply set_session(const command_args::SetNotificationSession& p) {
  return change_and_sync(p.notifications, p.app, [&](NotificationData& d) {
    d.session_id = p.session_id;
    d.hide_content = p.hide_content;
    drop_cards(d);
    return true;
  });
}

fw::Reply clear_session(const command_args::ClearNotificationSession& p) {
  return change_and_sync(p.notifications, p.app, [&](NotificationData& d) {
    // Guards against a late call: if session B was set after A, a clear for A changes nothing and
    // B's cards stay.
    if (p.session_id != d.session_id) return false;
    d.session_id.clear();
    drop_cards(d);
    return true;
  });
}

fw::Reply set_privacy(const command_args::SetNotificationPrivacy& p) {
  return change_and_sync(p.notifications, p.app, [&](NotificationData& d) {
    // A setting meant for another session is ignored, and an unchanged one skips the window
    // update.
    if (p.session_id != d.session_id || p.hide_content == d.hide_content) return false;
    d.hide_content = p.hide_content;
    return true;
  });
}

fw::Reply show_notification(const command_args::ShowMessageNotification& p) {
  // The parameters are const, so the card is copied here and the copy is moved into
  // accept_notification, whose result decides whether the window is updated.
  MessageNotification card = p.notification;
  return change_and_sync(p.notifications, p.app,
                         [&](NotificationData& d) { return accept_notification(d, std::move(card)); });
}

fw::Reply dismiss_conversation(NotificationState& state, fw::AppHandle& app,
                               const std::string& conversation_id) {
  return change_and_sync(state, app, [&](NotificationData& d) {
    remove_conversation_cards(d, conversation_id);
    return true;
  });
}

fw::Reply list_notifications(const command_args::MessageNotifications& p) {
  // The views are built under the lock, but the JSON text is written from them after it is
  // released.
  auto views = p.notifications.with([](NotificationData& d) { return notification_views(d); });
  if (!views) return fw::reply_error(views.error());
  return to_json_text(*views);
}

fw::Reply open_notification(const command_args::OpenMessageNotification& p) {
  NotificationState& state = p.notifications;
  const std::string& id = p.id;
  // Searches the visible cards only, not the pending ones. The match is copied out so that it can
  // be used after the lock is released; an id that is not on show ends in a null reply.
  auto found = state.with([&](NotificationData& d) -> std::optional<MessageNotification> {
    for (const auto& s : d.visible)
      if (s.card.id == id) return s.card;
    return std::nullopt;
  });
  if (!found) return fw::reply_error(found.error());
  if (!found->has_value()) return null_reply();
  const MessageNotification card = std::move(**found);

  // The session is compared under a second lock, as it may have changed since the card was copied.
  // On a mismatch the main window is neither shown nor told, but the cards are still removed
  // below.
  auto same_session = state.with([&](NotificationData& d) { return d.session_id == card.session_id; });
  if (!same_session) return fw::reply_error(same_session.error());
  if (*same_session) {
    auto main = show_main_window(p.app);
    if (!main) return fw::reply_error(main.error());
    // Only the main page opens conversations.
    fw::JsonWriter payload;
    payload.begin_object();
    payload.member("conversationId", card.conversation_id);
    payload.member("sessionId", card.session_id);
    payload.end_object();
    // A failed emit returns before the removal, so the card stays on show and can be opened again.
    if (auto s = (*main)->emit(shell_events::kOpenNotificationConversation, payload.take()); !s)
      return fw::reply_error(s.error());
  }
  // Removal goes by conversation, so other cards of the opened conversation are dropped along with
  // this one.
  return dismiss_conversation(state, p.app, card.conversation_id);
}

fw::Reply dismiss_message(const command_args::DismissMessageNotification& p) {
  return change_and_sync(p.notifications, p.app, [&](NotificationData& d) {
    remove_cards_with_id(d, p.id);
    return true;
  });
}

fw::Reply set_hovered(const command_args::SetNotificationHovered& p) {
  return change_and_sync(p.notifications, p.app, [&](NotificationData& d) {
    d.hovered = p.hovered;
    // The flag is written first, so end_hover already finds `hovered` false; it is not called when
    // hovering starts.
    if (!p.hovered) end_hover(d);
    return true;
  });
}

}  // namespace

void register_notification_commands(CommandBodies& bodies) {
  using namespace command_args;
  add<SetNotificationSession>(bodies, set_session);
  add<ClearNotificationSession>(bodies, clear_session);
  add<SetNotificationPrivacy>(bodies, set_privacy);
  add<ShowMessageNotification>(bodies, show_notification);
  // Wrapped in a lambda because dismiss_conversation takes separate arguments, which lets
  // open_notification call it too.
  add<DismissConversationNotifications>(
      bodies, [](const auto& p) { return dismiss_conversation(p.notifications, p.app, p.conversation_id); });
  add<MessageNotifications>(bodies, list_notifications);
  add<OpenMessageNotification>(bodies, open_notification);
  add<DismissMessageNotification>(bodies, dismiss_message);
  add<SetNotificationHovered>(bodies, set_hovered);
}

}  // namespace velmio_desktop
