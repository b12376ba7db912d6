// The relay's TLS certificate, loaded from two PEM files and loaded again on
// request (SIGHUP) without touching established connections.
//
// A loaded certificate is immutable and shared: the reloader holds the
// current one, and every handshake that obtained it holds it too, so
// replacing it never frees a certificate that a handshake still uses.
// Reload() publishes a fully built certificate with one atomic exchange;
// GetCertificate() takes no lock, never waits for a reload and never reads
// a file. Reload() and FilesChanged() read the files with blocking calls:
// they run at start-up and on the program's file I/O loop, never on a
// relay event loop.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorn::relay {

// The most either PEM file may hold: a certificate chain is a few KiB, a
// long one a few dozen; a larger file is refused ("read PATH: file larger
// than 524288 bytes") before it is parsed.
inline constexpr std::size_t kMaxCertFileBytes = 512 * 1024;

// A certificate chain (leaf first) with the leaf's private key.
class Cert {
 public:
  ~Cert();
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;

  X509* leaf() const { return leaf_; }
  // The certificates after the leaf, in file order.
  STACK_OF(X509) * chain() const { return chain_; }
  EVP_PKEY* key() const { return key_; }

 private:
  friend class CertReloader;
  Cert() = default;
  X509* leaf_ = nullptr;
  STACK_OF(X509) * chain_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

// What a handshake knows when it asks for a certificate. Only informative:
// every client gets the same certificate.
struct ClientHello {
  std::string_view server_name;
};

class CertReloader {
 public:
  CertReloader(std::string cert_path, std::string key_path);
  CertReloader(const CertReloader&) = delete;
  CertReloader& operator=(const CertReloader&) = delete;

  // Loads the chain from the certificate file and the private key from the
  // key file and checks that the key belongs to the leaf. On success the
  // new certificate replaces the current one; on failure the current one
  // stays and the loader's error is returned unchanged, e.g.
  // "open /etc/vorn/cert.pem: No such file or directory" or
  // "tls: private key does not match public key". Blocking file reads.
  // Thread-safe.
  Error Reload();

  // Whether a reload is due: either path now resolves (through symbolic
  // links, as a Kubernetes Secret volume swaps them) to another file, or
  // either file holds other bytes than the pair the last successful
  // Reload() loaded, or cannot be read. True before the first successful
  // Reload(). A pair that failed to load stays due, so a half-written pair
  // is tried again by the next check. Blocking file reads; thread-safe.
  bool FilesChanged() const;

  // The current certificate, for any server name or none; null only before
  // the first successful Reload(). Lock-free: an atomic load of the current
  // certificate between two updates of the reader count, no parsing, no
  // file access, no allocation. Any thread.
  std::shared_ptr<const Cert> GetCertificate(const ClientHello& hello = {}) const;

  const std::string& cert_path() const { return cert_path_; }
  const std::string& key_path() const { return key_path_; }

  ~CertReloader();

 private:
  using Slot = std::shared_ptr<const Cert>;

  void Publish(Slot cert);

  const std::string cert_path_;
  const std::string key_path_;
  // The current certificate. Readers copy the shared pointer out of the
  // slot while counted in `readers_`; a replaced slot is freed by a writer
  // once the count has been seen at zero after the exchange, when no reader
  // can still be copying from it. (std::atomic<std::shared_ptr> in GCC 12
  // is a spin lock whose unlock does not order the reader's copy before the
  // next store.)
  std::atomic<const Slot*> current_{nullptr};
  mutable std::atomic<std::uint64_t> readers_{0};
  std::mutex writers_mu_;  // Reload() against Reload(); readers never take it
  std::vector<const Slot*> retired_;

  // What the last successful Reload() loaded: the files the paths resolved
  // to and their bytes.
  struct Files {
    std::string cert_target, key_target;
    std::string cert_pem, key_pem;
  };
  mutable std::mutex files_mu_;
  std::optional<Files> loaded_;
};

// Records the two paths; reads no file. The certificate is empty until the
// first Reload().
std::shared_ptr<CertReloader> NewCertReloader(std::string cert_path, std::string key_path);

}  // namespace vorn::relay
