// The tests' one temporary folder: a fresh directory under /tmp that is removed, with
// everything in it, when the object goes out of scope (also when a failed ASSERT returns from
// the test early). Every test that writes a file writes it into one of these.
#ifndef TORVA_TESTS_TEMP_DIR_H
#define TORVA_TESTS_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace torva_tests {

class TempDir {
 public:
  // /tmp/torva_<tag>_XXXXXX; throws std::runtime_error (a test failure) when it cannot be made.
  explicit TempDir(const std::string &tag = "test") {
    const std::string pattern = "/tmp/torva_" + tag + "_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw std::runtime_error("cannot create a temporary folder " + pattern);
    path_ = name.data();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace torva_tests

#endif
