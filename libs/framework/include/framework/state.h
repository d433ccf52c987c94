#pragma once
// Managed state: values registered once, shared by every command, looked up
// by type. The registry itself is written only before the event loop serves
// pages and during the setup hook, both on the UI thread.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace fw {

class StateRegistry {
 public:
  // Registers `value` unless a state of the same type exists; returns
  // whether it was registered.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return map_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

}  // namespace fw
