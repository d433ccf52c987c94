#pragma once
// Reading replies in tests, whatever form the command chose.
#include <optional>
#include <string>

#include "framework/ipc.h"
#include "framework/wire.h"

namespace fw::testing {

// The JSON value of a JSON or JSON-text reply (parsed); nothing otherwise.
inline std::optional<Json> reply_json(const Reply& reply) {
  if (const auto* j = std::get_if<Json>(&reply)) return *j;
  if (const auto* t = std::get_if<JsonText>(&reply)) return Json::parse(t->text);
  return std::nullopt;
}

// The reply body as the page receives it (JSON text, bytes, or the error
// as a JSON string).
inline std::string reply_body(const Reply& reply) {
  auto encoded = wire::encode_reply(reply);
  return std::string(encoded.body.begin(), encoded.body.end());
}

// The bytes of a Bytes or Buffer reply; nothing otherwise.
inline std::optional<Bytes> reply_bytes(const Reply& reply) {
  if (const auto* b = std::get_if<Bytes>(&reply)) return *b;
  if (const auto* b = std::get_if<Buffer>(&reply)) return Bytes(b->data(), b->data() + b->size());
  return std::nullopt;
}

}  // namespace fw::testing
