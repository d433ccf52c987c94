#pragma once
// A mutex that remembers when a holder ended abnormally. The data it guards
// may then be half-updated, so every later holder is told instead of run.
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace base {

class PoisonableMutex {
 public:
  // Runs `fn()` under the lock and returns what it returns (true for a
  // void `fn`), or nothing without running it when the mutex is poisoned.
  // When `fn` throws, the mutex is marked poisoned and the exception goes on.
  template <typename F>
  auto run(F&& fn) {
    using R = std::invoke_result_t<F&>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    std::lock_guard lock(mu_);
    if (poisoned_) return Out{};
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return Out{true};
      } else {
        return Out{fn()};
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
};

}  // namespace base
