/*
 * Reads a JSON value as one C++ type, or returns an error text that quotes the value found. The
 * readers convert no kind into another: the string "5" is not a number, and 1.0 is not an integer.
 * Integers pass between signed and unsigned storage when the value fits the target.
 */
#include "base/json_reader.h"

#include <limits>

#include "base/utf8.h"

namespace base::json_reader {

using nlohmann::json;

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::string: {
      // A long string is quoted by its start only.
      constexpr std::size_t kShown = 64;
      const auto& text = value.get_ref<const std::string&>();
      // dump adds the quotes and escapes, so the text shown can be longer than the 64 bytes
      // measured here.
      if (text.size() <= kShown) return "string " + value.dump();
      // The cut never splits a character: if a 3-byte one starts at offset 63, only 63 bytes are
      // shown. The count after it is that of the whole string.
      return "string " + json(std::string(base::utf8::head_bytes(text, kShown))).dump() + "… (" +
             std::to_string(text.size()) + " bytes)";
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case json::value_t::null:
    case json::value_t::discarded:
      return "null";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
  }
  return "value";
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

base::Result<std::string> read_string(const json& value) {
  if (!value.is_string()) return base::err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

base::Result<std::uint64_t> read_u64(const json& value) {
  // Tested first because is_number_integer is also true for unsigned values, and those above the
  // int64 maximum would not survive the signed read below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // A value built from a signed C++ integer is stored signed even when it is not negative, so 5
    // can arrive here.
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return base::err("invalid value: integer `" + value.dump() + "`, expected u64");
  }
  return base::err(invalid_type(value, "u64"));
}

base::Result<std::int64_t> read_i64(const json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // Compared as unsigned, before the cast: 9223372036854775807 passes, one more is refused.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return base::err("invalid value: integer `" + value.dump() + "`, expected i64");
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return base::err(invalid_type(value, "i64"));
}

base::Result<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return base::err(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

}  // namespace base::json_reader
