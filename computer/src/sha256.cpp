/*
 * Computes SHA-256 digests as lower-case hex with OpenSSL. sha256_hex hashes one buffer in a
 * single call. Sha256 streams pieces into an EVP digest context kept behind a pointer, so the
 * header needs no OpenSSL types. finish_hex yields the digest and re-initialises the context for a
 * new hash.
 */
#include "sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <new>

namespace computer {

namespace {

std::string to_hex(const unsigned char* digest, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, then low: byte 0xa5 gives "a5".
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  return text;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return to_hex(digest, sizeof digest);
}

// The custom deleter frees the EVP context with EVP_MD_CTX_free when Context dies.
struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> evp;
};

// The EVP calls fail only when OpenSSL cannot allocate; that is reported as
// the allocation failure it is.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->evp.reset(EVP_MD_CTX_new());
  if (!context_->evp || EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(context_->evp.get(), data.data(), data.size()) != 1) throw std::bad_alloc();
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Re-initialising right after finishing lets the same object hash a fresh stream next. A failure
  // in either step throws bad_alloc.
  if (EVP_DigestFinal_ex(context_->evp.get(), digest, &size) != 1 ||
      EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return to_hex(digest, size);
}

}  // namespace computer
