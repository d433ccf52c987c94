/*
 * Stores values under lowercased names, so a lookup matches whatever case either side used;
 * setting a name again replaces its value, and an absent name gives nullopt.
 */
#include <algorithm>
#include <cctype>

#include "framework/ipc.h"

namespace fw {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

void Headers::set(std::string_view name, std::string value) { map_[lower(name)] = std::move(value); }

std::optional<std::string> Headers::get(std::string_view name) const {
  auto it = map_.find(lower(name));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

}  // namespace fw
