/*
 * Builds a throwaway certificate chain for TLS tests: a fresh P-256 key with a self-signed CA,
 * then a second key with a server certificate that the CA signs. All three come back as PEM text.
 * Any OpenSSL failure aborts the process through die.
 */
#include "ostreld/testing/test_tls.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace ostreld::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Aborts, so no test runs on with half-made credentials.
[[noreturn]] void die(const char* why) {
  std::fprintf(stderr, "test TLS: %s\n", why);
  std::abort();
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key)
    die("no key");
  return key;
}

// A certificate for `key` named `cn`, valid for a day, signed by `issuer` (self-signed when
// null): a CA, or a server certificate for 127.0.0.1 and localhost.
Cert new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new(), X509_free);
  X509* c = cert.get();
  const bool ca = issuer == nullptr;
  // The version field is 0-based, so 2 marks an X.509 v3 certificate, which the extensions below
  // need.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // notBefore is set an hour back, so the certificate is already valid the moment it is made.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, ca ? name : X509_get_subject_name(issuer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer certificate in this context supplies the authority key identifier; for a CA it is
  // the certificate itself.
  X509V3_set_ctx(&ctx, ca ? c : issuer, c, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(c, ext, -1) != 1)
      die("certificate extension not added");
    // X509_add_ext stores its own copy, so the local extension is freed here.
    X509_EXTENSION_free(ext);
  };
  add(NID_subject_key_identifier, "hash");
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_authority_key_identifier, "keyid:always");
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    add(NID_ext_key_usage, "serverAuth");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (X509_sign(c, ca ? key : issuer_key, EVP_sha256()) == 0)
    die("certificate not signed");
  return cert;
}

// Takes ownership of bio: the string copies its bytes before bio is freed.
std::string text_of(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1)
    die("certificate not encoded");
  return text_of(bio);
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr ||
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    die("key not encoded");
  return text_of(bio);
}

}  // namespace

TestTls make_test_tls() {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "ostreld test CA", nullptr, nullptr, 1);
  Key key = new_key();
  // Serials 1 and 2 differ, so the two certificates, which share the CA's issuer name, stay
  // distinct.
  Cert cert = new_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
  return TestTls{pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace ostreld::testing
