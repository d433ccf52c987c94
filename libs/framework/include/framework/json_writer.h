#pragma once
// Writes JSON text directly, keys in the order they are written. Used for
// replies and event payloads whose records must keep their field order and
// for large replies that should not be built as JSON values first.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/ipc.h"

namespace fw {

class JsonWriter {
 public:
  JsonWriter() = default;
  // Writes into a buffer from `pool`; the text taken goes back to it once
  // the reply is sent.
  explicit JsonWriter(std::shared_ptr<TextBufferPool> pool) : out_(pool->take()), pool_(std::move(pool)) {}

  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next member's key (inside an object, before its value).
  void key(std::string_view name);
  // A key known to be valid UTF-8.
  void valid_key(std::string_view name);

  // Invalid UTF-8 is written as U+FFFD.
  void string(std::string_view text);
  // Text known to be valid UTF-8 (checked when it was stored): escaped, not
  // checked again.
  void valid_string(std::string_view text);
  void number(std::int64_t value);
  void number(std::uint64_t value);
  void boolean(bool value);
  void null();
  // A value already written as JSON text.
  void raw(std::string_view json);
  // A fixed piece of JSON text ending where a value goes (`,"seq":`), written
  // as it stands: no separator before it, none before the next value.
  void fragment(std::string_view json);

  // Shorthands for one object member.
  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void valid_member(std::string_view name, std::string_view text) {
    valid_key(name);
    valid_string(text);
  }
  void member(std::string_view name, const char* text) { member(name, std::string_view(text)); }
  void member(std::string_view name, const std::string& text) { member(name, std::string_view(text)); }
  template <class Integer>
  requires std::same_as<Integer, std::int64_t> || std::same_as<Integer, std::uint64_t>
  void member(std::string_view name, Integer value) {
    key(name);
    number(value);
  }
  void member(std::string_view name, bool value) {
    key(name);
    boolean(value);
  }
  // A text member that is null when there is no text.
  void member(std::string_view name, const std::optional<std::string>& text) {
    key(name);
    if (text)
      string(*text);
    else
      null();
  }

  const std::string& text() const;
  // The text written so far as a reply / event payload; the writer is empty
  // afterwards.
  JsonText take();

 private:
  static constexpr std::size_t kFirstSlice = 256;
  static constexpr std::size_t kMaxSlice = 64u << 10;
  // Room for `n` more bytes after the text written so far.
  char* room(std::size_t n) { return out_.size() - len_ >= n ? out_.data() + len_ : grow(n); }
  char* grow(std::size_t n);
  void put(char c);
  void put(std::string_view text);
  void put_valid_literal(std::string_view text);
  void put_checked_literal(std::string_view text);
  template <class Integer>
  void put_integer(Integer value);
  void separate();
  // A value: the separator before it, what `write` puts, and a separator
  // owed before the next one.
  template <class Write>
  void put_value(Write write) {
    separate();
    write();
    need_comma_ = true;
  }
  // An object's or an array's bracket.
  void open(char bracket);
  void close(char bracket);
  // The text is out_'s first len_ bytes; the rest is room already sized.
  mutable std::string out_;
  std::size_t len_ = 0;
  std::size_t slice_ = kFirstSlice;
  std::shared_ptr<TextBufferPool> pool_;
  bool need_comma_ = false;
};

// A list as the text of a JSON array of objects: `write_members(w, item)`
// writes the members of each item's object.
template <class List, class WriteMembers>
JsonText json_object_array(const List& list, WriteMembers write_members) {
  JsonWriter w;
  w.begin_array();
  for (const auto& item : list) {
    w.begin_object();
    write_members(w, item);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// Appends `text` as a JSON string literal (quotes included) to `out`.
// Escapes as nlohmann::json's dump does; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);
// The same for text known to be valid UTF-8: only escaped.
void append_valid_json_string(std::string& out, std::string_view text);

}  // namespace fw
