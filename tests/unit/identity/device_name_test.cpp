/*
 * Checks which source get_device_name uses for the text between the brackets: COMPUTERNAME,
 * HOSTNAME, the system's host name, then a fixed word. The table passes its own sources, so the
 * machine's settings play no part; the last test uses the real ones.
 */
#include "identity/device_name.h"

#include <gtest/gtest.h>

#include <map>

namespace velmio_desktop {
namespace {

TEST(DeviceName, SourcesInOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* label;
    Env env;
    std::optional<std::string> host;
    std::string expected;
  } cases[] = {
      {"COMPUTERNAME wins", {{"COMPUTERNAME", "DESK"}, {"HOSTNAME", "h"}}, "sys", "Linux (DESK)"},
      {"empty COMPUTERNAME is taken", {{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, "sys", "Linux ()"},
      {"HOSTNAME next", {{"HOSTNAME", "box"}}, "sys", "Linux (box)"},
      {"invalid UTF-8 is skipped", {{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "box"}}, "sys", "Linux (box)"},
      {"system host name", {}, "sys", "Linux (sys)"},
      {"empty host name falls back", {}, "", "Linux (计算机)"},
      {"nothing at all", {}, std::nullopt, "Linux (计算机)"},
      {"non-ASCII name", {{"COMPUTERNAME", "书房"}}, std::nullopt, "Linux (书房)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DeviceNameSources sources;
    // Unset and empty stay distinct: an empty COMPUTERNAME is taken as the name, while an unset
    // one passes the turn to HOSTNAME.
    sources.env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    sources.host_name = [&] { return c.host; };
    EXPECT_EQ(get_device_name(sources), c.expected);
  }
}

// The machine's name is unknown here, so only the frame around it is checked.
TEST(DeviceName, SystemSourcesGiveAName) {
  auto name = get_device_name();
  EXPECT_EQ(name.rfind("Linux (", 0), 0u);
  EXPECT_EQ(name.back(), ')');
}

}  // namespace
}  // namespace velmio_desktop
