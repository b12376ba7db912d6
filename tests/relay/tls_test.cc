// TLS on the relay port over real loopback connections: the certificate
// loader, the TLS connection's stream semantics, handshakes and their
// counting, certificate reloads on SIGHUP, and a real OpenSSL peer.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/ioctl.h>

#include <cstdio>
#include <map>

#include "support/tls_harness.h"
#include "vorn/reload.h"

namespace vorn::testing {
namespace {

using certgen::KeyType;

const relay::RelayMetrics& M() { return relay::Metrics(); }
const relay::TransportMetrics& TM() { return relay::TransportMetricsOf(); }

// ---------------------------------------------------------------------------
// The loader.

TEST(CertReloader, EmptyUntilFirstReloadThenLoadsEveryKeyForm) {
  struct Case {
    const char* name;
    KeyType type;
    bool pkcs8;
  };
  const Case cases[] = {
      {"ec pkcs8", KeyType::kEc, true},
      {"ec traditional", KeyType::kEc, false},
      {"rsa pkcs8", KeyType::kRsa, true},
      {"rsa traditional", KeyType::kRsa, false},
  };
  for (const auto& c : cases) {
    CertFiles files;
    auto r = relay::NewCertReloader(files.cert_path, files.key_path);
    EXPECT_EQ(r->GetCertificate(), nullptr) << c.name;  // no file read yet (none exists)
    TestCert tc = MakeCert(7, c.type, c.pkcs8);
    files.Write(tc);
    Error err = r->Reload();
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    auto cert = r->GetCertificate();
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(certgen::Fingerprint(cert->leaf()), tc.fingerprint) << c.name;
    EXPECT_EQ(sk_X509_num(cert->chain()), 0) << c.name;
  }
}

TEST(CertReloader, ChainKeepsFileOrderAndOldCertificateOutlivesReplacement) {
  CertFiles files;
  std::string ca_fp;
  TestCert first = MakeChainCert(1, ca_fp);
  files.Write(first);
  auto r = relay::NewCertReloader(files.cert_path, files.key_path);
  ASSERT_FALSE(r->Reload());
  std::shared_ptr<const relay::Cert> held = r->GetCertificate();
  ASSERT_EQ(sk_X509_num(held->chain()), 1);
  EXPECT_EQ(certgen::Fingerprint(sk_X509_value(held->chain(), 0)), ca_fp);

  TestCert second = MakeCert(2);
  files.Write(second);
  ASSERT_FALSE(r->Reload());
  EXPECT_EQ(certgen::Fingerprint(r->GetCertificate()->leaf()), second.fingerprint);
  // A handshake that obtained the first certificate can still use it.
  EXPECT_EQ(certgen::Fingerprint(held->leaf()), first.fingerprint);
  EXPECT_EQ(EVP_PKEY_get_id(held->key()), EVP_PKEY_EC);
}

// A self-signed certificate whose notAfter is `not_after` (ASN.1 time text).
TestCert CertExpiringAt(long serial, const char* not_after) {
  EVP_PKEY* key = certgen::NewKey(KeyType::kEc);
  X509* x = certgen::NewCert(key, serial, "relay.test", nullptr, nullptr, false);
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), not_after);
  X509_sign(x, key, EVP_sha256());
  TestCert c{certgen::PemOf(x), certgen::PemOf(key), certgen::Fingerprint(x), serial};
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// qel_vorn_tls_cert_expiry_timestamp_seconds follows every load: the
// notAfter of the certificate served, in UTC and also past 2049 (where
// certificates switch to GeneralizedTime); a failed reload leaves it.
TEST(CertReloader, ExpiryGaugeIsTheNotAfterOfEveryLoad) {
  CertFiles files;
  auto r = relay::NewCertReloader(files.cert_path, files.key_path);
  files.Write(CertExpiringAt(1, "300101000000Z"));
  ASSERT_FALSE(r->Reload());
  EXPECT_EQ(TM().tls_cert_expiry.Value(), 1893456000.0);  // 2030-01-01T00:00:00Z
  EXPECT_EQ(r->GetCertificate()->not_after(), 1893456000);

  files.Write(CertExpiringAt(2, "20991231235959Z"));
  ASSERT_FALSE(r->Reload());
  EXPECT_EQ(TM().tls_cert_expiry.Value(), 4102444799.0);  // 2099-12-31T23:59:59Z

  // Only the certificate replaced, by one of another key: refused.
  WriteFile(files.cert_path, CertExpiringAt(3, "270601000000Z").cert_pem);
  ASSERT_TRUE(r->Reload());
  EXPECT_EQ(TM().tls_cert_expiry.Value(), 4102444799.0);
}

TEST(CertReloader, FailedReloadReturnsLoaderErrorAndKeepsCertificate) {
  TestCert good = MakeCert(1);
  TestCert other = MakeCert(2);
  std::string body = good.cert_pem.substr(good.cert_pem.find('\n') + 1);
  // The key of `good`, encrypted with a pass phrase.
  std::string encrypted_key = [] {
    EVP_PKEY* k = certgen::NewKey(KeyType::kEc);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("secret"));
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(b);
    EVP_PKEY_free(k);
    return s;
  }();
  struct Case {
    const char* name;
    std::optional<std::string> cert;  // nullopt: the file is missing
    std::optional<std::string> key;
    std::string want;  // the whole message, or its start when ending in '*'
  };
  const std::vector<Case> cases = {
      {"cert missing", std::nullopt, good.key_pem, "open <cert>: No such file or directory"},
      {"key missing", good.cert_pem, std::nullopt, "open <key>: No such file or directory"},
      {"cert empty", "", good.key_pem, "tls: failed to find any PEM data in certificate input"},
      {"cert not pem", "hello\n", good.key_pem, "tls: failed to find any PEM data in certificate input"},
      {"cert holds only a key", good.key_pem, good.key_pem,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input"},
      {"cert base64 broken", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", good.key_pem,
       "tls: malformed PEM data in certificate input: *"},
      {"cert der broken", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", good.key_pem,
       "tls: failed to parse certificate: *"},
      {"cert truncated", "-----BEGIN CERTIFICATE-----\n" + body.substr(0, body.size() / 2), good.key_pem,
       "tls: malformed PEM data in certificate input: *"},
      {"key empty", good.cert_pem, "", "tls: failed to find any PEM data in key input"},
      {"key holds only a cert", good.cert_pem, good.cert_pem,
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"},
      {"key der broken", good.cert_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key: *"},
      {"key encrypted", good.cert_pem, encrypted_key, "tls: failed to parse private key: *"},
      {"key of another cert", good.cert_pem, other.key_pem, "tls: private key does not match public key"},
      {"cert of another key", other.cert_pem, good.key_pem, "tls: private key does not match public key"},
      // Refused before parsing: a certificate chain is a few KiB.
      {"cert too large", good.cert_pem + std::string(relay::kMaxCertFileBytes, '\n'), good.key_pem,
       "read <cert>: file larger than 524288 bytes"},
      {"key too large", good.cert_pem, good.key_pem + std::string(relay::kMaxCertFileBytes, '\n'),
       "read <key>: file larger than 524288 bytes"},
  };
  CertFiles files;
  files.Write(good);
  auto r = relay::NewCertReloader(files.cert_path, files.key_path);
  ASSERT_FALSE(r->Reload());
  auto before = r->GetCertificate();
  for (const auto& c : cases) {
    std::filesystem::remove(files.cert_path);
    std::filesystem::remove(files.key_path);
    if (c.cert) WriteFile(files.cert_path, *c.cert);
    if (c.key) WriteFile(files.key_path, *c.key);
    Error err = r->Reload();
    ASSERT_TRUE(err) << c.name;
    std::string want = c.want;
    if (auto p = want.find("<cert>"); p != std::string::npos) want.replace(p, 6, files.cert_path);
    if (auto p = want.find("<key>"); p != std::string::npos) want.replace(p, 5, files.key_path);
    if (want.ends_with('*')) {
      EXPECT_TRUE(err.message().starts_with(want.substr(0, want.size() - 1))) << c.name << ": " << err.message();
      EXPECT_GT(err.message().size(), want.size()) << c.name << ": no reason given";
    } else {
      EXPECT_EQ(err.message(), want) << c.name;
    }
    EXPECT_EQ(r->GetCertificate(), before) << c.name;
  }
  // A missing file keeps its system error for callers.
  std::filesystem::remove(files.cert_path);
  EXPECT_TRUE(r->Reload().HasCode(std::error_code(ENOENT, std::system_category())));
}

// ---------------------------------------------------------------------------
// The TLS connection, driven directly on one event loop.

std::vector<asio::const_buffer> Bufs(std::initializer_list<const Bytes*> parts) {
  std::vector<asio::const_buffer> out;
  for (const Bytes* b : parts) out.emplace_back(b->data(), b->size());
  return out;
}

template <typename T>
std::optional<T> RunOn(asio::io_context& ctx, awaitable<T> a, std::chrono::milliseconds bound = 10s) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(ctx, std::move(a), [p](std::exception_ptr, T v) { p->set_value(std::move(v)); });
  if (f.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return f.get();
}

class TlsConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_.Write(MakeCert(1));
    reloader_ = relay::NewCertReloader(files_.cert_path, files_.key_path);
    ASSERT_FALSE(reloader_->Reload());
    auto acc = ListenTCP(pool_.context(0), "127.0.0.1:0");
    ASSERT_TRUE(acc);
    port_ = acc->local_endpoint().port();
    tcp_ = relay::NewTcpListener(std::move(*acc), pool_);
    auto wrapped = relay::WrapTls(tcp_, reloader_);
    ASSERT_TRUE(wrapped);
    listener_ = *wrapped;
    pool_.Start();
  }
  void TearDown() override {
    listener_->Close();
    pool_.Stop();
  }

  asio::io_context& ctx() { return pool_.context(0); }

  // Starts accepting one connection and running its server handshake.
  std::future<std::pair<std::shared_ptr<relay::Conn>, Error>> AcceptAsync(
      relay::Conn::Clock::duration limit = 10s) {
    auto p = std::make_shared<std::promise<std::pair<std::shared_ptr<relay::Conn>, Error>>>();
    auto f = p->get_future();
    asio::co_spawn(ctx(), [this, p, limit]() -> awaitable<void> {
      auto c = co_await listener_->Accept();
      if (!c) {
        p->set_value({nullptr, c.error()});
        co_return;
      }
      Error e = co_await (*c)->Handshake(shutdown_, relay::Conn::Clock::now() + limit);
      p->set_value({*c, e});
    }, asio::detached);
    return f;
  }
  // A connected client and the server side of it, handshakes done.
  std::shared_ptr<relay::Conn> Connect(TlsClient& client) {
    auto f = AcceptAsync();
    EXPECT_TRUE(client.Handshake()) << client.error();
    if (f.wait_for(10s) != std::future_status::ready) return nullptr;
    auto [conn, err] = f.get();
    EXPECT_FALSE(err) << err.message();
    return conn;
  }

  awaitable<std::expected<std::size_t, Error>> Read(std::shared_ptr<relay::Conn> c, std::size_t n) {
    std::vector<std::uint8_t> buf(n);
    co_return co_await c->ReadSome(buf);
  }
  awaitable<Error> Wait(std::shared_ptr<relay::Conn> c) { co_return co_await c->WaitReadable(); }
  awaitable<Error> Write(std::shared_ptr<relay::Conn> c, std::shared_ptr<Bytes> data) {
    auto bufs = Bufs({data.get()});
    co_return co_await c->Write(bufs);
  }

  CertFiles files_;
  std::shared_ptr<relay::CertReloader> reloader_;
  IoPool pool_{1};
  ShutdownContext shutdown_;
  std::shared_ptr<relay::Listener> tcp_;
  std::shared_ptr<relay::Listener> listener_;
  int port_ = 0;
};

TEST_F(TlsConnTest, WrapperHandsOutTlsConnsAndForwardsAddrAndClose) {
  EXPECT_EQ(listener_->Addr(), tcp_->Addr());
  TlsClient client(port_);
  auto conn = Connect(client);
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->IsTls());
  EXPECT_TRUE(conn->RemoteAddr().starts_with("127.0.0.1:"));
  conn->Close();
  // Closing the wrapper closes the TCP listener: a pending accept ends with
  // the closed-listener error, and so does the next one.
  auto pending = AcceptAsync();
  std::this_thread::sleep_for(50ms);
  listener_->Close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto [c, err] = pending.get();
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(err.Is(ErrClosed())) << err.message();
  auto next = RunOn(ctx(), tcp_->Accept());
  ASSERT_TRUE(next);
  EXPECT_TRUE(!*next && next->error().Is(ErrClosed()));
}

TEST_F(TlsConnTest, StreamEndIsEofWithOrWithoutCloseNotify) {
  struct Case {
    const char* name;
    bool close_notify;
    bool wait_first;  // idle path: WaitReadable, then read
  };
  const Case cases[] = {{"close_notify, read", true, false},
                        {"close_notify, wait", true, true},
                        {"abrupt, read", false, false},
                        {"abrupt, wait", false, true}};
  for (const auto& c : cases) {
    TlsClient client(port_);
    auto conn = Connect(client);
    ASSERT_NE(conn, nullptr) << c.name;
    ASSERT_TRUE(client.WriteRaw({'h', 'i'}));
    auto got = RunOn(ctx(), Read(conn, 16));
    ASSERT_TRUE(got && *got) << c.name;
    EXPECT_EQ(**got, 2u) << c.name;
    if (c.close_notify) client.CloseNotify();
    else client.CloseAbrupt();
    if (c.wait_first) {
      auto w = RunOn(ctx(), Wait(conn));
      ASSERT_TRUE(w) << c.name;
      EXPECT_FALSE(*w) << c.name << ": " << w->message();
      std::uint8_t b[4];
      auto t = conn->TryRead(b);
      EXPECT_TRUE(!t && t.error().Is(ErrEOF())) << c.name;
    }
    auto end = RunOn(ctx(), Read(conn, 16));
    ASSERT_TRUE(end) << c.name;
    ASSERT_FALSE(*end) << c.name;
    EXPECT_TRUE(end->error().Is(ErrEOF())) << c.name << ": " << end->error().message();
    conn->Close();
  }
}

TEST_F(TlsConnTest, BufferedPlaintextIsServedWithoutWaiting) {
  // Many records of odd sizes in one burst, read the way the frame reader
  // does: take what is buffered, otherwise wait, then read into a small
  // buffer. Every byte arrives, in order, and nothing stalls on data that
  // OpenSSL or the stream already holds.
  TlsClient client(port_);
  auto conn = Connect(client);
  ASSERT_NE(conn, nullptr);
  Bytes sent;
  for (int i = 0; i < 200; ++i) {
    Bytes rec(1 + (i * 97) % 3000);
    for (auto& b : rec) b = static_cast<std::uint8_t>(sent.size() + (&b - rec.data()));
    ASSERT_TRUE(client.WriteRaw(rec));
    sent.insert(sent.end(), rec.begin(), rec.end());
  }
  auto reader = [](std::shared_ptr<relay::Conn> c, std::size_t total) -> awaitable<Bytes> {
    Bytes got;
    std::vector<std::uint8_t> buf(1000);
    c->SetReadDeadline(relay::Conn::Clock::now() + 10s);
    while (got.size() < total) {
      auto n = c->TryRead(buf);
      if (!n) break;
      if (*n == 0) {
        if (Error e = co_await c->WaitReadable()) break;
        auto r = co_await c->ReadSome(buf);
        if (!r) break;
        n = r;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return got;
  };
  auto got = RunOn(ctx(), reader(conn, sent.size()), 20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), sent.size());
  EXPECT_TRUE(*got == sent);
  conn->Close();
}

TEST_F(TlsConnTest, GatheredWriteArrivesWhole) {
  TlsClient client(port_);
  auto conn = Connect(client);
  ASSERT_NE(conn, nullptr);
  auto writer = [](std::shared_ptr<relay::Conn> c) -> awaitable<Error> {
    Bytes a = TlsClient::Frame(protocol::kPong, {});
    Bytes b = TlsClient::Frame(protocol::kRecv, Bytes(40000, 7));
    Bytes d = TlsClient::Frame(protocol::kPong, {});
    auto bufs = Bufs({&a, &b, &d});
    co_return co_await c->Write(bufs);
  };
  auto w = RunOn(ctx(), writer(conn));
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  for (std::size_t want : {0u, 40000u, 0u}) {
    auto f = client.Read();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->payload.size(), want);
  }
  conn->Close();
}

TEST_F(TlsConnTest, ABusyConnectionKeepsItsRecordBuffersUntilItIsQuiet) {
  // Several data records each way make a connection keep its record
  // buffers; a second or two without reading or writing gives them back,
  // and the connection reads and writes as before, taking them per record
  // again until it is busy again. Dropped while it keeps them, it leaves
  // its loop's list.
  TlsClient client(port_);
  auto conn = Connect(client);
  ASSERT_NE(conn, nullptr);
  auto kept = [&] {
    auto n = RunOn(ctx(), []() -> awaitable<std::size_t> { co_return relay::TlsConnsKeepingBuffers(); }());
    return n.value_or(~std::size_t{0});
  };
  auto round = [&](int i) {
    const Bytes msg(100 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    if (!client.WriteRaw(msg)) return false;
    auto got = RunOn(ctx(), Read(conn, 4096));
    if (!got || !*got || **got != msg.size()) return false;
    auto reply = std::make_shared<Bytes>(TlsClient::Frame(protocol::kRecv, msg));
    auto w = RunOn(ctx(), Write(conn, reply));
    if (!w || *w) return false;
    auto f = client.Read();
    return f && f->payload.size() == msg.size();
  };
  // Registering takes a few records: the buffers still go per record.
  ASSERT_TRUE(round(0));
  EXPECT_EQ(kept(), 0u);
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(round(i)) << i;
  EXPECT_EQ(kept(), 1u);
  auto wait_kept = [&](std::size_t want) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (kept() != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return kept();
  };
  EXPECT_EQ(wait_kept(0), 0u);
  for (int i = 8; i < 24; ++i) ASSERT_TRUE(round(i)) << i;
  EXPECT_EQ(kept(), 1u);
  // Dropped on its loop while keeping them (a pending timer may hold it a
  // moment longer).
  auto drop = [](std::shared_ptr<relay::Conn> c) -> awaitable<int> {
    c->Close();
    c.reset();
    co_return 0;
  };
  ASSERT_TRUE(RunOn(ctx(), drop(std::move(conn))));
  EXPECT_EQ(wait_kept(0), 0u);
}

TEST_F(TlsConnTest, DeadlinesEndReadsWaitsAndWritesWithTimeout) {
  TlsClient client(port_);
  auto conn = Connect(client);
  ASSERT_NE(conn, nullptr);
  conn->SetReadDeadline(relay::Conn::Clock::now() + 100ms);
  auto r = RunOn(ctx(), Read(conn, 16));
  ASSERT_TRUE(r);
  EXPECT_TRUE(!*r && r->error().Is(ErrTimeout()));
  auto w = RunOn(ctx(), Wait(conn));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Is(ErrTimeout())) << w->message();

  // The client reads nothing, so writes soon block; the deadline ends them.
  conn->SetWriteDeadline(relay::Conn::Clock::now() + 300ms);
  auto chunk = std::make_shared<Bytes>(1 << 20, 1);
  Error last;
  for (int i = 0; i < 64 && !last; ++i) {
    auto e = RunOn(ctx(), Write(conn, chunk));
    ASSERT_TRUE(e);
    last = *e;
  }
  EXPECT_TRUE(last.Is(ErrTimeout())) << last.message();
  conn->Close();
}

TEST_F(TlsConnTest, ShutdownFromAnotherThreadFailsPendingReadAndWrite) {
  TlsClient client(port_);
  auto conn = Connect(client);
  ASSERT_NE(conn, nullptr);
  auto read_done = std::make_shared<std::promise<Error>>();
  auto write_done = std::make_shared<std::promise<Error>>();
  asio::co_spawn(ctx(), [conn, read_done]() -> awaitable<void> {
    std::vector<std::uint8_t> buf(64);
    auto r = co_await conn->ReadSome(buf);
    read_done->set_value(r ? Error::New("read returned data") : r.error());
  }, asio::detached);
  asio::co_spawn(ctx(), [conn, write_done]() -> awaitable<void> {
    Bytes chunk(1 << 20, 2);
    auto bufs = Bufs({&chunk});
    for (;;) {  // until the socket buffers are full and the write waits
      if (Error e = co_await conn->Write(bufs)) {
        write_done->set_value(e);
        co_return;
      }
    }
  }, asio::detached);
  auto rf = read_done->get_future();
  auto wf = write_done->get_future();
  // The client sends nothing and reads nothing: the read can end only by an
  // error, and so can the write, once its records reach the client's socket
  // (then it is under way and soon waits for room).
  ASSERT_TRUE(Eventually([&] {
    int queued = 0;
    return ::ioctl(client.fd(), FIONREAD, &queued) == 0 && queued > 0;
  }));
  conn->Shutdown();
  ASSERT_EQ(rf.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(wf.wait_for(5s), std::future_status::ready);
  Error re = rf.get(), we = wf.get();
  EXPECT_TRUE(re.Is(ErrClosed())) << re.message();
  EXPECT_TRUE(we.Is(ErrClosed())) << we.message();
  std::uint8_t b[4];
  auto t = conn->TryRead(b);
  EXPECT_TRUE(!t && t.error().Is(ErrClosed()));
  asio::post(ctx(), [conn] { conn->Close(); });
}

TEST_F(TlsConnTest, HandshakeEndsAtDeadlineOrShutdown) {
  {
    TestClient silent(port_);  // connects, never says hello
    auto f = AcceptAsync(200ms);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto [conn, err] = f.get();
    EXPECT_TRUE(err.Is(ErrTimeout())) << err.message();
  }
  {
    // Ends only by the deadline (60 s away), the client (silent) or the
    // shutdown: what ends it within 5 s can only be the shutdown.
    TestClient silent(port_);
    auto f = AcceptAsync(60s);
    shutdown_.Cancel();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto [conn, err] = f.get();
    EXPECT_TRUE(err.Is(ErrClosed())) << err.message();
  }
}

// ---------------------------------------------------------------------------
// The relay over TLS.

TEST(TlsRelay, SessionRoutesBetweenTwoTlsClients) {
  CertFiles files;
  std::string ca_fp;
  TestCert cert = MakeChainCert(11, ca_fp);
  files.Write(cert);
  auto reloader = relay::NewCertReloader(files.cert_path, files.key_path);
  ASSERT_FALSE(reloader->Reload());
  TlsRelayHarness relay(reloader);
  double ok = TM().tls_ok.Value(), errors = TM().tls_error.Value();

  TlsClient a(relay.port()), b(relay.port());
  ASSERT_TRUE(a.Handshake()) << a.error();
  ASSERT_TRUE(b.Handshake()) << b.error();
  EXPECT_EQ(a.PeerChain(), (std::vector<std::string>{cert.fingerprint, ca_fp}));
  EXPECT_EQ(a.version(), "TLSv1.3");
  a.RegisterOk(KeyOf(1));
  b.RegisterOk(KeyOf(2));
  EXPECT_TRUE(Eventually([&] { return TM().tls_ok.Value() == ok + 2; }));

  for (std::size_t n : {1u, 1000u, 65535u - 32u}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    ASSERT_TRUE(a.SendTo(KeyOf(2), data));
    auto f = b.Read();
    ASSERT_TRUE(f) << n << ": " << f.error().message();
    ASSERT_EQ(f->type, protocol::kRecv);
    ASSERT_EQ(f->payload.size(), 32 + n);
    EXPECT_TRUE(std::equal(f->payload.begin(), f->payload.begin() + 32, KeyOf(1).begin()));
    EXPECT_TRUE(std::equal(f->payload.begin() + 32, f->payload.end(), data.begin()));
  }
  // Three frames in three records of one burst get three answers.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.WriteRaw(TlsClient::Frame(protocol::kPing, {})));
  for (int i = 0; i < 3; ++i) {
    auto f = b.Read();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->type, protocol::kPong);
  }
  // A client that leaves without close_notify is removed like any other.
  a.CloseAbrupt();
  b.CloseNotify();
  EXPECT_TRUE(Eventually([&] { return relay.server().RegisteredCount() == 0; }));
  EXPECT_EQ(TM().tls_error.Value(), errors);
}

// Many small frames for one TLS receiver in single writes, each more than
// its data queue holds (one TLS record, one read batch, carries about 380
// of them): a receiver that reads gets all of them, in order, and nothing
// is counted as dropped. One event loop, so that the receiver's writer
// runs on the sender's loop, where a turn of the loop is sure to run it
// (on another loop it is a matter of that loop's scheduling).
TEST(TlsRelay, OneWriteOfSmallFramesIsDeliveredWholeToAReadingReceiver) {
  CertFiles files;
  std::string ca_fp;
  files.Write(MakeChainCert(12, ca_fp));
  auto reloader = relay::NewCertReloader(files.cert_path, files.key_path);
  ASSERT_FALSE(reloader->Reload());
  TlsRelayHarness relay(reloader, relay::Server::NewServer(), /*loops=*/1);
  const auto slow = M().drop_slow_client.Value();

  constexpr std::uint32_t kBatch = 4 * relay::Client::kDataQueue;
  for (int pair = 0; pair < 2; ++pair) {
    SCOPED_TRACE(pair);
    TlsClient receiver(relay.port()), sender(relay.port());
    ASSERT_TRUE(receiver.Handshake()) << receiver.error();
    ASSERT_TRUE(sender.Handshake()) << sender.error();
    const PeerKey to = KeyOf(static_cast<std::uint8_t>(40 + 2 * pair));
    receiver.RegisterOk(to);
    sender.RegisterOk(KeyOf(static_cast<std::uint8_t>(41 + 2 * pair)));
    std::uint32_t next = 0;
    for (int round = 0; round < 8; ++round) {
      Bytes batch;
      for (std::uint32_t i = 0; i < kBatch; ++i) {
        const std::uint32_t n = round * kBatch + i;
        Bytes body(sizeof n);
        std::memcpy(body.data(), &n, sizeof n);
        Bytes f = TlsClient::Frame(protocol::kSend, to, body);
        batch.insert(batch.end(), f.begin(), f.end());
      }
      ASSERT_TRUE(sender.WriteRaw(batch));
      for (std::uint32_t i = 0; i < kBatch; ++i, ++next) {
        auto f = receiver.Read();
        ASSERT_TRUE(f) << "frame " << next << ": " << f.error().message();
        ASSERT_EQ(f->type, protocol::kRecv);
        std::uint32_t n;
        ASSERT_EQ(f->payload.size(), 32u + sizeof n);
        std::memcpy(&n, f->payload.data() + 32, sizeof n);
        ASSERT_EQ(n, next);
      }
    }
  }
  EXPECT_EQ(M().drop_slow_client.Value(), slow) << "a receiver that reads loses nothing";
}

std::uint64_t Failures(const char* reason) {
  return TM().tls_handshake_failures.WithLabelValues({reason}).Value();
}

TEST(TlsRelay, FailedHandshakesAreCountedByReasonSilentlyAndSendNoFrame) {
  CertFiles files;
  files.Write(MakeCert(1));
  auto reloader = relay::NewCertReloader(files.cert_path, files.key_path);
  ASSERT_FALSE(reloader->Reload());
  TlsRelayHarness relay(reloader);
  LogCapture logs;
  double ok = TM().tls_ok.Value(), errors = TM().tls_error.Value();
  std::map<std::string, std::uint64_t> before;
  for (const char* r : {"timeout", "plain_tcp", "version_or_cipher", "other"}) before[r] = Failures(r);
  auto moved = [&](std::map<std::string, std::uint64_t> want) {
    return Eventually([&] {
      for (const auto& [r, n] : before) {
        if (Failures(r.c_str()) - n != (want.count(r) ? want[r] : 0)) return false;
      }
      return true;
    });
  };

  {
    // A client that offers TLS 1.0 and 1.1 only is refused by the relay's
    // minimum version (the protocol-version alert), not by the client.
    TlsClient old(relay.port(), {.min_version = TLS1_VERSION, .max_version = TLS1_1_VERSION, .security_level = 0, .server_name = {}});
    EXPECT_FALSE(old.Handshake());
    EXPECT_NE(old.error().find("tlsv1 alert protocol version"), std::string::npos) << old.error();
    EXPECT_TRUE(Eventually([&] { return TM().tls_error.Value() == errors + 1; }));
    EXPECT_TRUE(moved({{"version_or_cipher", 1}}));
  }
  {
    // TLS 1.2 with only RSA key exchange suites, which the relay's ECDSA
    // certificate cannot serve: no cipher in common.
    TlsClient rsa(relay.port(), {.min_version = 0, .max_version = TLS1_2_VERSION, .security_level = -1, .server_name = {}});
    rsa.OfferCiphers("AES128-GCM-SHA256");
    EXPECT_FALSE(rsa.Handshake());
    EXPECT_TRUE(moved({{"version_or_cipher", 2}}));
  }
  {
    // SSLv2-format hellos, as old clients and scanners send them: one
    // asking for SSL 2, one for SSL 3 (and a TLS 1.2 record-format SSL 3
    // hello): all too old.
    auto v2_hello = [](std::uint16_t version) {
      std::vector<std::uint8_t> body = {0x01, std::uint8_t(version >> 8), std::uint8_t(version), 0x00, 0x06, 0x00,
                                        0x00, 0x00, 0x10, 0x01, 0x00, 0x80, 0x00, 0x00, 0x2f};
      body.resize(body.size() + 16, 0x5a);  // the challenge
      body.insert(body.begin(), {std::uint8_t(0x80 | (body.size() >> 8)), std::uint8_t(body.size())});
      return body;
    };
    for (std::uint16_t version : {0x0002, 0x0300}) {
      TestClient v2(relay.port());
      ASSERT_TRUE(v2.WriteRaw(v2_hello(version)));
    }
    TestClient ssl3(relay.port());
    std::vector<std::uint8_t> hello = {0x01, 0x00, 0x00, 0x29, 0x03, 0x00};
    hello.resize(hello.size() + 32, 0x11);  // random
    hello.insert(hello.end(), {0x00, 0x00, 0x02, 0x00, 0x2f, 0x01, 0x00});
    hello.insert(hello.begin(), {0x16, 0x03, 0x00, 0x00, std::uint8_t(hello.size())});
    ASSERT_TRUE(ssl3.WriteRaw(hello));
    EXPECT_TRUE(moved({{"version_or_cipher", 5}}));
  }
  {
    // Plain TCP speaking the relay protocol to the TLS port.
    TestClient plain(relay.port());
    ASSERT_TRUE(plain.Register(KeyOf(3)));
    auto f = plain.Read(5s);
    ASSERT_FALSE(f) << "got a frame of type " << int(f->type);
    EXPECT_FALSE(IsTimeout(f.error())) << "the relay should close the connection";
    EXPECT_TRUE(moved({{"version_or_cipher", 5}, {"plain_tcp", 1}}));
  }
  {
    // Plain HTTP to the TLS port.
    TestClient http(relay.port());
    const std::string get = "GET / HTTP/1.1\r\nHost: relay.test\r\n\r\n";
    ASSERT_TRUE(http.WriteRaw(std::vector<std::uint8_t>(get.begin(), get.end())));
    EXPECT_TRUE(moved({{"version_or_cipher", 5}, {"plain_tcp", 2}}));
  }
  {
    // A connection that ends inside the ClientHello.
    TestClient cut(relay.port());
    ASSERT_TRUE(cut.WriteRaw({0x16, 0x03, 0x01, 0x00, 0x40, 0x01}));
    cut.Close();
    EXPECT_TRUE(moved({{"version_or_cipher", 5}, {"plain_tcp", 2}, {"other", 1}}));
  }
  EXPECT_EQ(TM().tls_error.Value(), errors + 8);
  EXPECT_EQ(TM().tls_ok.Value(), ok);
  EXPECT_EQ(relay.server().RegisteredCount(), 0u);
  EXPECT_TRUE(logs.Lines().empty());
}

// The handshake bound (10 s in the relay) is set to 1 s here.
TEST(TlsRelay, ClientThatNeverFinishesItsHandshakeIsCutAtTheBound) {
  CertFiles files;
  files.Write(MakeCert(1));
  auto reloader = relay::NewCertReloader(files.cert_path, files.key_path);
  ASSERT_FALSE(reloader->Reload());
  auto server = relay::Server::NewServer();
  server->TlsHandshakeDeadline = 1s;
  TlsRelayHarness relay(reloader, std::move(server));
  double errors = TM().tls_error.Value();
  const std::uint64_t timeouts = Failures("timeout");
  auto start = std::chrono::steady_clock::now();
  TestClient silent(relay.port());
  // Half a ClientHello record header, then nothing.
  ASSERT_TRUE(silent.WriteRaw({0x16, 0x03, 0x01}));
  EXPECT_TRUE(silent.ClosedWithin(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s - 100ms) << "cut before the handshake bound";
  EXPECT_TRUE(Eventually([&] { return TM().tls_error.Value() == errors + 1; }));
  EXPECT_EQ(Failures("timeout"), timeouts + 1);
}

TEST(TlsRelay, SameCertificateForAnyServerName) {
  CertFiles files;
  TestCert cert = MakeCert(5);
  files.Write(cert);
  auto reloader = relay::NewCertReloader(files.cert_path, files.key_path);
  ASSERT_FALSE(reloader->Reload());
  EXPECT_EQ(reloader->GetCertificate({"relay.test"}), reloader->GetCertificate());
  TlsRelayHarness relay(reloader);
  for (std::string name : {"", "relay.test", "other.example", "x"}) {
    TlsClient c(relay.port(), {.min_version = 0, .max_version = 0, .security_level = -1, .server_name = name});
    ASSERT_TRUE(c.Handshake()) << name << ": " << c.error();
    EXPECT_EQ(c.PeerFingerprint(), cert.fingerprint) << name;
  }
}

TEST(TlsRelay, OpensslClientHandshakesWithTls12And13) {
  CertFiles files;
  TestCert cert = MakeCert(9);
  files.Write(cert);
  auto reloader = relay::NewCertReloader(files.cert_path, files.key_path);
  ASSERT_FALSE(reloader->Reload());
  TlsRelayHarness relay(reloader);
  double ok = TM().tls_ok.Value();
  // The leaf's base64 body, as s_client prints it with -showcerts.
  std::string leaf_line = cert.cert_pem.substr(cert.cert_pem.find('\n') + 1, 40);
  for (std::string version : {"-tls1_2", "-tls1_3"}) {
    std::string cmd = "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(relay.port()) + " " +
                      version + " -servername relay.test -showcerts </dev/null 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    std::string want = version == "-tls1_2" ? "New, TLSv1.2" : "New, TLSv1.3";
    EXPECT_NE(out.find(want), std::string::npos) << version << " (status " << status << "):\n" << out;
    EXPECT_NE(out.find(leaf_line), std::string::npos) << version;
  }
  EXPECT_TRUE(Eventually([&] { return TM().tls_ok.Value() == ok + 2; }));
}

// The relay offers no resumption: no session id, no ticket, in either
// version. A ticket would cost each connection a session copy after its
// handshake, and a cached session outlives its connection.
TEST(TlsRelay, SessionsAreNotResumable) {
  CertFiles files;
  files.Write(MakeCert(12));
  auto reloader = relay::NewCertReloader(files.cert_path, files.key_path);
  ASSERT_FALSE(reloader->Reload());
  TlsRelayHarness relay(reloader);
  int key = 1;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsClient c(relay.port(), {.min_version = version, .max_version = version, .security_level = -1, .server_name = {}});
    ASSERT_TRUE(c.Handshake()) << version << ": " << c.error();
    // Tickets of TLS 1.3 follow the handshake: reading REGISTER_ACK takes
    // any that were sent before it.
    c.RegisterOk(KeyOf(key++));
    EXPECT_FALSE(c.Resumable()) << c.version();
  }
}

// ---------------------------------------------------------------------------
// Reloads on SIGHUP.

TEST(TlsRelay, SighupReloadServesNewCertificateAndKeepsSessions) {
  CertFiles files;
  TestCert first = MakeCert(21), second = MakeCert(22), third = MakeCert(23);
  files.Write(first);
  auto reloader = relay::NewCertReloader(files.cert_path, files.key_path);
  double reload_ok = TM().cert_reload_ok.Value(), reload_err = TM().cert_reload_error.Value();
  ASSERT_FALSE(reloader->Reload());  // the start-up load is not counted
  TlsRelayHarness relay(reloader);
  LogCapture logs;
  TaskLoop loop;
  ASSERT_FALSE(app::StartReloadLoop(loop.context().get_executor(), {app::CertReload(reloader)}));
  EXPECT_EQ(TM().cert_reload_ok.Value(), reload_ok);
  EXPECT_EQ(TM().cert_reload_error.Value(), reload_err);

  TlsClient a(relay.port()), b(relay.port());
  ASSERT_TRUE(a.Handshake() && b.Handshake());
  EXPECT_EQ(a.PeerFingerprint(), first.fingerprint);
  a.RegisterOk(KeyOf(1));
  b.RegisterOk(KeyOf(2));
  auto still_routes = [&](std::uint8_t tag) {
    ASSERT_TRUE(a.SendTo(KeyOf(2), {tag}));
    auto f = b.Read();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->payload.back(), tag);
  };
  auto served = [&] {
    TlsClient c(relay.port());
    EXPECT_TRUE(c.Handshake()) << c.error();
    return c.PeerFingerprint();
  };

  // Renewed certificate and key written over both files.
  files.Write(second);
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return TM().cert_reload_ok.Value() == reload_ok + 1; }));
  EXPECT_TRUE(logs.WaitFor("vorn: cert reloaded successfully"));  // the line follows the count
  EXPECT_EQ(logs.Matching("vorn: cert reloaded successfully").size(), 1u);
  EXPECT_EQ(served(), second.fingerprint);
  still_routes(1);

  struct Failure {
    const char* name;
    std::function<void()> damage;
    std::string line;
  };
  const Failure failures[] = {
      {"certificate of another key", [&] { WriteFile(files.cert_path, third.cert_pem); },
       "vorn: cert reload failed: tls: private key does not match public key"},
      {"files deleted",
       [&] {
         std::filesystem::remove(files.cert_path);
         std::filesystem::remove(files.key_path);
       },
       "vorn: cert reload failed: open " + files.cert_path + ": No such file or directory"},
  };
  int n = 0;
  for (const auto& f : failures) {
    ++n;
    f.damage();
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(Eventually([&] { return TM().cert_reload_error.Value() == reload_err + n; })) << f.name;
    EXPECT_TRUE(logs.WaitFor(f.line)) << f.name;
    EXPECT_EQ(served(), second.fingerprint) << f.name;
    still_routes(static_cast<std::uint8_t>(10 + n));
  }
  EXPECT_EQ(TM().cert_reload_ok.Value(), reload_ok + 1);
}

TEST(CertReloadTask, SignalsDuringAReloadMakeOneMoreReload) {
  CertFiles files;
  files.Write(MakeCert(1));
  auto reloader = relay::NewCertReloader(files.cert_path, files.key_path);
  ASSERT_FALSE(reloader->Reload());
  LogCapture logs;
  TaskLoop loop;
  ASSERT_FALSE(app::StartReloadLoop(loop.context().get_executor(), {app::CertReload(reloader)}));
  double base = TM().cert_reload_ok.Value();
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return TM().cert_reload_ok.Value() == base + 1; }));

  // Hold the task's loop busy (as a long reload would) while five SIGHUPs
  // arrive: one waits, the other four are dropped.
  std::promise<void> busy, release;
  auto released = release.get_future();
  asio::post(loop.context(), [&] {
    busy.set_value();
    released.wait_for(10s);
  });
  ASSERT_EQ(busy.get_future().wait_for(5s), std::future_status::ready);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(::raise(SIGHUP), 0);
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return TM().cert_reload_ok.Value() >= base + 3; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(TM().cert_reload_ok.Value(), base + 3);

  // The task keeps serving later signals.
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE(Eventually([&] { return TM().cert_reload_ok.Value() == base + 4; }));
  // The line follows the count: wait for it, then check that no more came.
  EXPECT_TRUE(Eventually([&] { return logs.Matching("vorn: cert reloaded successfully").size() >= 4; }));
  EXPECT_EQ(logs.Matching("vorn: cert reloaded successfully").size(), 4u);
}

// What is due: a reload after any change of what the paths resolve to or
// of the bytes, and again after a pair that failed to load.
TEST(CertReloader, FilesChangedFollowsLinksAndBytes) {
  TestCert a = MakeCert(41), b = MakeCert(42);
  SecretVolume vol;
  vol.Swap(a.cert_pem, a.key_pem);
  auto r = relay::NewCertReloader(vol.cert_path, vol.key_path);
  EXPECT_TRUE(r->FilesChanged());  // nothing loaded yet
  ASSERT_FALSE(r->Reload());
  EXPECT_FALSE(r->FilesChanged());
  vol.Swap(a.cert_pem, a.key_pem);  // the same bytes, through new files
  EXPECT_TRUE(r->FilesChanged());
  ASSERT_FALSE(r->Reload());
  EXPECT_FALSE(r->FilesChanged());
  vol.Swap(b.cert_pem, a.key_pem);  // half written: new certificate, old key
  EXPECT_TRUE(r->FilesChanged());
  EXPECT_TRUE(r->Reload());
  EXPECT_TRUE(r->FilesChanged());  // still due: the next check tries again
  EXPECT_EQ(r->GetCertificate()->leaf() != nullptr, true);

  // A plain file rewritten in place, same name and size.
  CertFiles plain;
  plain.Write(a);
  auto p = relay::NewCertReloader(plain.cert_path, plain.key_path);
  ASSERT_FALSE(p->Reload());
  EXPECT_FALSE(p->FilesChanged());
  std::string flipped = a.key_pem;
  flipped[flipped.size() / 2] ^= 1;
  WriteFile(plain.key_path, flipped);
  EXPECT_TRUE(p->FilesChanged());
  std::filesystem::remove(plain.key_path);
  EXPECT_TRUE(p->FilesChanged());
}

// Renewal by a symlink swap, with no SIGHUP: the interval check takes the
// path SIGHUP takes. A swap that leaves the pair mismatched is a failed
// reload, tried again by each check, while the old certificate serves.
TEST(CertReloadTask, IntervalCheckReloadsASymlinkSwap) {
  TestCert first = MakeCert(51), second = MakeCert(52), third = MakeCert(53);
  SecretVolume vol;
  vol.Swap(first.cert_pem, first.key_pem);
  auto reloader = relay::NewCertReloader(vol.cert_path, vol.key_path);
  ASSERT_FALSE(reloader->Reload());
  TlsRelayHarness relay(reloader);
  LogCapture logs;
  TaskLoop loop;
  constexpr auto kInterval = 200ms;
  double ok = TM().cert_reload_ok.Value(), err = TM().cert_reload_error.Value();
  ASSERT_FALSE(app::StartReloadLoop(loop.context().get_executor(), {app::CertReload(reloader)}, kInterval));
  auto served = [&] {
    TlsClient c(relay.port());
    EXPECT_TRUE(c.Handshake()) << c.error();
    return c.PeerFingerprint();
  };
  vol.Swap(second.cert_pem, second.key_pem);
  auto swapped = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return served() == second.fingerprint; }, 5s));
  EXPECT_LE(std::chrono::steady_clock::now() - swapped, 2 * kInterval + Scaled(300ms));  // check, reload, handshake
  // The counter follows the swap of the served certificate.
  ASSERT_TRUE(Eventually([&] { return TM().cert_reload_ok.Value() >= ok + 1; }, 5s));
  EXPECT_EQ(TM().cert_reload_ok.Value(), ok + 1);
  EXPECT_TRUE(logs.WaitFor("vorn: cert reloaded successfully"));

  // Half written: the new certificate beside the old key.
  vol.Swap(third.cert_pem, second.key_pem);
  ASSERT_TRUE(Eventually([&] { return TM().cert_reload_error.Value() >= err + 2; }, 5s));  // retried
  EXPECT_TRUE(logs.WaitFor("vorn: cert reload failed: tls: private key does not match public key"));
  EXPECT_EQ(served(), second.fingerprint);
  EXPECT_EQ(TM().cert_reload_ok.Value(), ok + 1);

  // The key arrives: the next check loads the pair.
  vol.Swap(third.cert_pem, third.key_pem);
  ASSERT_TRUE(Eventually([&] { return served() == third.fingerprint; }, 5s));
  ASSERT_TRUE(Eventually([&] { return TM().cert_reload_ok.Value() >= ok + 2; }, 5s));
  EXPECT_EQ(TM().cert_reload_ok.Value(), ok + 2);

  // SIGHUP works beside the check.
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE(Eventually([&] { return TM().cert_reload_ok.Value() == ok + 3; }));
}

}  // namespace
}  // namespace vorn::testing
