/*
 * Builds the device label from the first usable name among two environment variables and the host
 * name, with a fixed word as the last resort. The lookups are passed in as callables, so the
 * choice can also run on values other than the real system's.
 */
#include "identity/device_name.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/utf8.h"

namespace velmio_desktop {

DeviceNameSources system_device_name_sources() {
  DeviceNameSources s;
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.host_name = []() -> std::optional<std::string> {
    char buf[HOST_NAME_MAX + 1] = {};
    // The length passed leaves out the last, zeroed byte, so buf stays terminated even if a long
    // name is cut.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
  };
  return s;
}

std::string get_device_name(const DeviceNameSources& sources) {
  std::optional<std::string> name;
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    if (!sources.env) break;
    auto v = sources.env(var);
    if (v && base::utf8::is_valid(*v)) {
      name = std::move(v);
      break;
    }
  }
  if (!name && sources.host_name) {
    auto h = sources.host_name();
    if (h && !h->empty() && base::utf8::is_valid(*h)) name = std::move(h);
  }
  return "Linux (" + name.value_or("计算机") + ")";
}

std::string get_device_name() { return get_device_name(system_device_name_sources()); }

}  // namespace velmio_desktop
