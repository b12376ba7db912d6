// The vorn program as a child process: command line, environment, start-up
// lines, errors and exit statuses, signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "protocol/frame.h"
#include "support/http.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/timing.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

// Runs the built vorn binary and judges it from outside, by its output, its replies on sockets and
// its exit status. A test that needs a running relay starts a Process, waits for " listening on "
// in stderr and only then takes the ephemeral port from the log with ListeningPort. Tests of
// refused start-ups wait for the exit instead and compare the error text. BusyPort takes a port
// before the child starts, and CanBind shows after its exit that a port was given back. The
// expected texts hold the version and exact wording, so a change to either in the program must be
// made here too.
std::string Vorn() { return BuiltProgram("src/vorn/vorn"); }

// Every test starts the relay on an ephemeral port without its companions
// unless it asks for them.
std::vector<std::string> Quiet(std::vector<std::string> more = {}) {
  // Port 0 lets the kernel choose a free port, so tests do not collide. The caller's arguments
  // must come after these: vorn stops reading flags at the first plain word, and a plain word in
  // front would cut off the defaults.
  std::vector<std::string> a = {"--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", ""};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// A socket bound (and for TCP listening) on 127.0.0.1 with an ephemeral
// port, to make that port busy.
struct BusyPort {
  explicit BusyPort(int type) {
    fd = ::socket(AF_INET, type, 0);
    // Zero-filled, so sin_port is 0 and bind picks the port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A datagram socket occupies its port once bound; only a stream socket has a listening state.
    if (type == SOCK_STREAM) ::listen(fd, 1);
    // In and out: getsockname reads the buffer's size here and replaces the 0 in a.sin_port with
    // the port bind chose.
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  // The port is busy only while the object lives, so it must outlive the child whose bind is meant
  // to fail.
  ~BusyPort() { ::close(fd); }
  // The same text serves as the flag's value and inside the expected error message, so the two
  // cannot differ.
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  int fd;
  int port;
};

// Tries a real bind on loopback and gives the port up again at once. It is meant for after the
// child's exit, to show that no socket still holds the port.
bool CanBind(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  // Turns SO_REUSEADDR on. Without it, connections of the ended relay lingering in TIME_WAIT could
  // make a released port look taken; a socket still listening there makes the bind fail all the
  // same.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The log lines without their timestamps.
std::vector<std::string> Messages(const std::string& err) {
  // Splits at newlines and keeps the order, so tests can index the result. A last line without a
  // newline is kept too, and empty input gives an empty vector.
  std::vector<std::string> out;
  // Anchored at the start of the line and including the space after the time, so the remainder
  // begins with the message itself.
  std::regex ts(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t nl = err.find('\n', pos);
    std::string line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Steps past the newline, or to the end when there is none, which is what ends the loop.
    pos = nl == std::string::npos ? err.size() : nl + 1;
    std::smatch m;
    // A line without a timestamp is marked RAW rather than dropped, so a stray print shifts the
    // indexes or fails a comparison instead of passing unseen.
    if (std::regex_search(line, m, ts)) out.push_back(m.suffix());
    else out.push_back("RAW " + line);
  }
  return out;
}

int ListeningPort(const std::string& err) {
  std::smatch m;
  std::regex re(R"(vorn v1\.36\.0 listening on 127\.0\.0\.1:(\d+))");
  if (!std::regex_search(err, m, re)) return 0;
  return std::stoi(m[1]);
}

// Must equal the logged line to the letter. PopModeFromFlagsAndEnvironment also uses it to find
// where the lines about PoP end.
const char* kNoRegion =
    "vorn region id not set; REGISTER_ACK will not report a region (clients skip region verification against this "
    "relay)";

TEST(Program, StartsAndStopsOnSignals) {
  // A fresh process for each signal, since the first one ends it.
  for (int sig : {SIGINT, SIGTERM}) {
    Process p(Vorn(), Quiet());
    ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
    int port = ListeningPort(p.Stderr());
    ASSERT_GT(port, 0);
    p.Signal(sig);
    auto status = p.Wait();
    // Without an exit status there is nothing to dereference on the next line, so the test stops
    // here.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    auto msgs = Messages(p.Stderr());
    // Only the region line, where the loop count came from, and the
    // listening line, then the two shutdown lines.
    ASSERT_EQ(msgs.size(), 5u) << p.Stderr();
    EXPECT_EQ(msgs[0], kNoRegion);
    // Which source limits the loop count depends on the machine running the test, so both wordings
    // pass and the number itself is not checked.
    EXPECT_TRUE(msgs[1].starts_with("vorn ") && (msgs[1].find(" event loops (CPU affinity: ") != std::string::npos ||
                                                  msgs[1].find(" event loops (cgroup CPU quota: ") != std::string::npos))
        << msgs[1];
    EXPECT_EQ(msgs[2], "vorn v1.36.0 listening on 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(msgs[3], "vorn: shutdown signal received");
    EXPECT_EQ(msgs[4], "vorn: stopped");
    // Checked only after Wait: while the relay runs, its listening socket would make the bind
    // fail.
    EXPECT_TRUE(CanBind(SOCK_STREAM, port));
  }
}

TEST(Program, ServesTheRelayProtocol) {
  Process p(Vorn(), Quiet({"--region-id", "lab-1"}));
  ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
  int port = ListeningPort(p.Stderr());
  int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  // A 7-byte header: four fixed bytes, the type (1, REGISTER) and a two-byte length, high byte
  // first, so 0, 32 announces 32 bytes.
  std::vector<std::uint8_t> reg = {0xDE, 0x12, 0xFE, 0x34, 1, 0, 32};
  // Adds the 32 bytes of the key to the header, 39 bytes in all. resize fills only the new
  // elements, so the header stays as it is.
  reg.resize(7 + 32, 0x77);
  ASSERT_EQ(::send(fd, reg.data(), reg.size(), 0), static_cast<ssize_t>(reg.size()));
  // A 7-byte header and the five letters of "lab-1". An ACK without the region would be shorter
  // and leave the loop below waiting for more.
  std::uint8_t ack[7 + 5];
  std::size_t got = 0;
  // TCP may hand the ACK over in pieces, so read until all 12 bytes are there. A recv of 0 or
  // less, a closed or failed connection, fails the test rather than looping.
  while (got < sizeof ack) {
    ssize_t n = ::recv(fd, ack + got, sizeof ack - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(ack[4], protocol::kRegisterAck);
  EXPECT_EQ(std::string(ack + 7, ack + 12), "lab-1");
  ::close(fd);
}

// The largest region id that fits a REGISTER_ACK is sent whole, with the
// length field FF FF.
TEST(Program, LongestRegionIdFillsTheAck) {
  // 65535 is the largest value of a two-byte length. The different first and last letters show a
  // shift or a cut that a run of equal letters would hide.
  std::string region(65535, 'x');
  region.front() = 'a';
  region.back() = 'z';
  Process p(Vorn(), Quiet(), WithEnv({{"VORN_REGION_ID", region}}));
  // Only the start of the log is printed on failure, since the region line may carry the whole id.
  ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr().substr(0, 300);
  int port = ListeningPort(p.Stderr());
  int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> reg = {0xDE, 0x12, 0xFE, 0x34, 1, 0, 32};
  reg.resize(7 + 32, 0x66);
  ASSERT_EQ(::send(fd, reg.data(), reg.size(), 0), static_cast<ssize_t>(reg.size()));
  // The ACK, and then PONG for a PING: nothing of the ACK is cut or left over.
  std::vector<std::uint8_t> ping = {0xDE, 0x12, 0xFE, 0x34, 5, 0, 0};
  // Sent before the ACK is read, so the PONG has to come behind all of it. A PING has no payload:
  // its length is 0, 0 and the frame is the 7-byte header alone.
  ASSERT_EQ(::send(fd, ping.data(), ping.size(), 0), 7);
  // Room for exactly both replies, 7 + 65535 + 7 = 65549 bytes. A missing byte stalls the loop
  // below, and an extra one moves the PONG off the last seven.
  std::vector<std::uint8_t> got(7 + 65535 + 7);
  std::size_t n = 0;
  while (n < got.size()) {
    ssize_t r = ::recv(fd, got.data() + n, got.size() - n, 0);
    ASSERT_GT(r, 0) << "after " << n << " bytes";
    n += static_cast<std::size_t>(r);
  }
  ::close(fd);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 7),
            (std::vector<std::uint8_t>{0xDE, 0x12, 0xFE, 0x34, 2, 0xFF, 0xFF}));
  // Compares all 65535 bytes, so damage in the middle is noticed as well as at the ends.
  EXPECT_EQ(std::string(got.begin() + 7, got.begin() + 7 + 65535), region);
  EXPECT_EQ(std::vector<std::uint8_t>(got.end() - 7, got.end()),
            (std::vector<std::uint8_t>{0xDE, 0x12, 0xFE, 0x34, 6, 0, 0}));
}

TEST(Program, HelpListsFlagsWithoutThePopKey) {
  for (std::string flag : {"-h", "-help", "--help", "--h"}) {
    // The key comes from the environment because a usage text that prints defaults could take it
    // from there and show it.
    Process p(Vorn(), {flag}, WithEnv({{"VORN_POP_KEY", "c2VjcmV0LXBvcC1rZXktbWF0ZXJpYWwtMzItYnl0ZXM="}}));
    auto status = p.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << flag;
    // Help asked for goes to standard output.
    EXPECT_EQ(p.Stderr(), "") << flag;
    std::string err = p.Stdout();
    // A prefix of the key is enough to look for, so a shortened key in the output is caught too.
    EXPECT_EQ(err.find("c2VjcmV0"), std::string::npos) << flag;
    // rfind with position 0 can match only at the very start, so this means "begins with".
    EXPECT_EQ(err.rfind("Usage of vorn:\n", 0), 0u) << err;
    // Alphabetical order, every flag.
    std::vector<std::string> order = {"-addr string",         "-allow-keys string",   "-client-burst uint",
                                      "-client-rate uint",    "-max-clients uint",    "-max-conns-per-ip uint",
                                      "-metrics-addr string", "-pop-enforce",         "-pop-key string",
                                      "-region-id string",    "-stun-listen string",  "-tls-cert string",
                                      "-tls-key string",      "-tls-reload-interval duration", "-version"};
    // The search resumes from the last match and never goes back, so a flag that is present but
    // out of order is reported as missing.
    std::size_t at = 0;
    for (auto& f : order) {
      std::size_t pos = err.find("  " + f + "\n", at);
      ASSERT_NE(pos, std::string::npos) << f << "\n" << err;
      at = pos;
    }
    EXPECT_NE(err.find("listen address (host:port) (default \":8443\")"), std::string::npos);
    EXPECT_NE(err.find("'' disables (default \":3478\")"), std::string::npos);
    EXPECT_EQ(err.find("listening"), std::string::npos);
  }
}

TEST(Program, VersionPrintsNameAndVersionAndExitsZero) {
  // Both dash forms, and the explicit =true after another flag, to show that the version need not
  // be the first argument.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-version"}, {"--addr", "127.0.0.1:0", "--version=true"}}) {
    Process p(Vorn(), args);
    auto status = p.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << args[0];
    EXPECT_EQ(p.Stdout(), "vorn v1.36.0\n");
    EXPECT_EQ(p.Stderr(), "") << "nothing is started or logged";
  }
}

TEST(Program, MalformedCommandLinesExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Plain syntax errors are expected without a prefix, while refusals of words that would be
  // ignored begin with "vorn: " and name both the word and what it follows.
  std::vector<Case> cases = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"--pop-enforce=yes"}, "invalid boolean value \"yes\" for -pop-enforce: parse error"},
      {{"---addr=x"}, "bad flag syntax: ---addr=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // A word that stops parsing, followed by what was meant as a flag: the
      // boolean's separate "0" would otherwise leave the relay on every
      // interface with the flags after it ignored.
      {{"--pop-enforce", "0", "--addr", "127.0.0.1:7000"},
       "vorn: flag \"--addr\" after the argument \"0\" would be ignored; flags end at the first argument that is "
       "not a flag (give a boolean's value with \"=\", as in --pop-enforce=false)"},
      {{"-region-id=x", "serve", "now", "-stun-listen="},
       "vorn: flag \"-stun-listen=\" after the argument \"serve\" would be ignored; flags end at the first "
       "argument that is not a flag (give a boolean's value with \"=\", as in --pop-enforce=false)"},
      {{"--addr=127.0.0.1:0", "-", "-h"},
       "vorn: flag \"-h\" after the argument \"-\" would be ignored; flags end at the first argument that is not "
       "a flag (give a boolean's value with \"=\", as in --pop-enforce=false)"},
      // A boolean's separate value as the last word: the flag would be on.
      {{"--addr=127.0.0.1:0", "--pop-enforce", "false"},
       "vorn: argument \"false\" after the flag \"--pop-enforce\" would be ignored; flags end at the first "
       "argument that is not a flag (give a boolean's value with \"=\", as in --pop-enforce=false)"},
  };
  for (auto& c : cases) {
    Process p(Vorn(), c.args);
    auto status = p.Wait();
    ASSERT_TRUE(status);
    // 2 stands for a command line that cannot be used; errors found later in start-up give 1, as
    // in StartupErrorsExitOne.
    EXPECT_EQ(*status, 2) << c.first_line;
    std::string err = p.Stderr();
    // Compared without its newline. If the output had none, find gives npos and substr takes all
    // of it.
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
    EXPECT_NE(err.find("Usage of vorn:\n"), std::string::npos);
  }
}

TEST(Program, FlagSyntaxForms) {
  // One or two dashes, "=value" or the next argument, and plain words after
  // the first positional argument (or anything after "--") ignored.
  std::vector<std::vector<std::string>> forms = {
      {"-addr", "127.0.0.1:0", "-metrics-addr=", "--stun-listen", "", "--region-id=r1"},
      {"--addr=127.0.0.1:0", "--metrics-addr", "", "-stun-listen=", "-region-id", "r1", "extra", "words"},
      {"--addr=127.0.0.1:0", "--metrics-addr=", "--stun-listen=", "--region-id=r1", "--", "--bogus"},
  };
  // The limits of what MalformedCommandLinesExitTwo refuses: plain words after "r1" are accepted
  // because no flag follows them, and "--bogus" is accepted because "--" comes before it.
  for (auto& args : forms) {
    Process p(Vorn(), args);
    ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
    auto msgs = Messages(p.Stderr());
    // Without PoP settings the region line is the first one logged, and it shows that "r1" was
    // read in each form.
    EXPECT_EQ(msgs[0], "vorn region id \"r1\" (echoed in REGISTER_ACK)");
    p.Signal(SIGTERM);
    // Wait's result is compared directly, so a missing status fails here just as a nonzero one
    // does.
    EXPECT_EQ(p.Wait(), 0);
  }
}

TEST(Program, RegionIdIsQuoted) {
  Process p(Vorn(), Quiet(), WithEnv({{"VORN_REGION_ID", "eu \"west\"\nx\\y"}}));
  ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
  // The newline in the id is logged as a backslash and an n, so the id cannot break the log line
  // in two. Messages splits at real newlines, and entry 0 would otherwise be cut after "west".
  EXPECT_EQ(Messages(p.Stderr())[0], "vorn region id \"eu \\\"west\\\"\\nx\\\\y\" (echoed in REGISTER_ACK)");
  // The flag overrides the environment.
  Process q(Vorn(), Quiet({"--region-id", "flag"}), WithEnv({{"VORN_REGION_ID", "env"}}));
  ASSERT_TRUE(q.WaitForStderr(" listening on ")) << q.Stderr();
  EXPECT_EQ(Messages(q.Stderr())[0], "vorn region id \"flag\" (echoed in REGISTER_ACK)");
}

TEST(Program, PopModeFromFlagsAndEnvironment) {
  const std::string good = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  const std::string enforce = "vorn REGISTER PoP enabled (enforce mode)";
  const std::string grace = "vorn REGISTER PoP enabled (grace mode)";
  const std::string no_key =
      "vorn: warning: --pop-enforce without --pop-key enforces nothing: no client is asked for a proof, and any "
      "client can register under any key (taking it over from the client registered under it)";
  // Repeats the value exactly as it was set, so " 1" must appear with its leading space, the very
  // reason it is not taken as "1".
  auto env_grace = [](std::string v) {
    return "vorn: warning: VORN_POP_ENFORCE is \"" + v +
           "\", not \"1\": grace mode, so proofs are checked and counted but a client without a valid proof is "
           "still admitted";
  };
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    std::vector<std::string> want;  // the lines before the region line
  };
  // From the environment only the exact text "1" turns enforcement on, and a given flag wins over
  // it: with "1" set, --pop-enforce=false still yields grace mode without a warning. Without a key
  // there is no mode line, only a warning.
  std::vector<Case> cases = {
      {{{"VORN_POP_KEY", good}, {"VORN_POP_ENFORCE", "1"}}, {}, {enforce}},
      {{{"VORN_POP_KEY", good}, {"VORN_POP_ENFORCE", "true"}}, {}, {grace, env_grace("true")}},
      {{{"VORN_POP_KEY", good}, {"VORN_POP_ENFORCE", "01"}}, {}, {grace, env_grace("01")}},
      {{{"VORN_POP_KEY", good}, {"VORN_POP_ENFORCE", " 1"}}, {}, {grace, env_grace(" 1")}},
      // A deliberate false, or the flag given, needs no warning.
      {{{"VORN_POP_KEY", good}, {"VORN_POP_ENFORCE", "false"}}, {}, {grace}},
      {{{"VORN_POP_KEY", good}, {"VORN_POP_ENFORCE", "yes"}}, {"--pop-enforce=false"}, {grace}},
      {{{"VORN_POP_KEY", good}, {"VORN_POP_ENFORCE", "1"}}, {"--pop-enforce=false"}, {grace}},
      {{}, {"--pop-key", good, "--pop-enforce"}, {enforce}},
      {{{"VORN_POP_ENFORCE", "1"}}, {}, {no_key}},
      {{}, {"--pop-enforce"}, {no_key}},
      {{{"VORN_POP_ENFORCE", "TRUE"}}, {},
       {"vorn: warning: VORN_POP_ENFORCE is \"TRUE\", not \"1\", and without --pop-key it would have no effect: no "
        "client is asked for a proof"}},
      {{}, {}, {}},
  };
  for (auto& c : cases) {
    auto args = Quiet(c.args);
    Process p(Vorn(), args, WithEnv(c.env));
    ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
    auto msgs = Messages(p.Stderr());
    // std::find compares the text, not the pointer, since the elements are std::string. The
    // assertion after it keeps the range below valid.
    auto region = std::find(msgs.begin(), msgs.end(), kNoRegion);
    ASSERT_NE(region, msgs.end()) << p.Stderr();
    // The whole range is compared, so an extra warning fails as surely as a missing one; the last
    // case expects no line at all.
    EXPECT_EQ(std::vector<std::string>(msgs.begin(), region), c.want) << p.Stderr();
    // The key must not reach the log in any mode.
    EXPECT_EQ(p.Stderr().find(good), std::string::npos);
  }
}

TEST(Program, StartupErrorsExitOne) {
  // Lives to the end of the test, so its port is still taken when the child tries to bind it.
  BusyPort busy_tcp(SOCK_STREAM);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string want;
  };
  // Each want is the full end of stderr with its newline. The limits are met closely: a region id
  // of 65536 bytes is one more than fits, and the "!" in "AAAA!AAA" is byte 4 counting from 0.
  std::vector<Case> cases = {
      {Quiet({"--tls-cert", "/x.pem"}), {}, "vorn: --tls-cert and --tls-key must both be set or both empty\n"},
      {Quiet(), {{"VORN_TLS_KEY", "/k.pem"}}, "vorn: --tls-cert and --tls-key must both be set or both empty\n"},
      {Quiet({"--pop-key", "AAAA!AAA"}), {},
       "vorn: --pop-key: decode pop key: illegal base64 data at input byte 4\n"},
      {Quiet({"--pop-key", "AAECAwQFBgcICQoLDA0ODw=="}), {}, "vorn: --pop-key: pop key must be 32 bytes, got 16\n"},
      {{"--addr", busy_tcp.addr(), "--metrics-addr", "", "--stun-listen", ""}, {},
       "vorn: listen " + busy_tcp.addr() + ": bind: address already in use\n"},
      {{"--addr", "nonsense", "--metrics-addr", "", "--stun-listen", ""}, {},
       "vorn: listen nonsense: address nonsense: missing port in address\n"},
      // An address that cannot be read is fatal for every listener; only a
      // bind failure of a well-formed metrics address is retried.
      {{"--addr", "127.0.0.1:0", "--metrics-addr", "9093", "--stun-listen", ""}, {},
       "vorn: metrics listen 9093: address 9093: missing port in address\n"},
      {{"--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", "[::1"}, {},
       "vorn: stun listen [::1: address [::1: missing ']' in address\n"},
      {{"--addr", "127.0.0.1:0", "--metrics-addr", "127.0.0.1:99999", "--stun-listen", ""}, {},
       "vorn: metrics listen 127.0.0.1:99999: address 127.0.0.1:99999: invalid port\n"},
      // A region id must fit the payload of a REGISTER_ACK.
      {Quiet({"--region-id", std::string(65536, 'r')}), {},
       "vorn: --region-id: region id is 65536 bytes, longer than the 65535 a REGISTER_ACK carries\n"},
      {Quiet(), {{"VORN_REGION_ID", std::string(70000, 'r')}},
       "vorn: --region-id: region id is 70000 bytes, longer than the 65535 a REGISTER_ACK carries\n"},
  };
  for (auto& c : cases) {
    Process p(Vorn(), c.args, WithEnv(c.env));
    auto status = p.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << c.want;
    std::string err = p.Stderr();
    // Keeps the subtraction below from wrapping around when stderr is shorter than the expected
    // text.
    ASSERT_GE(err.size(), c.want.size());
    // main's line is the last one and carries no timestamp.
    EXPECT_EQ(err.substr(err.size() - c.want.size()), c.want) << err;
    // Holds for the malformed metrics and STUN addresses too, so those are rejected before the
    // relay announces itself. A STUN port that is merely busy is found later, as
    // BusyStunPortReleasesTheRelayPort shows.
    EXPECT_EQ(err.find("listening on"), std::string::npos);
    // A rejected key must not be echoed in the error; the message gives only the position of the
    // bad byte.
    EXPECT_EQ(err.find("AAAA!AAA"), std::string::npos);
  }
  // An environment certificate path can be cleared on the command line.
  Process p(Vorn(), Quiet({"--tls-cert="}), WithEnv({{"VORN_TLS_CERT", "/x.pem"}}));
  // With the certificate cleared, both TLS paths are empty and the rule that they go together is
  // met.
  EXPECT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
}

TEST(Program, BusyStunPortReleasesTheRelayPort) {
  BusyPort busy_udp(SOCK_DGRAM);
  Process p(Vorn(), {"--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", busy_udp.addr()});
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::string err = p.Stderr();
  // The relay chose its own port, so its log is the only place to learn which one has to be free
  // again.
  int port = ListeningPort(err);
  ASSERT_GT(port, 0) << err;  // the listening line came first
  EXPECT_NE(err.find("vorn: stun listen " + busy_udp.addr() + ": bind: address already in use\n"), std::string::npos)
      << err;
  // Shows that a failure after the relay began to listen still leaves its port free once the
  // process has ended.
  EXPECT_TRUE(CanBind(SOCK_STREAM, port));
}

TEST(Program, StunAndWildcardAddresses) {
  // An empty host listens on every address: IPv6 and IPv4.
  Process p(Vorn(), {"--addr", ":0", "--metrics-addr", "", "--stun-listen", "127.0.0.1:0"});
  // The relay's own line is written before the STUN one, so waiting for the later line means both
  // are in the text read below.
  ASSERT_TRUE(p.WaitForStderr("vorn STUN responder listening on 127.0.0.1:")) << p.Stderr();
  std::smatch m;
  std::string err = p.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on \[::\]:(\d+))"))) << err;
  int port = std::stoi(m[1]);
  int fd = ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

}  // namespace
}  // namespace vorn::testing

namespace vorn::testing {
namespace {

TEST(ProgramTls, UnreadableCertificateExitsOneAndReleasesThePort) {
  // Finds a free port and lets it go before the child starts. The number has to be known in
  // advance, since this start-up prints no listening line to read it from.
  BusyPort probe(SOCK_STREAM);
  int port = probe.port;
  ::close(probe.fd);
  probe.fd = ::socket(AF_INET, SOCK_STREAM, 0);  // keep the destructor harmless
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Process p(Vorn(), {"--addr", addr, "--metrics-addr", "", "--stun-listen", "", "--tls-cert", "/nonexistent/cert.pem",
                     "--tls-key", "/nonexistent/key.pem"});
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::string err = p.Stderr();
  // Only the prefix is compared; what follows it is left open and printed on failure.
  EXPECT_NE(err.find("vorn: load tls cert: "), std::string::npos) << err;
  EXPECT_EQ(err.find("TLS enabled"), std::string::npos);
  EXPECT_EQ(err.find("listening on"), std::string::npos);
  EXPECT_TRUE(CanBind(SOCK_STREAM, port));
}

TEST(ProgramTls, SighupWithoutTlsHasItsDefaultEffect) {
  Process p(Vorn(), Quiet());
  ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
  p.Signal(SIGHUP);
  auto status = p.Wait();
  ASSERT_TRUE(status);
  // A process ended by a signal is reported as 128 plus its number, as shells do, so SIGHUP gives
  // 129. A status of 0 would mean that the relay had handled it as a shutdown.
  EXPECT_EQ(*status, 128 + SIGHUP);
}

}  // namespace
}  // namespace vorn::testing

namespace vorn::testing {
namespace {

TEST(ProgramMetrics, ScrapeShowsEveryFamilyAndCountsTraffic) {
  Process p(Vorn(), {"--addr", "127.0.0.1:0", "--metrics-addr", "127.0.0.1:0", "--stun-listen", "127.0.0.1:0"});
  // This line repeats the configured address with port 0, so it tells that metrics are served but
  // not where.
  ASSERT_TRUE(p.WaitForStderr("metrics: serving on 127.0.0.1:0")) << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
  int port = ListeningPort(p.Stderr());
  // Looks up the child's other listening port by its pid, leaving out the relay's. The STUN
  // listener is a UDP socket and does not count as a second candidate.
  int mport = OtherListeningPort(p.pid(), port);
  ASSERT_GT(mport, 0) << p.Stderr();
  std::string body = HttpGet(mport, "/metrics");
  ASSERT_NE(body.find("200 OK"), std::string::npos) << body.substr(0, 200);
  const char* kPresent[] = {
      "# HELP qel_vorn_clients_active Number of clients currently registered with this VORN instance.\n",
      "qel_vorn_clients_active 0\n",
      "qel_vorn_packets_forwarded_total{direction=\"ingress\"} 0\n",
      "qel_vorn_packets_forwarded_total{direction=\"egress\"} 0\n",
      "qel_vorn_bytes_forwarded_total{direction=\"ingress\"} 0\n",
      "qel_vorn_dropped_packets_total{reason=\"unknown_peer\"} 0\n",
      "qel_vorn_dropped_packets_total{reason=\"client_disconnected\"} 0\n",
      "qel_vorn_dropped_packets_total{reason=\"slow_client\"} 0\n",
      "# HELP qel_vorn_register_timeout_total Connections closed because REGISTER did not arrive before the "
      "registration deadline.\n",
      "qel_vorn_accept_retry_total{reason=\"pending_net_error\"} 0\n",
      "qel_vorn_accept_retry_total{reason=\"etimedout\"} 0\n",
      "qel_vorn_tls_handshakes_total{result=\"ok\"} 0\n",
      "qel_vorn_tls_handshakes_total{result=\"error\"} 0\n",
      "# HELP qel_vorn_cert_reload_total Certificate reloads (on SIGHUP and on a change found by the periodic file "
      "check), by outcome.\n",
      "qel_vorn_cert_reload_total{result=\"ok\"} 0\n",
      "qel_vorn_pop_grace_accept_total 0\n",
      "qel_vorn_pop_reject_total 0\n",
      "qel_vorn_pop_proof_timeout_total 0\n",
      "qel_vorn_pop_verify_fail_total 0\n",
      "# HELP qel_vorn_stun_bindings_served_total STUN BINDING requests answered with a XOR-MAPPED-ADDRESS reply.\n",
      "# HELP qel_vorn_stun_drops_total STUN datagrams dropped silently, by reason.\n",
      "qel_vorn_stun_drops_total{reason=\"build_error\"} 0\n",
      "qel_vorn_stun_drops_total{reason=\"overflow\"} 0\n",
      "qel_vorn_stun_replies_unsent_total{reason=\"send_buffer_full\"} 0\n",
      "qel_vorn_stun_replies_unsent_total{reason=\"send_error\"} 0\n",
      "qel_vorn_stun_read_retries_total{reason=\"enobufs\"} 0\n",
      "qel_vorn_stun_read_retries_total{reason=\"econnrefused\"} 0\n",
      "qel_vorn_stun_read_retries_total{reason=\"icmp_other\"} 0\n",
      "qel_vorn_stun_serving 1\n",
      "# TYPE process_cpu_seconds_total counter\n",
      "# TYPE process_resident_memory_bytes gauge\n",
      "cxx_runtime_build_info{",
  };
  // EXPECT rather than ASSERT, so one run names all the missing lines. The zeros also show that
  // series are exported before their first event.
  for (const char* want : kPresent) EXPECT_NE(body.find(want), std::string::npos) << want;
  // Exactly the five drop reasons: an answer that is not sent is not a drop.
  EXPECT_EQ(body.find("qel_vorn_stun_drops_total{reason=\"send_buffer_full\"}"), std::string::npos);
  // "HTTP/1.1 " is nine characters long, so the 404 must be the status code and not a number in
  // the body.
  EXPECT_EQ(HttpGet(mport, "/").find("404"), 9u);

  // Traffic moves the counters: a SEND to nobody is an ingress packet and
  // an unknown_peer drop.
  int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> wire = {0xDE, 0x12, 0xFE, 0x34, 1, 0, 32};
  // The client registers under 32 bytes of 0x01, while the SEND below is filled with 0x02, so its
  // destination cannot be the sender itself.
  wire.resize(7 + 32, 0x01);
  std::vector<std::uint8_t> send = {0xDE, 0x12, 0xFE, 0x34, 3, 0, 40};
  send.resize(7 + 40, 0x02);
  // Both frames go out in one write without waiting for the ACK: 39 + 47 = 86 bytes. REGISTER must
  // come first, since the SEND counts as traffic of a registered client.
  wire.insert(wire.end(), send.begin(), send.end());
  ASSERT_EQ(::send(fd, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  // A scrape reads the families one after another while the relay counts,
  // so each value gets its own wait: one family showing the packet does
  // not mean the others already do.
  const char* kMoved[] = {
      "qel_vorn_clients_active 1\n",
      "qel_vorn_packets_forwarded_total{direction=\"ingress\"} 1\n",
      "qel_vorn_bytes_forwarded_total{direction=\"ingress\"} 40\n",
      "qel_vorn_dropped_packets_total{reason=\"unknown_peer\"} 1\n",
  };
  // The connection is closed only after this loop, because qel_vorn_clients_active must still read
  // 1. The byte counter expects 40, the SEND's payload without its 7-byte header.
  for (const char* want : kMoved) {
    // Each try stores its scrape in body, so a failure prints the last state seen and not the one
    // from before the traffic.
    EXPECT_TRUE(p.WaitFor([&] { return (body = HttpGet(mport, "/metrics")).find(want) != std::string::npos; },
                          Scaled(10s)))
        << want << body;
  }
  ::close(fd);
}

}  // namespace
}  // namespace vorn::testing
