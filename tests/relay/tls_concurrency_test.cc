// Handshakes on both event loops race certificate reloads: every handshake
// gets a whole certificate, the old one or the new one, and sessions carry
// frames throughout.
#include <gtest/gtest.h>

#include <atomic>

#include "support/tls_harness.h"

namespace vorn::testing {
namespace {

TEST(TlsConcurrency, HandshakesRaceReloads) {
  CertFiles files;
  const TestCert certs[] = {MakeCert(1), MakeCert(2)};
  // Each pair is written complete beside the live files and moved in place
  // in one rename per file, so a reload sees either pair or a mismatch.
  auto install = [&](const TestCert& c) {
    WriteFile(files.cert_path + ".new", c.cert_pem);
    WriteFile(files.key_path + ".new", c.key_pem);
    std::filesystem::rename(files.cert_path + ".new", files.cert_path);
    std::filesystem::rename(files.key_path + ".new", files.key_path);
  };
  install(certs[0]);
  auto reloader = relay::NewCertReloader(files.cert_path, files.key_path);
  ASSERT_FALSE(reloader->Reload());
  TlsRelayHarness relay(reloader);

  std::atomic<bool> stop{false};
  std::atomic<int> reloads{0};
  std::thread reloader_thread([&] {
    for (int i = 0; !stop.load(); ++i) {
      install(certs[i % 2]);
      if (!reloader->Reload()) ++reloads;
    }
  });

  constexpr int kThreads = 4;
  constexpr int kHandshakes = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      PeerKey me = KeyOf(static_cast<std::uint8_t>(t + 1));
      for (int i = 0; i < kHandshakes; ++i) {
        TlsClient c(relay.port());
        if (!c.Handshake()) {
          ++failures;
          continue;
        }
        std::string fp = c.PeerFingerprint();
        if (fp != certs[0].fingerprint && fp != certs[1].fingerprint) ++failures;
        // A short session: register and hear our own packet back.
        if (!c.Register(me)) ++failures;
        auto ack = c.Read();
        if (!ack || ack->type != protocol::kRegisterAck) {
          ++failures;
          continue;
        }
        if (!c.SendTo(me, {static_cast<std::uint8_t>(i)})) ++failures;
        auto f = c.Read();
        if (!f || f->type != protocol::kRecv || f->payload.back() != static_cast<std::uint8_t>(i)) ++failures;
        c.CloseNotify();
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  reloader_thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reloads.load(), 0);
}

}  // namespace
}  // namespace vorn::testing
