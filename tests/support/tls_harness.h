// Test support for TLS on the relay port: certificates made on the fly, a
// relay served over TLS on 127.0.0.1, and a blocking TLS client (OpenSSL on
// a real socket) whose every wait is bounded.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/format.h"
#include "relay/transport/certreloader.h"
#include "relay/transport/tls.h"
#include "support/relay_harness.h"

namespace vorn::testing {

// A key and a certificate for it, in PEM.
struct TestCert {
  std::string cert_pem;  // the leaf, then any chain
  std::string key_pem;
  std::string fingerprint;  // SHA-256 of the leaf, hex
  long serial = 0;
};

// A private temporary directory, removed with its files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-tls-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

namespace certgen {

enum class KeyType { kEc, kRsa };

inline EVP_PKEY* NewKey(KeyType t) { return t == KeyType::kEc ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048); }

inline std::string Hex(const unsigned char* p, std::size_t n) {
  return HexBytes(std::span<const std::uint8_t>(p, n));
}

inline std::string Fingerprint(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  return Hex(md, n);
}

// A certificate for `key`, signed by `issuer_key` (self-signed when null).
inline X509* NewCert(EVP_PKEY* key, long serial, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

inline std::string PemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// PKCS#8 ("PRIVATE KEY") or the key type's own form ("EC PRIVATE KEY",
// "RSA PRIVATE KEY").
inline std::string PemOf(EVP_PKEY* k, bool pkcs8 = true) {
  BIO* b = BIO_new(BIO_s_mem());
  if (pkcs8) PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  else PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace certgen

// A self-signed certificate with its key.
inline TestCert MakeCert(long serial, certgen::KeyType type = certgen::KeyType::kEc, bool pkcs8 = true) {
  EVP_PKEY* key = certgen::NewKey(type);
  X509* x = certgen::NewCert(key, serial, "relay.test", nullptr, nullptr, false);
  TestCert c{certgen::PemOf(x), certgen::PemOf(key, pkcs8), certgen::Fingerprint(x), serial};
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// A leaf signed by an intermediate CA; cert_pem holds the leaf, then the
// intermediate. `ca_fingerprint` receives the intermediate's fingerprint.
inline TestCert MakeChainCert(long serial, std::string& ca_fingerprint) {
  EVP_PKEY* ca_key = certgen::NewKey(certgen::KeyType::kEc);
  X509* ca = certgen::NewCert(ca_key, 1000 + serial, "intermediate.test", nullptr, nullptr, true);
  EVP_PKEY* key = certgen::NewKey(certgen::KeyType::kEc);
  X509* x = certgen::NewCert(key, serial, "relay.test", ca, ca_key, false);
  TestCert c{certgen::PemOf(x) + certgen::PemOf(ca), certgen::PemOf(key), certgen::Fingerprint(x), serial};
  ca_fingerprint = certgen::Fingerprint(ca);
  X509_free(x);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return c;
}

// The certificate and key files of one test, and a reloader over them.
struct CertFiles {
  TempDir dir;
  std::string cert_path = dir.File("cert.pem");
  std::string key_path = dir.File("key.pem");
  void Write(const TestCert& c) {
    WriteFile(cert_path, c.cert_pem);
    WriteFile(key_path, c.key_pem);
  }
};

// A Secret volume as the kubelet writes it: the files are links through
// "..data", a link to a directory of this version's files; a new version is
// a new directory, and "..data" is swapped to it with one rename.
class SecretVolume {
 public:
  SecretVolume() {
    std::filesystem::create_symlink("..data/tls.crt", cert_path);
    std::filesystem::create_symlink("..data/tls.key", key_path);
  }
  void Swap(const std::string& cert_pem, const std::string& key_pem) {
    std::string version = "..v" + std::to_string(++versions_);
    std::filesystem::create_directory(dir_.File(version));
    WriteFile(dir_.File(version + "/tls.crt"), cert_pem);
    WriteFile(dir_.File(version + "/tls.key"), key_pem);
    std::filesystem::create_symlink(version, dir_.File("..data_tmp"));
    std::filesystem::rename(dir_.File("..data_tmp"), dir_.File("..data"));
  }

 private:
  TempDir dir_;
  int versions_ = 0;

 public:
  std::string cert_path = dir_.File("tls.crt");
  std::string key_path = dir_.File("tls.key");
};

// A relay speaking TLS on 127.0.0.1 with an ephemeral port, served by two
// event loops.
class TlsRelayHarness {
 public:
  explicit TlsRelayHarness(std::shared_ptr<relay::CertReloader> reloader,
                           std::unique_ptr<relay::Server> server = relay::Server::NewServer(), unsigned loops = 2)
      : server_(std::move(server)), pool_(loops), reloader_(std::move(reloader)) {
    (void)relay::Metrics();
    server_->TLSEnabled = true;
    auto acc = ListenTCP(pool_.context(0), "127.0.0.1:0");
    EXPECT_TRUE(acc.has_value());
    port_ = acc->local_endpoint().port();
    auto wrapped = relay::WrapTls(relay::NewTcpListener(std::move(*acc), pool_), reloader_);
    EXPECT_TRUE(wrapped.has_value());
    listener_ = *wrapped;
    pool_.Start();
    asio::co_spawn(pool_.context(0), Run(), asio::detached);
  }
  ~TlsRelayHarness() {
    shutdown_.Cancel();
    (void)serve_done_.wait_for(2s);
    pool_.Stop();
  }

  relay::Server& server() { return *server_; }
  ShutdownContext& shutdown() { return shutdown_; }
  int port() const { return port_; }
  const std::shared_ptr<relay::Listener>& listener() const { return listener_; }

 private:
  awaitable<void> Run() {
    (void)co_await relay::Serve(*server_, shutdown_, listener_);
    done_.set_value();
  }

  // The server and the shutdown context outlive the loops: handler tasks
  // still pending when the loops are destroyed tear their clients down.
  std::unique_ptr<relay::Server> server_;
  ShutdownContext shutdown_;
  IoPool pool_;
  std::shared_ptr<relay::CertReloader> reloader_;
  std::shared_ptr<relay::Listener> listener_;
  int port_ = 0;
  std::promise<void> done_;
  std::future<void> serve_done_ = done_.get_future();
};

// A blocking TLS client over one TCP connection to 127.0.0.1. Every wait is
// bounded by socket time-outs.
class TlsClient {
 public:
  struct Options {
    int min_version = 0;  // 0: library default
    int max_version = 0;
    int security_level = -1;  // -1: library default
    std::string server_name;  // SNI; empty sends none
  };

  explicit TlsClient(int port) : TlsClient(port, Options{}) {}
  TlsClient(int port, const Options& o) : tcp_(port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (o.min_version) SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    if (o.max_version) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    if (o.security_level >= 0) SSL_CTX_set_security_level(ctx_, o.security_level);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!o.server_name.empty()) SSL_set_tlsext_host_name(ssl_, o.server_name.c_str());
    SSL_set_fd(ssl_, tcp_.fd());
    SetTimeout(5s);
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  TlsClient(const TlsClient&) = delete;

  // Offers only these TLS 1.2 cipher suites (OpenSSL's list syntax).
  void OfferCiphers(const char* list) { SSL_set_cipher_list(ssl_, list); }

  // Runs the client handshake; on failure error() tells why.
  bool Handshake() {
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return true;
    error_ = LastError(r);
    return false;
  }
  const std::string& error() const { return error_; }
  std::string version() const { return SSL_get_version(ssl_); }
  // Whether the session could be resumed: the server gave it a session id
  // or a ticket (a TLS 1.3 ticket only counts once a read has taken it).
  bool Resumable() const {
    SSL_SESSION* s = SSL_get_session(ssl_);
    return s && SSL_SESSION_is_resumable(s) == 1;
  }

  // Fingerprints of the certificates the server sent, leaf first.
  std::vector<std::string> PeerChain() const {
    std::vector<std::string> out;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) out.push_back(certgen::Fingerprint(sk_X509_value(chain, i)));
    return out;
  }
  std::string PeerFingerprint() const {
    auto chain = PeerChain();
    return chain.empty() ? std::string() : chain[0];
  }

  // One TLS write (one or more records) of all of `b`.
  bool WriteRaw(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      int n = SSL_write(ssl_, b.data() + off, static_cast<int>(b.size() - off));
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  static Bytes Frame(std::uint8_t type, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
    Bytes f(protocol::kHeaderLen);
    protocol::PutHeader(f.data(), type, a.size() + b.size());
    f.insert(f.end(), a.begin(), a.end());
    f.insert(f.end(), b.begin(), b.end());
    return f;
  }
  bool Register(const PeerKey& k) { return WriteRaw(Frame(protocol::kRegister, k)); }
  bool SendTo(const PeerKey& dst, const Bytes& data) { return WriteRaw(Frame(protocol::kSend, dst, data)); }
  void RegisterOk(const PeerKey& k) {
    ASSERT_TRUE(Register(k));
    auto f = Read();
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->type, protocol::kRegisterAck);
  }

  // Reads one frame; an error (EOF, time-out, TLS failure) otherwise.
  std::expected<vorn::testing::Frame, Error> Read(std::chrono::milliseconds timeout = 5s) {
    SslSource src{this, std::chrono::steady_clock::now() + timeout};
    return ReadFrame(src);
  }

  // Ends the session with close_notify and then the TCP stream. (The socket
  // is closed only by the destructor: closing it with unread data, such as
  // session tickets, would reset the connection instead of ending it.)
  void CloseNotify() {
    SSL_shutdown(ssl_);
    ::shutdown(tcp_.fd(), SHUT_WR);
  }
  // Ends the TCP stream without close_notify.
  void CloseAbrupt() { ::shutdown(tcp_.fd(), SHUT_WR); }
  int fd() const { return tcp_.fd(); }

 private:
  struct SslSource final : Source {
    SslSource(TlsClient* c, std::chrono::steady_clock::time_point d) : c(c), deadline(d) {}
    std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buf) override {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::unexpected(ErrTimeout());
      c->SetTimeout(left);
      ERR_clear_error();
      errno = 0;
      int n = SSL_read(c->ssl_, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) return static_cast<std::size_t>(n);
      int e = SSL_get_error(c->ssl_, n);
      if (e == SSL_ERROR_ZERO_RETURN) return std::unexpected(ErrEOF());
      if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::unexpected(ErrTimeout());
      if (e == SSL_ERROR_WANT_READ) return std::unexpected(ErrTimeout());
      if (e == SSL_ERROR_SYSCALL && errno == 0) return std::unexpected(ErrEOF());
      return std::unexpected(Error::New(c->LastError(n)));
    }
    TlsClient* c;
    std::chrono::steady_clock::time_point deadline;
  };

  void SetTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  std::string LastError(int r) {
    int e = SSL_get_error(ssl_, r);
    unsigned long code = ERR_peek_error();
    std::string text = "ssl error " + std::to_string(e);
    if (code) {
      const char* reason = ERR_reason_error_string(code);
      if (reason) text += ": " + std::string(reason);
    } else if (e == SSL_ERROR_SYSCALL) {
      text += errno ? ": " + std::error_code(errno, std::system_category()).message() : ": unexpected EOF";
    }
    ERR_clear_error();
    return text;
  }

  TestClient tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string error_;
};

// An io_context run by one thread, for tasks that need a single-threaded
// context (the certificate reload task).
class TaskLoop {
 public:
  TaskLoop() : guard_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
  ~TaskLoop() {
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }
  asio::io_context& context() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace vorn::testing
