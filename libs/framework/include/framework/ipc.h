#pragma once
// One IPC call from a page, and the means of answering it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/acl.h"
#include "framework/result.h"

namespace fw {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The request body exactly as the page sent it: parsed JSON for a JSON call,
// the raw bytes for an ArrayBuffer / Uint8Array body.
using Body = std::variant<Json, Bytes>;

// Request headers. Names are stored lower-cased; look-ups ignore case.
class Headers {
 public:
  void set(std::string name, std::string value);
  // The header's value bytes, or nothing when absent.
  std::optional<std::string> get(std::string_view name) const;
  const std::map<std::string, std::string>& all() const { return map_; }

 private:
  std::map<std::string, std::string> map_;
};

// The answer to one call: a JSON value, raw bytes, or one error text.
using Reply = std::variant<Json, Bytes, Error>;

inline Reply reply_error(std::string message) { return Error{std::move(message)}; }

// Answers a call exactly once. Safe to call from any thread: the answer is
// delivered on the UI thread. A second answer is ignored. Destroying an
// unanswered responder answers it with an error, so no page call ever hangs.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Reply reply) = 0;
  virtual bool answered() const = 0;
};

class AppHandle;

struct InvokeRequest {
  std::string command;
  std::string window_label;  // label of the window hosting the calling web view
  Body body;
  Headers headers;
  std::vector<CommandGrant> grants;  // the entries that admitted the call
  std::shared_ptr<Responder> responder;
  AppHandle* app = nullptr;  // application handle of the calling window

  void resolve(Reply reply) const { responder->resolve(std::move(reply)); }
};

// Handles an admitted call; returns false when the name is unknown (the
// framework then answers "Command {} not found").
using InvokeHandler = std::function<bool(InvokeRequest request)>;

}  // namespace fw
