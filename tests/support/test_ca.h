// A certificate authority made at test time, for HTTPS tests: a client is
// made to trust it through SSL_CERT_FILE, and servers get certificates it
// issues for the names and addresses a test chooses.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct IssuedCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

class TestCertificateAuthority {
 public:
  // A fresh self-signed CA with its own key (EC P-256), valid for a day.
  TestCertificateAuthority();

  const std::string& certificate_pem() const { return certificate_pem_; }

  // A server certificate naming `dns_names` and `ip_addresses` as subject
  // alternative names, signed by this authority.
  IssuedCertificate issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const;

 private:
  std::string certificate_pem_;
  std::string key_pem_;
};

}  // namespace test_support
