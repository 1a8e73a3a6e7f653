/*
 * Makes test certificates with OpenSSL at run time. Make generates a P-256 key and a self-signed
 * CA certificate, and keeps both in OpenSSL form, with PEM copies, shared by every copy of the
 * TestCA. Issue generates a new key and a certificate for the given names, signed with the CA's
 * key, and returns both as PEM. Each helper failure throws through check. TempFile writes text to
 * a fresh file in the temporary directory and deletes it when destroyed.
 */
#include "testing/tls_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace vorlen::testing {

namespace {

// Failures here are bugs of the test set-up, so they throw.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Deleters let unique_ptr free OpenSSL keys and certificates on every path, including when check
// throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

KeyPtr newKey() {
  // EVP_EC_gen returns null on failure.
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

std::string toPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  // BIO_get_mem_data points into the BIO's own memory, so the text is copied into a string before
  // BIO_free.
  check(PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string toPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With a null cipher the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // Without a configuration database, values such as "hash" and "keyid" are worked out from the
  // certificates passed as issuer and subject.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores its own copy, so the built extension is freed here.
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` with common name `cn`, valid from an hour ago for a day; the
// issuer fields and extensions are added by the caller before signing.
CertPtr newCert(EVP_PKEY* key, const std::string& cn) {
  // Adding the process id makes serials differ between test processes too. For example, with pid
  // 1000 the serials are 1001, 1002 and so on.
  static long serial = 1;
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version numbers count from 0, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++ + ::getpid());
  // Starting an hour back keeps the certificate valid on a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A length of -1 takes the string up to its terminator, and a location of -1 appends the entry.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

// The CA's key and certificate live behind a shared_ptr, so copies of a TestCA share them and the
// deleters free them with the last copy.
struct TestCA::Keys {
  KeyPtr key;
  CertPtr cert;
};

TestCA TestCA::Make(const std::string& name) {
  TestCA ca;
  ca.keys_ = std::make_shared<Keys>();
  ca.keys_->key = newKey();
  ca.keys_->cert = newCert(ca.keys_->key.get(), name);
  X509* cert = ca.keys_->cert.get();
  // Making the issuer the certificate's own subject, and signing it below with its own key, makes
  // it self-signed.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // This subject key identifier is what an issued certificate's "keyid" authority identifier is
  // taken from.
  addExt(cert, cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(cert, ca.keys_->key.get(), EVP_sha256()) > 0, "X509_sign");
  ca.cert_ = CertKey{toPEM(cert), toPEM(ca.keys_->key.get())};
  return ca;
}

CertKey TestCA::Issue(const std::vector<std::string>& dnsNames,
                      const std::vector<std::string>& ipAddresses) const {
  KeyPtr key = newKey();
  // The common name is the first DNS name, or the first IP address if there are no names. at
  // throws std::out_of_range when both lists are empty.
  const std::string cn = dnsNames.empty() ? ipAddresses.at(0) : dnsNames.front();
  CertPtr cert = newCert(key.get(), cn);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string san;
  const auto addSAN = [&san](std::string_view kind, const std::string& value) {
    if (!san.empty()) san.append(",");
    san.append(kind).append(":").append(value);
  };
  for (const auto& n : dnsNames) addSAN("DNS", n);
  for (const auto& ip : ipAddresses) addSAN("IP", ip);
  addExt(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  addExt(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  addExt(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid");
  if (!san.empty()) addExt(cert.get(), keys_->cert.get(), NID_subject_alt_name, san);
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "X509_sign");
  return CertKey{toPEM(cert.get()), toPEM(key.get())};
}

TempFile::TempFile(const std::string& text) {
  // TMPDIR is used only when it is set and not empty.
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vorlen-test-XXXXXX";
  // mkstemp replaces the X characters in tmpl in place and creates a new file that did not exist
  // before.
  const int fd = ::mkstemp(tmpl.data());
  check(fd >= 0, "mkstemp");
  std::size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from the offset. Empty text leaves
  // an empty file.
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    check(n > 0, "write");
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // path_ is set only after the text is written, so the destructor never unlinks a path taken from
  // a template.
  path_ = tmpl;
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

}  // namespace vorlen::testing
