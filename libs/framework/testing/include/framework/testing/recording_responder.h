#pragma once
// Calling commands in tests: a responder that keeps what it was answered and
// the request a window sends.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/app.h"
#include "framework/ipc.h"

namespace fw::testing {

// Keeps the first reply; later answers are only counted.
class RecordingResponder : public Responder {
 public:
  // Out of line: GCC 12 warns falsely about moving a devirtualised variant.
  [[gnu::noinline]] void resolve(Reply r) override {
    ++answers;
    if (!reply) reply = std::move(r);
  }
  bool answered() const override { return reply.has_value(); }
  std::optional<Reply> reply;
  int answers = 0;
};

// A call of `command` from the window `window_label` of `app`, answered to
// `responder`.
inline InvokeRequest window_request(AppHandle& app, std::string command, Body body,
                                    std::shared_ptr<Responder> responder, Headers headers = {},
                                    std::string window_label = "main") {
  InvokeRequest request;
  request.command = std::move(command);
  request.window_label = std::move(window_label);
  request.body = std::move(body);
  request.headers = std::move(headers);
  request.responder = std::move(responder);
  request.app = &app;
  return request;
}

}  // namespace fw::testing
