// SHA-256 digests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace computer {

// The digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// A SHA-256 digest of data that arrives in pieces, so that a large file is
// hashed as it streams by instead of being held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // The digest of everything fed so far, as sha256_hex gives it. The hasher
  // starts afresh afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace computer
