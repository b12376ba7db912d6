// The vorn program serving TLS as a child process: the start-up lines, TLS
// sessions, certificate reloads on SIGHUP sent to the process (also before
// the reload task exists) and on a symlink swap of the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "support/process.h"
#include "support/tls_harness.h"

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

// Renewal as Kubernetes does it: the Secret volume's links are swapped and
// no signal is sent. With --tls-reload-interval the relay serves the new
// certificate within two intervals; a swap that leaves the pair mismatched
// is logged as a failed reload and the old certificate keeps serving.
TEST(TlsProgram, ReloadIntervalFollowsASecretVolume) {
  TestCert first = MakeCert(61), second = MakeCert(62), third = MakeCert(63);
  SecretVolume vol;
  vol.Swap(first.cert_pem, first.key_pem);
  Process p(Vorn(), {"--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", "", "--tls-cert", vol.cert_path,
                     "--tls-key", vol.key_path},
            WithEnv({{"VORN_TLS_RELOAD_INTERVAL", "1s"}}));
  ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
  EXPECT_NE(p.Stderr().find("vorn TLS cert and key checked for changes every 1s\n"), std::string::npos) << p.Stderr();
  int port = ListeningPort(p.Stderr());
  ASSERT_NE(port, 0);
  auto served = [&] {
    TlsClient c(port);
    EXPECT_TRUE(c.Handshake()) << c.error();
    return c.PeerFingerprint();
  };
  EXPECT_EQ(served(), first.fingerprint);

  vol.Swap(third.cert_pem, first.key_pem);  // half written
  ASSERT_TRUE(p.WaitForStderr("vorn: cert reload failed: tls: private key does not match public key", 5s))
      << p.Stderr();
  EXPECT_EQ(served(), first.fingerprint);

  vol.Swap(second.cert_pem, second.key_pem);
  auto swapped = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return served() == second.fingerprint; }, 5s));
  EXPECT_LE(std::chrono::steady_clock::now() - swapped, 2s + 500ms);  // two intervals, and the handshakes
  EXPECT_TRUE(p.WaitForStderr("vorn: cert reloaded successfully")) << p.Stderr();
  p.Signal(SIGTERM);
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << p.Stderr();
}

TEST(TlsProgram, ReloadIntervalSetting) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    int status;
    std::string line;
  } cases[] = {
      {{"--tls-reload-interval", "soon"}, std::nullopt, 2,
       "invalid value \"soon\" for flag -tls-reload-interval: parse error\n"},
      {{"--tls-reload-interval", "10ms"}, std::nullopt, 1,
       "vorn: --tls-reload-interval: 10ms is below 100ms (0 disables the check)\n"},
      {{}, "2 minutes", 1, "vorn: VORN_TLS_RELOAD_INTERVAL: invalid duration \"2 minutes\"\n"},
      // Named as it was given, also when the variable gave it.
      {{}, "10ms", 1, "vorn: VORN_TLS_RELOAD_INTERVAL: 10ms is below 100ms (0 disables the check)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", ""};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(Vorn(), args, WithEnv({{"VORN_TLS_RELOAD_INTERVAL", c.env}}));
    auto status = p.Wait();
    ASSERT_TRUE(status) << c.line;
    EXPECT_EQ(*status, c.status) << c.line;
    EXPECT_NE(p.Stderr().find(c.line), std::string::npos) << p.Stderr();
  }
}

// A SIGHUP that a service manager sends while the relay is still starting
// (here: while the first load waits for the certificate, which comes
// through a pipe) is kept for the reload task instead of ending the
// process.
TEST(TlsProgram, SighupDuringStartUpWaitsForTheReloadTask) {
  TestCert cert = MakeCert(71);
  CertFiles files;
  files.Write(cert);
  std::filesystem::remove(files.cert_path);
  ASSERT_EQ(::mkfifo(files.cert_path.c_str(), 0600), 0);
  Process p(Vorn(), {"--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", "", "--tls-cert",
                     files.cert_path, "--tls-key", files.key_path});
  // Opening the pipe for writing succeeds once the relay has it open for
  // its first load: it is past the point where SIGHUP is caught.
  auto feed = [&] {
    int fd = -1;
    EXPECT_TRUE(Eventually([&] {
      fd = ::open(files.cert_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    }, 10s));
    if (fd < 0) return;
    EXPECT_EQ(::write(fd, cert.cert_pem.data(), cert.cert_pem.size()), static_cast<ssize_t>(cert.cert_pem.size()));
    ::close(fd);
  };
  int fd = -1;
  ASSERT_TRUE(Eventually([&] {
    fd = ::open(files.cert_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  }, 10s));
  p.Signal(SIGHUP);
  ASSERT_EQ(::write(fd, cert.cert_pem.data(), cert.cert_pem.size()), static_cast<ssize_t>(cert.cert_pem.size()));
  ::close(fd);
  ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
  // The kept SIGHUP makes one reload, which reads the pipe again.
  feed();
  ASSERT_TRUE(p.WaitForStderr("vorn: cert reloaded successfully")) << p.Stderr();
  p.Signal(SIGTERM);
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << p.Stderr();
}

}  // namespace
}  // namespace vorn::testing
