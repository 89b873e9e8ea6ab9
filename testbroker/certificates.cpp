/*
 * Makes a short-lived certificate authority and a server certificate signed by it, and writes them
 * as PEM files for a TLS test server. A certificate is built in a fixed order: newCertificate sets
 * key, names and dates, addExtension adds what it may be used for, and sign comes last, since the
 * signature covers all of that. The authority's own key is never written, so nothing more can be
 * signed with it afterwards. OpenSSL failures surface as std::runtime_error through fail().
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/url.h"
#include "testbroker.h"

namespace kst::testbroker {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Takes the oldest error in OpenSSL's queue, usually the nearest to the cause; the text stays
// "unknown error" when the queue is empty.
[[noreturn]] void fail(const std::string& call) {
  char text[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, 256);
  throw std::runtime_error(call + ": " + text);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) fail("EVP_EC_gen");
  return key;
}

// The context lets OpenSSL work out values such as "hash" and "keyid:always" from the two
// certificates, so their keys must be set before. X509_add_ext stores a copy, hence ext is freed
// here whether or not that worked.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("X509V3_EXT_conf_nid " + value);
  int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!added) fail("X509_add_ext");
}

// A certificate for key named commonName; self-signed when issuer is null.
CertPtr newCertificate(EVP_PKEY* key, const std::string& commonName,
                       X509* issuer) {
  CertPtr cert(X509_new(), X509_free);
  std::uint64_t serial = 0;
  // The shift clears the serial's top bit, so it encodes as a positive number in at most eight
  // bytes. Validity starts an hour back, which tolerates a clock slightly behind, and ends a day
  // from now.
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) !=
          1 ||
      !ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()),
                               serial >> 1) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) ||
      !X509_set_pubkey(cert.get(), key)) {
    fail("X509 set-up");
  }
  // This name belongs to the certificate and must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(
          name, "CN", MBSTRING_UTF8,
          reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
          0) ||
      !X509_set_issuer_name(cert.get(),
                            issuer ? X509_get_subject_name(issuer) : name)) {
    fail("X509_NAME_add_entry_by_txt");
  }
  addExtension(cert.get(), issuer ? issuer : cert.get(),
               NID_subject_key_identifier, "hash");
  // The authority key identifier is copied from the issuer's subject key identifier, which the
  // issuer has because it was made by this same function.
  if (issuer) {
    addExtension(cert.get(), issuer, NID_authority_key_identifier,
                 "keyid:always");
  }
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  if (!X509_sign(cert, key, EVP_sha256())) fail("X509_sign");
}

// Writes cert when there is one, else key, unencrypted. The file is closed before ok is looked at,
// so it is closed on failure too, and an error in the final flush is noticed.
void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("fopen " + path);
  bool ok = cert ? PEM_write_X509(f, cert)
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr,
                                        nullptr);
  if (std::fclose(f) != 0 || !ok) fail("PEM_write " + path);
}

}  // namespace

TlsFiles makeTestCertificates(const std::string& dir, const std::string& host) {
  std::filesystem::create_directories(dir);

  KeyPtr caKey = newKey();
  CertPtr ca = newCertificate(caKey.get(), "kst test CA", nullptr);
  // Without CA:TRUE and keyCertSign, verifiers would refuse this certificate as the issuer of
  // another.
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage,
               "critical,keyCertSign,cRLSign");
  sign(ca.get(), caKey.get());

  KeyPtr serverKey = newKey();
  CertPtr server = newCertificate(serverKey.get(), host, ca.get());
  std::string altNames = (parseIP(host).has_value() ? "IP:" : "DNS:") + host;
  if (host == "localhost") altNames += ",IP:127.0.0.1";
  addExtension(server.get(), ca.get(), NID_subject_alt_name, altNames);
  addExtension(server.get(), ca.get(), NID_basic_constraints,
               "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage,
               "critical,digitalSignature");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  sign(server.get(), caKey.get());

  TlsFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  writePEM(files.caCert, ca.get(), nullptr);
  writePEM(files.serverCert, server.get(), nullptr);
  writePEM(files.serverKey, nullptr, serverKey.get());
  std::filesystem::permissions(
      files.serverKey,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return files;
}

// The CA's path is not carried over; the side that verifies the server needs it from files.
Options tlsOptions(const TlsFiles& files) {
  Options o;
  o.tls = true;
  o.certFile = files.serverCert;
  o.keyFile = files.serverKey;
  return o;
}

}  // namespace kst::testbroker
