#include "framework/ipc.h"

#include <exception>

namespace fw {

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the command failed with an unknown exception";
  }
}

void answer_exceptions(Responder& responder, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    std::string text = exception_text(std::current_exception());
    if (!responder.answered()) responder.resolve(reply_error(std::move(text)));
  }
}

}  // namespace fw
