#pragma once
// A cached chat message's record and the one table of its fields, which the
// JSON readers, the reply writer and the SQL statements all walk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velmio_core {

// A chat message's record, its texts held as `Text`. Every member has an
// initializer, so a record braced from its first members stays complete
// when a member is added.
template <class Text>
struct CachedMessageFields {
  Text id{};
  Text conversation_id{};
  Text sender_user_id{};
  std::int64_t seq = 0;
  Text text{};
  Text accepted_at{};
  std::optional<Text> message_json{};

  bool operator==(const CachedMessageFields&) const = default;
};

using CachedMessage = CachedMessageFields<std::string>;

// One row of the cache read in place: the texts point into SQLite's row.
using CachedMessageRow = CachedMessageFields<std::string_view>;

// What a field holds, as its member's type says: a text (a JSON string, a
// TEXT column), an integer (a JSON integer within i64, an INTEGER column) or
// an optional text (a JSON string or null, a TEXT column that may be NULL).
enum class FieldKind { kText, kInteger, kOptionalText };

// Whether a record read from a JSON object must have the field's key; a
// missing optional field keeps its member's initial value. The array form
// always holds every field.
enum class Presence { kRequired, kOptional };

// What a second write of a record with the same id does to the field's
// column: keep the first value or take the new one.
enum class OnConflict { kKeep, kReplace };

template <class Text, class Value>
struct CachedMessageField {
  using Record = CachedMessageFields<Text>;
  static_assert(std::is_same_v<Value, Text> || std::is_same_v<Value, std::int64_t> ||
                    std::is_same_v<Value, std::optional<Text>>,
                "a field is a text, an integer or an optional text");
  static constexpr FieldKind kind = std::is_same_v<Value, std::int64_t>          ? FieldKind::kInteger
                                    : std::is_same_v<Value, std::optional<Text>> ? FieldKind::kOptionalText
                                                                                 : FieldKind::kText;

  constexpr CachedMessageField(std::string_view json_key, std::string_view column_name, Value Record::*field,
                               Presence presence_in_json, OnConflict conflict)
      : key(json_key),
        column(column_name),
        member(field),
        presence(presence_in_json),
        on_conflict(conflict) {}

  std::string_view key;     // the key in a JSON object
  std::string_view column;  // the column of the messages table
  Value Record::*member;
  Presence presence;
  OnConflict on_conflict;
};

// The fields in record order: the keys of a written object in that order,
// the items of the array form, the columns of the statements. The columns
// of optional texts are added to an older cache that lacks them (NULL in
// its rows), so a field added later is an optional text.
template <class Text>
struct CachedMessageTable {
  using R = CachedMessageFields<Text>;
  static constexpr auto kFields = std::tuple{
      CachedMessageField{"id", "id", &R::id, Presence::kRequired, OnConflict::kKeep},
      CachedMessageField{"conversationId", "conversation_id", &R::conversation_id, Presence::kRequired,
                         OnConflict::kKeep},
      CachedMessageField{"senderUserId", "sender_user_id", &R::sender_user_id, Presence::kRequired,
                         OnConflict::kKeep},
      CachedMessageField{"seq", "seq", &R::seq, Presence::kRequired, OnConflict::kKeep},
      CachedMessageField{"text", "text", &R::text, Presence::kRequired, OnConflict::kReplace},
      CachedMessageField{"acceptedAt", "accepted_at", &R::accepted_at, Presence::kRequired,
                         OnConflict::kReplace},
      CachedMessageField{"messageJson", "message_json", &R::message_json, Presence::kOptional,
                         OnConflict::kReplace},
  };
};

inline constexpr std::size_t kCachedMessageFieldCount =
    std::tuple_size_v<decltype(CachedMessageTable<std::string>::kFields)>;

// Calls `fn(field, index)` for each field of the record with texts `Text`,
// in order; `index` is a std::integral_constant, usable as a constant.
template <class Text, class Fn>
constexpr void for_each_cached_message_field(Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::get<I>(CachedMessageTable<Text>::kFields), std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<kCachedMessageFieldCount>{});
}

// The same while `fn` returns true: false as soon as one call returned false.
template <class Text, class Fn>
constexpr bool all_cached_message_fields(Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (fn(std::get<I>(CachedMessageTable<Text>::kFields), std::integral_constant<std::size_t, I>{}) &&
            ...);
  }
  (std::make_index_sequence<kCachedMessageFieldCount>{});
}

}  // namespace velmio_core
