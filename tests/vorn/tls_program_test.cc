// The vorn program serving TLS as a child process: the start-up lines, TLS
// sessions, and certificate reloads on SIGHUP sent to the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "relay/tls_harness.h"
#include "support/process.h"

namespace vorn::testing {
namespace {

std::string Vorn() { return BuiltProgram("src/vorn/vorn"); }

int ListeningPort(const std::string& err) {
  std::smatch m;
  std::regex re(R"(vorn v1\.36\.0 listening on 127\.0\.0\.1:(\d+))");
  if (!std::regex_search(err, m, re)) return 0;
  return std::stoi(m[1]);
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(TlsProgram, ServesTlsAndReloadsOnSighup) {
  CertFiles files;
  TestCert first = MakeCert(31), second = MakeCert(32);
  files.Write(first);
  Process p(Vorn(), {"--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", "", "--tls-cert",
                     files.cert_path, "--tls-key", files.key_path});
  ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
  EXPECT_NE(p.Stderr().find("vorn TLS enabled (cert=" + files.cert_path + "); send SIGHUP to reload\n"),
            std::string::npos)
      << p.Stderr();
  int port = ListeningPort(p.Stderr());
  ASSERT_NE(port, 0);

  TlsClient a(port), b(port);
  ASSERT_TRUE(a.Handshake()) << a.error();
  ASSERT_TRUE(b.Handshake()) << b.error();
  EXPECT_EQ(a.PeerFingerprint(), first.fingerprint);
  a.RegisterOk(KeyOf(1));
  b.RegisterOk(KeyOf(2));

  files.Write(second);
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForStderr("vorn: cert reloaded successfully")) << p.Stderr();
  TlsClient c(port);
  ASSERT_TRUE(c.Handshake()) << c.error();
  EXPECT_EQ(c.PeerFingerprint(), second.fingerprint);
  ASSERT_TRUE(a.SendTo(KeyOf(2), {42}));
  auto f = b.Read();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->payload.back(), 42);

  // A failed reload keeps the process and its certificate.
  std::filesystem::remove(files.cert_path);
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForStderr("vorn: cert reload failed: open " + files.cert_path + ": No such file or directory"))
      << p.Stderr();
  TlsClient d(port);
  ASSERT_TRUE(d.Handshake()) << d.error();
  EXPECT_EQ(d.PeerFingerprint(), second.fingerprint);

  // A burst of SIGHUPs never kills the process; it stops normally.
  for (int i = 0; i < 5; ++i) p.Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return Count(p.Stderr(), "vorn: cert reload failed") >= 2; }, 10s)) << p.Stderr();
  p.Signal(SIGTERM);
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("vorn: stopped"), std::string::npos);
}

}  // namespace
}  // namespace vorn::testing
