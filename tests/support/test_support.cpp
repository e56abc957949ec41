/*
 * Test helpers for files and data: a temporary directory that removes itself, whole-file write and
 * read that report failure through gtest, and a fixed pseudo-random byte string.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when it is set and non-empty. mkdtemp replaces the six X characters in
  // place, so the string's own buffer is passed.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavik-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolve /tmp symlinks so that paths compare equal to canonical ones.
  path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
  // Filesystem errors are collected here and ignored, so they do not throw out of the destructor.
  std::error_code ignored;
  // Give back any permissions a test took away so that removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Each subdirectory gets owner rwx when the walk reaches it, before the walk descends into it,
    // so its entries can be listed and removed. Symlinks are skipped so nothing outside the tree
    // is changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // ASSERT_TRUE in a void function returns from it on failure, so nothing is written.
  ASSERT_TRUE(out) << "cannot write " << path;
  out << contents;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT_TRUE lets the test go on; a file that could not be opened yields an empty string.
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string sample_bytes(std::size_t size) {
  std::string content(size, '\0');
  // The seed is fixed and nonzero, so every call gives the same bytes for the same size, and a
  // shorter result is a prefix of a longer one.
  std::uint32_t state = 2463534242u;
  for (auto& c : content) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Each byte is the low 8 bits of the state after three shift-and-xor steps.
    c = static_cast<char>(state & 0xff);
  }
  return content;
}

}  // namespace test_support
