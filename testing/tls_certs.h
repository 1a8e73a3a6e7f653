// Throwaway TLS certificates for tests, made at run time with OpenSSL (no key files in the
// repository): a self-signed CA that issues server certificates for given names and
// addresses, and a temporary file to hand the CA to OpenSSL through SSL_CERT_FILE.
//
//   auto ca = vorlen::testing::TestCA::Make("vorlen test CA");
//   auto server = ca.Issue({"localhost"}, {"127.0.0.1"});   // PEM certificate and key
//   vorlen::testing::TempFile trust(ca.CertPEM());
//   setenv("SSL_CERT_FILE", trust.Path().c_str(), 1);        // before the client's context
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vorlen::testing {

// A certificate and its private key, both PEM.
struct CertKey {
  std::string certPEM;
  std::string keyPEM;
};

class TestCA {
 public:
  // A new P-256 key and a self-signed CA certificate with common name `name`, valid from
  // an hour ago for a day.
  static TestCA Make(const std::string& name);

  // A server certificate signed by this CA for the DNS names and IP addresses given.
  CertKey Issue(const std::vector<std::string>& dnsNames,
                const std::vector<std::string>& ipAddresses) const;
  const std::string& CertPEM() const { return cert_.certPEM; }

 private:
  struct Keys;
  std::shared_ptr<Keys> keys_;  // the CA's key and certificate in OpenSSL's form
  CertKey cert_;
};

// A file in the temporary directory holding the given text; removed by the destructor.
class TempFile {
 public:
  explicit TempFile(const std::string& text);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vorlen::testing
