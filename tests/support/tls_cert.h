// Test support: a self-signed certificate (EC P-256) for the name
// "relay.test" and the address 127.0.0.1, written as PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace vorn::testing {

// Generates a fresh P-256 key and a certificate signed with that same key, then hands back the
// paths of both PEM files; one flag carries success through building, signing and writing, so a
// failed step skips the files after it while the OpenSSL objects are still freed.
struct CertFiles {
  std::string cert;
  std::string key;
};

// Writes cert.pem and key.pem into `dir`; false on any failure.
inline bool WriteSelfSignedCert(const std::string& dir, CertFiles& out) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  bool ok = pkey != nullptr && x != nullptr;
  if (ok) {
    // Versions count from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago, tolerating small clock differences, until 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay.test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:relay.test,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      ok = ok && ext != nullptr && X509_add_ext(x, ext, -1) == 1;
      // X509_add_ext stored a copy, so this one is freed on each pass; null is accepted.
      X509_EXTENSION_free(ext);
    }
    // Signed last because the signature covers every field set above; success returns the
    // signature's size, not 1.
    ok = ok && X509_sign(x, pkey, EVP_sha256()) > 0;
  }
  out.cert = dir + "/cert.pem";
  out.key = dir + "/key.pem";
  if (ok) {
    FILE* f = std::fopen(out.cert.c_str(), "w");
    ok = f != nullptr && PEM_write_X509(f, x) == 1;
    if (f) std::fclose(f);
  }
  if (ok) {
    FILE* f = std::fopen(out.key.c_str(), "w");
    // No cipher is given, so the key is written unencrypted.
    ok = f != nullptr && PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f) std::fclose(f);
  }
  X509_free(x);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace vorn::testing
