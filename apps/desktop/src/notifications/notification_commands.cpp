/*
 * Implements the notification commands on top of one shared NotificationState. Commands that
 * change it pass a small lambda to change_and_sync, which applies it under the lock and then
 * updates the notification window from the views built there. The lambda's result tells whether
 * the window needs that update. Listing only reads the state, and opening a card reads it, may
 * bring up the main window, and then ends as a dismissal.
 */
#include "notifications/notification_commands.h"

#include <optional>
#include <utility>

#include "notifications/notification_state.h"
#include "notifications/notification_window.h"

#include "framework/json_writer.h"
#include "main/main_window.h"

namespace velmio_desktop {

namespace {

constexpr const char* kOpenConversationEvent = "open-notification-conversation";

fw::Reply null_reply() { return fw::Json(nullptr); }

fw::Reply status_reply(const fw::Status& s) { return s ? null_reply() : fw::reply_error(s.error()); }

// The common course of a changing command: change the state under the lock
// and, when `change` says the window step is due, build the views there too;
// then release the lock and bring the window up to date.
template <typename Change>
fw::Reply change_and_sync(const Call& call, Change change) {
  auto& state = call.state_as<NotificationState>();
  // Two layers of result come back: an error when the state could not be used, and inside it an
  // empty optional when no window step is due. The views are built in the same locked step as the
  // change, so they match exactly the state it left.
  auto views = state.with([&](NotificationData& data) -> std::optional<std::vector<MessageNotification>> {
    if (!change(data)) return std::nullopt;
    return notification_views(data);
  });
  if (!views) return fw::reply_error(views.error());
  // A change that reports false still answers null, so the page cannot tell a skipped command from
  // one that was applied.
  if (!views->has_value()) return null_reply();
  return status_reply(sync_notification_window(*call.app, **views));
}

fw::Reply set_session(const Call& call) {
  const std::string session = call.str(0);
  const bool hide = call.boolean(1);
  // Starts from a clean slate even when the session is the one already set: visible and pending
  // cards are dropped and the hover flag is reset.
  return change_and_sync(call, [&](NotificationData& d) {
    d.session_id = session;
    d.hide_content = hide;
    d.visible.clear();
    d.pending.clear();
    d.hovered = false;
    return true;
  });
}

fw::Reply clear_session(const Call& call) {
  const std::string& session = call.str(0);
  return change_and_sync(call, [&](NotificationData& d) {
    // A request naming a session other than the current one changes nothing, so a late clear for
    // an old session cannot wipe the cards of its successor.
    if (session != d.session_id) return false;
    d.session_id.clear();
    d.visible.clear();
    d.pending.clear();
    d.hovered = false;
    return true;
  });
}

fw::Reply set_privacy(const Call& call) {
  const std::string& session = call.str(0);
  const bool hide = call.boolean(1);
  return change_and_sync(call, [&](NotificationData& d) {
    // Both a foreign session and an unchanged setting skip the window update.
    if (session != d.session_id || hide == d.hide_content) return false;
    d.hide_content = hide;
    return true;
  });
}

fw::Reply show_notification(const Call& call) {
  MessageNotification card = std::get<MessageNotification>(call.args.at(0));
  // accept_notification decides whether the window is updated. The card is moved into it, which
  // works because the change runs at most once per call.
  return change_and_sync(call, [&](NotificationData& d) { return accept_notification(d, std::move(card)); });
}

// Takes the conversation as a parameter so that open_notification can finish with it too. The
// window is synced even when no card matched.
fw::Reply dismiss_conversation(const Call& call, const std::string& conversation_id) {
  return change_and_sync(call, [&](NotificationData& d) {
    remove_conversation_cards(d, conversation_id);
    return true;
  });
}

fw::Reply list_notifications(const Call& call) {
  // The views are made under the lock, but turned into JSON text after it is released.
  auto views =
      call.state_as<NotificationState>().with([](NotificationData& d) { return notification_views(d); });
  if (!views) return fw::reply_error(views.error());
  return to_json_text(*views);
}

fw::Reply open_notification(const Call& call) {
  auto& state = call.state_as<NotificationState>();
  const std::string& id = call.str(0);
  // Searches only the visible cards and returns a copy, because the list may change once the lock
  // is released. An id that is pending or already gone answers null.
  auto found = state.with([&](NotificationData& d) -> std::optional<MessageNotification> {
    for (const auto& s : d.visible)
      if (s.card.id == id) return s.card;
    return std::nullopt;
  });
  if (!found) return fw::reply_error(found.error());
  if (!found->has_value()) return null_reply();
  const MessageNotification card = std::move(**found);

  // The session is compared in a second locked step, and the lock is free again before the main
  // window is touched. A card of another session skips the window and the event but is still
  // dismissed below.
  auto same_session = state.with([&](NotificationData& d) { return d.session_id == card.session_id; });
  if (!same_session) return fw::reply_error(same_session.error());
  if (*same_session) {
    auto main = show_main_window(*call.app);
    // Failing here or at the emit returns before the dismissal, so the card stays and can be
    // opened again.
    if (!main) return fw::reply_error(main.error());
    // Only the main page opens conversations.
    fw::JsonWriter payload;
    payload.begin_object();
    payload.member("conversationId", card.conversation_id);
    payload.member("sessionId", card.session_id);
    payload.end_object();
    if (auto s = (*main)->emit(kOpenConversationEvent, payload.take()); !s) return fw::reply_error(s.error());
  }
  return dismiss_conversation(call, card.conversation_id);
}

fw::Reply dismiss_message(const Call& call) {
  const std::string& id = call.str(0);
  return change_and_sync(call, [&](NotificationData& d) {
    remove_cards_with_id(d, id);
    return true;
  });
}

fw::Reply set_hovered(const Call& call) {
  const bool hovered = call.boolean(0);
  return change_and_sync(call, [&](NotificationData& d) {
    d.hovered = hovered;
    // Only the end of a hover needs this extra step; its effect is part of the views built right
    // after.
    if (!hovered) end_hover(d);
    return true;
  });
}

}  // namespace

// The keys must equal the names in the command table, since bodies are looked up by name.
// Assigning through `[]` replaces a body already registered under the same name.
void register_notification_commands(CommandBodies& bodies) {
  bodies["set_notification_session"] = SyncBody(set_session);
  bodies["clear_notification_session"] = SyncBody(clear_session);
  bodies["set_notification_privacy"] = SyncBody(set_privacy);
  bodies["show_message_notification"] = SyncBody(show_notification);
  bodies["dismiss_conversation_notifications"] =
      SyncBody([](const Call& call) { return dismiss_conversation(call, call.str(0)); });
  bodies["message_notifications"] = SyncBody(list_notifications);
  bodies["open_message_notification"] = SyncBody(open_notification);
  bodies["dismiss_message_notification"] = SyncBody(dismiss_message);
  bodies["set_notification_hovered"] = SyncBody(set_hovered);
}

}  // namespace velmio_desktop
