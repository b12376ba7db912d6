#include "relay/transport/certreloader.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "common/file.h"

namespace vorn::relay {

namespace {

// The whole file, at most kMaxCertFileBytes, or "open PATH: ..." /
// "read PATH: ...".
std::expected<std::string, Error> ReadFile(const std::string& path) { return ReadWholeFile(path, kMaxCertFileBytes); }

// The reason of the oldest error in OpenSSL's queue (which is emptied), or
// `fallback` when there is none.
std::string TakeSslReason(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  std::string reason;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    reason = r ? r : "error code " + std::to_string(ERR_GET_REASON(e));
  } else {
    reason = fallback;
  }
  ERR_clear_error();
  return reason;
}

struct PemBlock {
  std::string name;
  std::vector<std::uint8_t> der;
};

// Every PEM block of `data` in order; text outside blocks is skipped. A
// block whose base64 or end line is broken is an error.
std::expected<std::vector<PemBlock>, Error> ParsePem(const std::string& data, std::string_view what) {
  std::vector<PemBlock> blocks;
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (!bio) return std::unexpected(Error::New("tls: " + TakeSslReason("out of memory")));
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (!PEM_read_bio(bio, &name, &header, &der, &len)) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the end of the input
        break;
      }
      BIO_free(bio);
      return std::unexpected(
          Error::New("tls: malformed PEM data in " + std::string(what) + " input: " + TakeSslReason("unknown error")));
    }
    blocks.push_back({name, std::vector<std::uint8_t>(der, der + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  BIO_free(bio);
  return blocks;
}

// What `path` resolves to through every symbolic link; the path itself
// when it cannot be resolved (the read that follows reports why).
std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

bool IsKeyBlock(const std::string& name) {
  constexpr std::string_view kSuffix = " PRIVATE KEY";
  return name == "PRIVATE KEY" ||
         (name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

}  // namespace

Cert::~Cert() {
  X509_free(leaf_);
  if (chain_) sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

CertReloader::CertReloader(std::string cert_path, std::string key_path)
    : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)) {}

std::shared_ptr<CertReloader> NewCertReloader(std::string cert_path, std::string key_path) {
  return std::make_shared<CertReloader>(std::move(cert_path), std::move(key_path));
}

bool CertReloader::FilesChanged() const {
  Files now;
  now.cert_target = Resolve(cert_path_);
  now.key_target = Resolve(key_path_);
  {
    std::lock_guard lock(files_mu_);
    if (!loaded_ || loaded_->cert_target != now.cert_target || loaded_->key_target != now.key_target) return true;
  }
  auto cert_pem = ReadFile(cert_path_);
  auto key_pem = ReadFile(key_path_);
  if (!cert_pem || !key_pem) return true;
  std::lock_guard lock(files_mu_);
  return loaded_->cert_pem != *cert_pem || loaded_->key_pem != *key_pem;
}

Error CertReloader::Reload() {
  Files files;
  files.cert_target = Resolve(cert_path_);
  files.key_target = Resolve(key_path_);
  auto cert_pem = ReadFile(cert_path_);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = ReadFile(key_path_);
  if (!key_pem) return key_pem.error();

  auto cert_blocks = ParsePem(*cert_pem, "certificate");
  if (!cert_blocks) return cert_blocks.error();
  auto key_blocks = ParsePem(*key_pem, "key");
  if (!key_blocks) return key_blocks.error();

  // Built privately; published only when complete.
  std::shared_ptr<Cert> c(new Cert());
  c->chain_ = sk_X509_new_null();
  if (!c->chain_) return Error::New("tls: " + TakeSslReason("out of memory"));
  for (const PemBlock& b : *cert_blocks) {
    if (b.name != "CERTIFICATE") continue;
    const unsigned char* p = b.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    if (!x) return Error::New("tls: failed to parse certificate: " + TakeSslReason("invalid DER"));
    if (!c->leaf_) {
      c->leaf_ = x;
    } else if (!sk_X509_push(c->chain_, x)) {
      X509_free(x);
      return Error::New("tls: " + TakeSslReason("out of memory"));
    }
  }
  if (!c->leaf_) {
    if (cert_blocks->empty()) return Error::New("tls: failed to find any PEM data in certificate input");
    return Error::New("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }

  const PemBlock* key_block = nullptr;
  for (const PemBlock& b : *key_blocks) {
    if (IsKeyBlock(b.name)) {
      key_block = &b;
      break;
    }
  }
  if (!key_block) {
    if (key_blocks->empty()) return Error::New("tls: failed to find any PEM data in key input");
    return Error::New("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
  }
  // Encrypted keys are not supported: they fail here rather than ask for a
  // pass phrase.
  const unsigned char* p = key_block->der.data();
  c->key_ = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->der.size()));
  if (!c->key_) return Error::New("tls: failed to parse private key: " + TakeSslReason("invalid DER"));

  if (X509_check_private_key(c->leaf_, c->key_) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }

  Publish(std::move(c));
  files.cert_pem = std::move(*cert_pem);
  files.key_pem = std::move(*key_pem);
  std::lock_guard lock(files_mu_);
  loaded_ = std::move(files);
  return Error();
}

void CertReloader::Publish(Slot cert) {
  std::lock_guard lock(writers_mu_);
  const Slot* old = current_.exchange(new Slot(std::move(cert)), std::memory_order_seq_cst);
  if (old) retired_.push_back(old);
  // A reader that counted itself after the exchange sees the new slot; one
  // that counted itself before is done once the count reads zero. Readers
  // stay for a few instructions, so a zero shows up at once in practice; if
  // not, the slots wait for the next reload.
  for (int i = 0; i < 1000 && !retired_.empty(); ++i) {
    if (readers_.load(std::memory_order_seq_cst) == 0) {
      for (const Slot* s : retired_) delete s;
      retired_.clear();
      break;
    }
    std::this_thread::yield();
  }
}

std::shared_ptr<const Cert> CertReloader::GetCertificate(const ClientHello& /*hello*/) const {
  readers_.fetch_add(1, std::memory_order_seq_cst);
  const Slot* slot = current_.load(std::memory_order_seq_cst);
  Slot cert = slot ? *slot : nullptr;
  readers_.fetch_sub(1, std::memory_order_seq_cst);
  return cert;
}

CertReloader::~CertReloader() {
  delete current_.load();
  for (const Slot* s : retired_) delete s;
}

}  // namespace vorn::relay
