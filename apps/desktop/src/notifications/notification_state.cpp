/*
 * Decides which message cards are shown, which wait while the pointer is over the stack, and what
 * text pages receive. The functions work on a NotificationData passed by the caller and take no
 * lock themselves, so NotificationState::with is the way to reach them safely. accept_notification
 * fills the visible or the pending list, and end_hover later merges the two by arrival number.
 * Each conversation holds one card at a time, and notification_views copies the result out.
 */
#include "notifications/notification_state.h"

#include <algorithm>

#include "base/utf8.h"

namespace velmio_desktop {

namespace {

template <typename Pred>
void remove_if(std::vector<StoredNotification>& list, Pred pred) {
  list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}

bool holds_id(const std::vector<StoredNotification>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const StoredNotification& s) { return s.card.id == id; });
}

}  // namespace

std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  return std::string(base::utf8::head_chars(text, max_chars));
}

bool accept_notification(NotificationData& data, MessageNotification card) {
  if (data.session_id.empty() || card.session_id != data.session_id) return false;
  if (holds_id(data.visible, card.id) || holds_id(data.pending, card.id)) return false;

  card.title = cut_to_chars(card.title, kMaxTitleChars);
  card.body = cut_to_chars(card.body, kMaxBodyChars);
  // The number is taken only after the checks above have passed, so the first accepted card gets
  // 1.
  StoredNotification stored{std::move(card), ++data.next_sequence};
  const std::string conversation = stored.card.conversation_id;
  auto same_conversation = [&](const StoredNotification& s) {
    return s.card.conversation_id == conversation;
  };

  if (data.hovered) {
    // While hovered the stack must not shift under the pointer: a card of a
    // shown conversation changes in place, other cards wait.
    auto shown = std::find_if(data.visible.begin(), data.visible.end(), same_conversation);
    if (shown != data.visible.end()) {
      *shown = std::move(stored);
      return true;
    }
    remove_if(data.pending, same_conversation);
    data.pending.push_back(std::move(stored));
    // Dropping the oldest waiting card loses nothing: three newer ones wait behind it, and
    // end_hover keeps only three.
    if (data.pending.size() > kMaxNotificationCards) data.pending.erase(data.pending.begin());
    return true;
  }
  // Removing before appending moves a conversation to the newest place: A1 B2 C3 plus a new A
  // gives B2 C3 A4, while a new D pushes A1 out.
  remove_if(data.visible, same_conversation);
  data.visible.push_back(std::move(stored));
  if (data.visible.size() > kMaxNotificationCards) data.visible.erase(data.visible.begin());
  return true;
}

void end_hover(NotificationData& data) {
  for (auto& card : data.pending) data.visible.push_back(std::move(card));
  data.pending.clear();
  // A card replaced in place during hover carries a newer number than its position suggests. A4 B2
  // C3 with D5 waiting sorts to B2 C3 A4 D5, and B2 is then dropped.
  std::stable_sort(
      data.visible.begin(), data.visible.end(),
      [](const StoredNotification& a, const StoredNotification& b) { return a.sequence < b.sequence; });
  if (data.visible.size() > kMaxNotificationCards)
    data.visible.erase(
        data.visible.begin(),
        data.visible.begin() + static_cast<std::ptrdiff_t>(data.visible.size() - kMaxNotificationCards));
}

void remove_conversation_cards(NotificationData& data, std::string_view conversation_id) {
  auto match = [&](const StoredNotification& s) { return s.card.conversation_id == conversation_id; };
  remove_if(data.visible, match);
  remove_if(data.pending, match);
}

void remove_cards_with_id(NotificationData& data, std::string_view id) {
  auto match = [&](const StoredNotification& s) { return s.card.id == id; };
  remove_if(data.visible, match);
  remove_if(data.pending, match);
}

std::vector<MessageNotification> notification_views(const NotificationData& data) {
  std::vector<MessageNotification> views;
  views.reserve(data.visible.size());
  for (const auto& stored : data.visible) {
    views.push_back(stored.card);
    // Only the copy is overwritten, so the stored body reappears once hiding is switched off. An
    // unread count of 0 is reported as 1.
    if (data.hide_content) {
      const auto count = stored.card.unread_count == 0 ? 1 : stored.card.unread_count;
      views.back().body = "收到了" + std::to_string(count) + "条消息";
    }
  }
  return views;
}

}  // namespace velmio_desktop
