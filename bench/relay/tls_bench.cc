// Full TLS handshakes against the relay's TLS listener on one event loop
// (one core): blocking OpenSSL clients on other threads connect over
// loopback, the server accepts through the TLS wrapping and runs each
// connection's bounded handshake, then closes it.
//
// Counters: handshakes/s is the wall-clock rate; server_cpu_us is the
// server loop's CPU time per handshake, so 1e6 / server_cpu_us is the rate
// one core can sustain.
//
//   build/<dir>/bench/relay/tls_bench --benchmark_min_time=3
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "asio/io_pool.h"
#include "asio/net.h"
#include "common/shutdown.h"
#include "relay/accept.h"
#include "relay/transport/tls.h"

namespace vorn::relay {
namespace {

using namespace std::chrono_literals;

std::string Pem(int (*write)(BIO*, void*), void* obj) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b, obj);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// A self-signed certificate and its key written to a temporary directory.
struct CertOnDisk {
  explicit CertOnDisk(bool rsa) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-tls-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("relay.bench"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    std::ofstream(dir + "/cert.pem") << Pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
    std::ofstream(dir + "/key.pem") << Pem(
        [](BIO* b, void* o) {
          return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
        },
        key);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  ~CertOnDisk() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// The TLS listener on one event loop, handshaking every connection.
class Server {
 public:
  explicit Server(bool rsa) : cert_(rsa) {
    auto reloader = NewCertReloader(cert_.dir + "/cert.pem", cert_.dir + "/key.pem");
    if (Error e = reloader->Reload()) throw std::runtime_error(e.message());
    auto acc = ListenTCP(pool_.context(0), "127.0.0.1:0");
    if (!acc) throw std::runtime_error(acc.error().message());
    port_ = acc->local_endpoint().port();
    listener_ = *WrapTls(NewTcpListener(std::move(*acc), pool_), reloader);
    pool_.Start();
    std::promise<clockid_t> clock;
    asio::post(pool_.context(0), [&] {
      clockid_t id;
      pthread_getcpuclockid(pthread_self(), &id);
      clock.set_value(id);
    });
    cpu_clock_ = clock.get_future().get();
    asio::co_spawn(pool_.context(0), Loop(), asio::detached);
  }
  ~Server() {
    shutdown_.Cancel();
    listener_->Close();
    pool_.Stop();
  }
  int port() const { return port_; }
  long handshakes() const { return ok_.load(); }
  long failures() const { return failed_.load(); }
  double CpuSeconds() const {
    timespec ts{};
    clock_gettime(cpu_clock_, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

 private:
  awaitable<void> Loop() {
    for (;;) {
      auto c = co_await listener_->Accept();
      if (!c) co_return;
      asio::co_spawn(pool_.context(0), Handshake(*c), asio::detached);
    }
  }
  awaitable<void> Handshake(std::shared_ptr<Conn> c) {
    Error e = co_await c->Handshake(shutdown_, Conn::Clock::now() + std::chrono::seconds(10));
    (e ? failed_ : ok_).fetch_add(1);
    c->Close();
  }

  CertOnDisk cert_;
  IoPool pool_{1};
  ShutdownContext shutdown_;
  std::shared_ptr<Listener> listener_;
  int port_ = 0;
  clockid_t cpu_clock_{};
  std::atomic<long> ok_{0};
  std::atomic<long> failed_{0};
};

// One full handshake from a fresh connection; no session resumption.
bool ClientHandshake(SSL_CTX* ctx, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    // Wait for the server to finish its side (it closes the connection).
    char b;
    if (ok) (void)SSL_read(ssl, &b, 1);
    SSL_free(ssl);
  }
  ::close(fd);
  return ok;
}

Server* g_server = nullptr;
double g_cpu_start = 0;
long g_start = 0;

// Args: RSA certificate (0/1), maximum TLS version (12/13).
void StartServer(const benchmark::State& state) {
  g_server = new Server(state.range(0) != 0);
  g_cpu_start = g_server->CpuSeconds();
  g_start = g_server->handshakes();
}
void StopServer(const benchmark::State&) {
  delete g_server;
  g_server = nullptr;
}

void BM_TlsHandshake(benchmark::State& state) {
  int version = state.range(1) == 12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  long failed = 0;
  for (auto _ : state) {
    if (!ClientHandshake(ctx, g_server->port())) ++failed;
  }
  SSL_CTX_free(ctx);
  if (failed) state.SkipWithError("client handshake failed");
  // Every thread has left its loop here, and each client waited for the
  // server to finish (it closes after the handshake).
  if (state.thread_index() == 0) {
    long n = g_server->handshakes() - g_start;
    double cpu = g_server->CpuSeconds() - g_cpu_start;
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["server_cpu_us"] = n ? cpu * 1e6 / static_cast<double>(n) : 0;
    state.counters["server_failures"] = static_cast<double>(g_server->failures());
  }
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rsa", "tls"});
  for (int rsa : {0, 1})
    for (int v : {13, 12}) b->Args({rsa, v});
  b->Setup(StartServer)->Teardown(StopServer)->Threads(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_TlsHandshake)->Apply(Args);

}  // namespace
}  // namespace vorn::relay
