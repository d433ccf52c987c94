/*
 * Checks gpu_render_node_available against a temporary folder of plain files that take the place
 * of device nodes. The fixture makes the folder before a test and removes it afterwards, and the
 * table test also empties it between rows, so no node of one case is seen by the next.
 */
#include "framework/rendering.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace fw {
namespace {

class RenderNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable string, and dir_ is set
    // only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmio-dri-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void make(const std::string& name, mode_t mode) {
    // The mode is set after the byte is written, which lets a 0444 file be filled first and keeps
    // the umask out of the result.
    std::ofstream(dir_ / name).put('\0');
    std::filesystem::permissions(dir_ / name, static_cast<std::filesystem::perms>(mode));
  }

  std::filesystem::path dir_;
};

TEST_F(RenderNode, FoundOnlyWhenARenderNodeCanBeOpenedBothWays) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, mode_t>> nodes;
    bool available;
  };
  const Case cases[] = {
      {"no nodes", {}, false},
      {"a primary node only", {{"card0", 0666}}, false},
      {"a render node", {{"card0", 0666}, {"renderD128", 0666}}, true},
      {"a render node it may only read", {{"renderD128", 0444}}, false},
      {"the second render node usable", {{"renderD128", 0444}, {"renderD129", 0666}}, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    for (const auto& [name, mode] : c.nodes) make(name, mode);
    // Root opens a file whatever its mode: a read-only node says nothing then.
    bool read_only = false;
    // 0222 selects the write bits: 0444 & 0222 is 0, so that node counts as read-only; 0666 leaves
    // 0222.
    for (const auto& node : c.nodes) read_only = read_only || (node.second & 0222) == 0;
    if (read_only && ::geteuid() == 0) continue;
    EXPECT_EQ(gpu_render_node_available(dir_), c.available) << c.what;
  }
}

TEST_F(RenderNode, AMissingFolderMeansNoGpu) { EXPECT_FALSE(gpu_render_node_available(dir_ / "absent")); }

}  // namespace
}  // namespace fw
