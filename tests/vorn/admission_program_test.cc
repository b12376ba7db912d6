// The admission settings of the vorn program as a child process: their
// flags, start-up lines and errors, and the allow list reloaded on SIGHUP
// (also without TLS).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "protocol/frame.h"
#include "support/http.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/timing.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

// Tests put their key lists on disk through KeysFile, start the relay with Process on ports the
// kernel picks, and use its stderr lines both as evidence and as the signal that a step is
// finished. The relay's port is read back from that log, and the metrics port is found as the
// process's other listening port. Peer then registers keys over a raw socket to see which are
// admitted, while HttpGet reads the counters. In the reload test each step builds on the file,
// registrations and disconnections left by the one before, so its order matters.
std::string Vorn() { return BuiltProgram("src/vorn/vorn"); }

// Port 0 lets the kernel choose a free port, so parallel runs do not collide. The flags in `more`
// come after the fixed ones.
std::vector<std::string> Quiet(std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", ""};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Takes the first match and answers 0 when there is none. The metrics line says "serving on", so
// it cannot be mistaken for the relay's.
int ListeningPort(const std::string& err) {
  std::smatch m;
  std::regex re(R"(listening on 127\.0\.0\.1:(\d+))");
  if (!std::regex_search(err, m, re)) return 0;
  return std::stoi(m[1]);
}

// The hex form of a key of 32 equal bytes.
std::string HexKey(std::uint8_t fill) {
  std::string s;
  // Two digits per byte give 64 characters: HexKey(1) is "01" repeated 32 times.
  for (int i = 0; i < 32; ++i) s += fmt::format("{:02x}", fill);
  return s;
}

// Owns a temporary key list and removes it on destruction. Declare it before the Process that uses
// it: destruction runs in reverse order, so the file outlives the process, which reads it again on
// each reload.
class KeysFile {
 public:
  explicit KeysFile(const std::string& text) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vorn-keys-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
    Write(text);
  }
  ~KeysFile() { ::unlink(path.c_str()); }
  void Write(const std::string& text) {
    // Written beside and renamed over, as an operator's tooling should.
    std::string tmp = path + ".new";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it.
    // The text is therefore complete before the rename, and a reader sees either the old list or
    // the new one, never half of one.
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    ::rename(tmp.c_str(), path.c_str());
  }
  std::string path;
};

// A raw connection that registers `fill`'s key and reads one frame.
struct Peer {
  explicit Peer(int port) : fd(ConnectLoopback(port)) {}
  ~Peer() { ::close(fd); }
  // The type of the first frame after REGISTER, and its payload text.
  std::pair<int, std::string> Register(std::uint8_t fill) {
    std::vector<std::uint8_t> reg = {0xDE, 0x12, 0xFE, 0x34, protocol::kRegister, 0, 32};
    // Only the 32 bytes after the 7-byte header take `fill`; the header's last two bytes already
    // announce that length.
    reg.resize(7 + 32, fill);
    if (::send(fd, reg.data(), reg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reg.size())) return {-1, ""};
    return ReadFrame();
  }
  // Type -1 stands for no complete frame, whether the header or the payload fell short.
  std::pair<int, std::string> ReadFrame() {
    std::uint8_t h[7];
    if (!ReadN(h, 7)) return {-1, ""};
    // The length is big-endian: bytes 1 and 2 mean 258. With length 0, ReadN returns true without
    // waiting.
    std::string p((h[5] << 8) | h[6], '\0');
    if (!ReadN(reinterpret_cast<std::uint8_t*>(p.data()), p.size())) return {-1, ""};
    return {h[4], p};
  }
  // True when the relay ends the connection within 5 s.
  bool Closed() {
    std::uint8_t b;
    return !ReadN(&b, 1);
  }
  bool ReadN(std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      pollfd pfd{fd, POLLIN, 0};
      // The 5 s limit applies to each wait for more bytes, not to the whole read.
      if (::poll(&pfd, 1, 5000) <= 0) return false;
      // A stream may deliver fewer bytes than asked for, so each pass continues at `got`.
      ssize_t r = ::recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd;
};

TEST(ProgramAdmission, StartupLinesAndTheEnvironment) {
  // The comment line and the label after the second key must not count: two keys are expected
  // below.
  KeysFile keys("# two keys\n" + HexKey(1) + "\n" + HexKey(2) + " second\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    bool warns;
  };
  const std::string pop = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  std::vector<Case> cases = {
      {{"--allow-keys", keys.path}, {}, true},
      {{}, {{"VORN_ALLOW_KEYS", keys.path}}, true},
      {{"--allow-keys=" + keys.path, "--pop-key", pop, "--pop-enforce"}, {}, false},
  };
  for (auto& c : cases) {
    Process p(Vorn(), Quiet(c.args), WithEnv(c.env));
    // The snapshot of stderr is taken only after this line, so the key count and the warning must
    // be logged before the relay listens.
    ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
    std::string err = p.Stderr();
    EXPECT_NE(err.find("vorn allow-keys: 2 keys loaded from " + keys.path + "; send SIGHUP to reload\n"),
              std::string::npos)
        << err;
    // Comparing presence with `warns` checks both directions: the line must also be absent when
    // --pop-enforce is given.
    EXPECT_EQ(err.find("vorn: warning: --allow-keys without --pop-enforce: any client can register under a listed "
                       "key without proving it holds the private key\n") != std::string::npos,
              c.warns)
        << err;
  }
  // The limits are logged when set.
  Process p(Vorn(), Quiet({"--max-clients", "10", "--max-conns-per-ip=3", "--client-rate", "1000000"}));
  ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
  // No --client-burst is passed, so the expected burst of 1000000 is the rate itself.
  EXPECT_NE(p.Stderr().find(
                "vorn admission limits: max-clients=10 max-conns-per-ip=3 client-rate=1000000 client-burst=1000000\n"),
            std::string::npos)
      << p.Stderr();
}

TEST(ProgramAdmission, BadSettingsStopStartUp) {
  KeysFile bad(HexKey(1) + "\n\nnot-a-key\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string want;  // the first line for status 2, main's last line for 1
  };
  std::vector<Case> cases = {
      {Quiet({"--allow-keys", "/nonexistent/keys"}), 1,
       "vorn: allow-keys /nonexistent/keys: No such file or directory\n"},
      {Quiet({"--allow-keys", bad.path}), 1,
       "vorn: allow-keys " + bad.path + ":3: not a key: 9 characters, want 44 of Base64 or 64 hex digits\n"},
      {Quiet({"--client-burst", "100000"}), 1, "vorn: --client-burst needs --client-rate\n"},
      {Quiet({"--max-clients", "-1"}), 2, "invalid value \"-1\" for flag -max-clients: parse error"},
      {Quiet({"--client-rate=1e6"}), 2, "invalid value \"1e6\" for flag -client-rate: parse error"},
      {Quiet({"--max-conns-per-ip", "99999999999999999999"}), 2,
       "invalid value \"99999999999999999999\" for flag -max-conns-per-ip: value out of range"},
  };
  for (auto& c : cases) {
    Process p(Vorn(), c.args);
    auto status = p.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status) << c.want;
    std::string err = p.Stderr();
    if (c.status == 2) {
      EXPECT_EQ(err.substr(0, err.find('\n')), c.want);
    } else {
      // Without this guard a shorter output would make the subtraction below wrap around and
      // substr throw.
      ASSERT_GE(err.size(), c.want.size()) << err;
      EXPECT_EQ(err.substr(err.size() - c.want.size()), c.want) << err;
    }
    EXPECT_EQ(err.find("listening on"), std::string::npos);
  }
}

TEST(ProgramAdmission, SighupReloadsTheListWithoutTls) {
  KeysFile keys(HexKey(1) + "\n" + HexKey(2) + "\n");
  Process p(Vorn(), {"--addr", "127.0.0.1:0", "--metrics-addr", "127.0.0.1:0", "--stun-listen", "", "--allow-keys",
                     keys.path});
  // Both sockets must be listening before the ports are looked up.
  ASSERT_TRUE(p.WaitForStderr("metrics: serving on ")) << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
  int port = ListeningPort(p.Stderr());
  int mport = OtherListeningPort(p.pid(), port);
  ASSERT_GT(mport, 0) << p.Stderr();
  Peer one(port), two(port), three(port);
  EXPECT_EQ(one.Register(1).first, protocol::kRegisterAck);
  EXPECT_EQ(two.Register(2).first, protocol::kRegisterAck);
  // Key 3 is not in the list yet; this is the one refusal the metrics count at the end.
  EXPECT_EQ(three.Register(3), std::make_pair(int{protocol::kError}, std::string("client not allowed")));
  EXPECT_TRUE(three.Closed());

  // A bad file: the process goes on with the old list.
  keys.Write(HexKey(1) + "\nnonsense\n");
  p.Signal(SIGHUP);
  // Waiting for the failure line ensures that the next registration happens after the reload
  // attempt. Key 2 is missing from the bad file, so its acknowledgement shows that the old list
  // still applies.
  ASSERT_TRUE(p.WaitForStderr("vorn: allow-keys reload failed: allow-keys " + keys.path +
                              ":2: not a key: 8 characters, want 44 of Base64 or 64 hex digits\n"))
      << p.Stderr();
  Peer two_again(port);
  EXPECT_EQ(two_again.Register(2).first, protocol::kRegisterAck);  // replaces `two`

  // A good file without key 2: its client is disconnected.
  keys.Write(HexKey(1) + "\n" + HexKey(3) + "\n");
  p.Signal(SIGHUP);
  // Only `two_again` is dropped: key 1 is still listed, `two` was replaced and `three` was refused
  // earlier.
  ASSERT_TRUE(p.WaitForStderr("vorn allow-keys reloaded from " + keys.path + ": 2 keys, 1 clients disconnected\n"))
      << p.Stderr();
  EXPECT_TRUE(two_again.Closed());
  Peer three_again(port);
  EXPECT_EQ(three_again.Register(3).first, protocol::kRegisterAck);
  // Each value with its own wait: the log line and a scrape are not
  // ordered with every count.
  std::string body;
  // One good and one failed reload are expected, so the load at start-up is not counted as a
  // reload.
  for (const char* want : {"qel_vorn_allow_keys_reload_total{result=\"ok\"} 1\n",
                           "qel_vorn_allow_keys_reload_total{result=\"error\"} 1\n",
                           "qel_vorn_allow_keys_disconnected_total 1\n", "qel_vorn_allow_keys 2\n",
                           "qel_vorn_admission_refused_total{reason=\"not_allowed\"} 1\n"})
    EXPECT_TRUE(p.WaitFor([&] { return (body = HttpGet(mport, "/metrics")).find(want) != std::string::npos; },
                          Scaled(10s)))
        << want << body;
  // A zero wait only polls; an empty result means the process has not exited.
  EXPECT_FALSE(p.Wait(0ms).has_value());  // still running
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Series must be exported at 0 before their first event, not appear only once something is
// counted.
TEST(ProgramAdmission, FamiliesArePresentWithEverySettingOff) {
  Process p(Vorn(), {"--addr", "127.0.0.1:0", "--metrics-addr", "127.0.0.1:0", "--stun-listen", ""});
  ASSERT_TRUE(p.WaitForStderr("metrics: serving on")) << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
  int mport = OtherListeningPort(p.pid(), ListeningPort(p.Stderr()));
  ASSERT_GT(mport, 0) << p.Stderr();
  std::string body = HttpGet(mport, "/metrics");
  for (const char* want : {
           "qel_vorn_admission_refused_total{reason=\"not_allowed\"} 0\n",
           "qel_vorn_admission_refused_total{reason=\"capacity\"} 0\n",
           "qel_vorn_admission_refused_total{reason=\"per_ip\"} 0\n",
           "qel_vorn_allow_keys_reload_total{result=\"ok\"} 0\n",
           "qel_vorn_allow_keys_reload_total{result=\"error\"} 0\n",
           "qel_vorn_allow_keys 0\n",
           "qel_vorn_allow_keys_disconnected_total 0\n",
           "qel_vorn_client_rate_paused_total 0\n",
           "# TYPE qel_vorn_client_rate_paused_seconds_total counter\nqel_vorn_client_rate_paused_seconds_total 0\n",
       })
    EXPECT_NE(body.find(want), std::string::npos) << want;
  // And SIGHUP keeps its default effect.
  p.Signal(SIGHUP);
  // Without an allow list the signal ends the process, expected here as 128 + 1 = 129, whereas the
  // reload test survives it.
  EXPECT_EQ(p.Wait(), 128 + SIGHUP);
}

}  // namespace
}  // namespace vorn::testing
