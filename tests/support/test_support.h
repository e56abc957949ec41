// Helpers shared by the test suites.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// A fresh directory under the system temporary directory, removed with its
// contents when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a file (creating it), failing the test on error.
void write_file(const std::string& path, const std::string& contents);
// Reads a whole file, failing the test on error.
std::string read_file(const std::string& path);

// `size` bytes that are not all alike (a fixed pseudo-random sequence), so a
// chunk copied twice or out of order shows.
std::string sample_bytes(std::size_t size);

}  // namespace test_support
