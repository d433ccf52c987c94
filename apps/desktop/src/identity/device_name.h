#pragma once
// The device name the page sends at login: "Linux (" + the computer's name + ")".
#include <functional>
#include <optional>
#include <string>

namespace velmio_desktop {

struct DeviceNameSources {
  // The environment variable's value, or nothing when unset.
  std::function<std::optional<std::string>(const char* name)> env;
  // The system host name, or nothing when unavailable.
  std::function<std::optional<std::string>()> host_name;
};

// Reads the real environment and gethostname().
DeviceNameSources system_device_name_sources();

// COMPUTERNAME, else HOSTNAME (either taken even when empty, provided it is
// valid UTF-8), else the system host name, else "计算机".
std::string get_device_name(const DeviceNameSources& sources);
std::string get_device_name();

}  // namespace velmio_desktop
