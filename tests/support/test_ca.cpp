/*
 * Builds a throw-away certificate authority with OpenSSL and issues server certificates from it.
 * The constructor makes an EC P-256 key and a self-signed CA certificate, then keeps both only as
 * PEM text. issue parses that PEM back on each call, makes a fresh key and a leaf certificate
 * whose subject alternative names list the given DNS names and IP addresses, and signs it with the
 * CA key. The helpers in the anonymous namespace own keys, certificates, BIOs and extensions
 * through unique_ptr with the matching free function. They turn a failed OpenSSL call into a
 * std::runtime_error, so a half-built certificate is not returned.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace test_support {

namespace {

// Takes the free function as a template argument, so each unique_ptr alias below stores no extra
// pointer and calls the matching OpenSSL free when it is destroyed.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Turns an OpenSSL failure into an exception that names the step, e.g. "test CA: signing failed".
// Each call below is checked right away.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

// EVP_EC_gen makes a new key on the P-256 curve on every call; a null result means generation
// failed.
Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Writes into a memory BIO and copies its buffer out. The copy must be made before the BIO is
// freed at return, because data points into the BIO. write must return 1, and the && keeps it from
// being called on a null BIO.
std::string pem_of(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()) == 1, "PEM writing");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The CA keeps its key only as PEM text, so each issue parses it back. No password callback is
// given, which matches the constructor writing the key with no cipher.
Key read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "key reading");
  return key;
}

Certificate read_certificate(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(certificate != nullptr, "certificate reading");
  return certificate;
}

// The context names both issuer and subject. "hash" needs the subject's public key, and
// "keyid:always" reads the issuer's subject key identifier, so the key must already be set and the
// issuer must carry that extension. nodb means values cannot refer to configuration sections.
// Index -1 appends the extension.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  check(extension != nullptr, "extension");
  check(X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension");
}

// Builds an unsigned version 3 certificate with a random 16-byte serial, a subject holding only
// CN, validity from an hour ago to a day ahead, and key's public half. The caller sets the issuer,
// adds extensions and signs.
Certificate new_certificate(EVP_PKEY* key, const std::string& common_name) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "certificate allocation");
  check(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial's DER encoding at 16 bytes, since a set top bit would
  // need a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr,
        "serial number");
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  // MBSTRING_ASC with length -1 reads the name as a NUL-terminated ASCII string; loc -1 appends
  // the entry and set 0 starts a new RDN.
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "subject name");
  check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
  return certificate;
}

}  // namespace

// Self-signed: the issuer name is its own subject, and the extensions are built with the
// certificate as its own issuer. The subject key identifier added here is what "keyid:always" in
// issue reads from the CA.
TestCertificateAuthority::TestCertificateAuthority() {
  Key key = new_key();
  Certificate certificate = new_certificate(key.get(), "Tavik Link test CA");
  check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get())) == 1, "issuer");
  add_extension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing");
  certificate_pem_ = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
  key_pem_ = pem_of([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

IssuedCertificate TestCertificateAuthority::issue(const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses) const {
  Key issuer_key = read_key(key_pem_);
  Certificate issuer = read_certificate(certificate_pem_);
  Key key = new_key();
  std::string common_name = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
  Certificate certificate = new_certificate(key.get(), common_name);
  check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer.get())) == 1, "issuer");
  std::string alternative_names;
  // A comma goes before every entry but the first, whichever list that entry came from.
  for (const auto& name : dns_names) alternative_names += (alternative_names.empty() ? "" : ",") + ("DNS:" + name);
  for (const auto& ip : ip_addresses) alternative_names += (alternative_names.empty() ? "" : ",") + ("IP:" + ip);
  // A leaf certificate: not a CA, limited to signatures for server authentication, and tied to the
  // CA through the authority key identifier.
  add_extension(certificate.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate.get(), issuer.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(certificate.get(), issuer.get(), NID_ext_key_usage, "serverAuth");
  add_extension(certificate.get(), issuer.get(), NID_subject_key_identifier, "hash");
  add_extension(certificate.get(), issuer.get(), NID_authority_key_identifier, "keyid:always");
  add_extension(certificate.get(), issuer.get(), NID_subject_alt_name, alternative_names);
  // Signed with the CA's private key, not the new key, so the certificate verifies against
  // certificate_pem().
  check(X509_sign(certificate.get(), issuer_key.get(), EVP_sha256()) > 0, "signing");
  IssuedCertificate issued;
  issued.certificate_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
  issued.key_pem = pem_of([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return issued;
}

}  // namespace test_support
