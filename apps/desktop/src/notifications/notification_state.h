#pragma once
// The shell's notification state: the current notification session, the
// cards on screen and the cards held back while the pointer rests on the
// stack. One mutex guards it; the notification commands share it.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "notifications/message_notification.h"

namespace velmio_desktop {

inline constexpr std::size_t kMaxNotificationCards = 3;
inline constexpr std::size_t kMaxTitleChars = 100;
inline constexpr std::size_t kMaxBodyChars = 160;
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// A card as the shell keeps it: the record plus its arrival number.
struct StoredNotification {
  MessageNotification card;
  std::uint64_t sequence = 0;
};

struct NotificationData {
  std::string session_id;                   // empty: no session
  std::vector<StoredNotification> visible;  // on screen, oldest first
  std::vector<StoredNotification> pending;  // arrived while hovered, oldest first
  std::uint64_t next_sequence = 0;          // last number given; never reset
  bool hovered = false;
  bool hide_content = false;
};

class NotificationState {
 public:
  // Runs `fn` on the data under the lock and returns what it returns. When
  // `fn` throws, the state is marked poisoned (the exception goes on) and
  // every later call answers the poisoned-lock text without running.
  template <typename F>
  auto with(F&& fn) -> base::Result<std::invoke_result_t<F&, NotificationData&>> {
    using R = std::invoke_result_t<F&, NotificationData&>;
    auto out = mu_.run([&] { return fn(data_); });
    if (!out) return base::err(kPoisonedLockText);
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return std::move(*out);
    }
  }

  bool poisoned() const { return mu_.poisoned(); }

 private:
  base::PoisonableMutex mu_;
  NotificationData data_;
};

// The first `max_chars` Unicode scalar values of UTF-8 `text`.
std::string cut_to_chars(std::string_view text, std::size_t max_chars);

// Takes a submitted card into the state. False (and nothing changed, no
// sequence number used) when there is no session, the card belongs to
// another session, or its id is already shown or held back.
bool accept_notification(NotificationData& data, MessageNotification card);

// The pointer left the stack: held-back cards join the shown ones, ordered
// by arrival, and the newest three remain.
void end_hover(NotificationData& data);

// Removes every card of `conversation_id` (or with `id`) from both lists.
void remove_conversation_cards(NotificationData& data, std::string_view conversation_id);
void remove_cards_with_id(NotificationData& data, std::string_view id);

// What the pages are shown: the visible cards, oldest first, the body
// replaced by the unread count while content is hidden.
std::vector<MessageNotification> notification_views(const NotificationData& data);

}  // namespace velmio_desktop
