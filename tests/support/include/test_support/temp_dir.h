#pragma once
// A directory of its own under the system's temporary directory, for a test
// or a benchmark; removed with all it holds when the object goes.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

class TempDir {
 public:
  // Makes `<temporary directory>/<prefix>-XXXXXX`.
  explicit TempDir(std::string_view prefix = "velmio-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / std::string(prefix)).string() + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
      throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
    path_ = pattern;
  }
  // What a test made unreadable or read-only inside is opened up first
  // (never through a link), so that all of it goes.
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code walk, ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(path_, walk);
         !walk && it != fs::recursive_directory_iterator(); it.increment(walk))
      if (!it->is_symlink(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
