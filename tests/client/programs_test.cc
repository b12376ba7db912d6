// vorn-cli and vorn-bench as child processes against a relay on 127.0.0.1,
// and the client library over TLS against the vorn program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "client/blocking.h"
#include "client/keys.h"
#include "common/format.h"
#include "common/version.h"
#include "protocol/popkey.h"
#include "relay/admission/admission.h"
#include "support/process.h"
#include "support/relay_harness.h"
#include "support/tls_cert.h"

namespace vorn::testing {
namespace {

using protocol::Key32;

// Runs the built programs as child processes and checks exit status, standard output and standard
// error against relays that mostly live inside the test process. RunProgram serves commands that
// end by themselves. Start serves the long-lived ones, where a test must see the child registered
// before it sends, since a packet for an absent peer is accepted and dropped. Keys, relay maps and
// certificates reach the children as files in a TempDir that must outlive them. The TlsRelay
// fixture at the end starts a real relay process instead and learns its port from its log.
const std::string kCli = std::string(VORN_BINARY_DIR) + "/src/programs/vorn-cli";
const std::string kBench = std::string(VORN_BINARY_DIR) + "/src/programs/vorn-bench";
const std::string kVorn = std::string(VORN_BINARY_DIR) + "/src/vorn/vorn";

// A private directory for the files of one test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a mutable buffer, and tmpl holds
    // the final name only after the call. On failure path_ stays empty and the check below reports
    // it; the ASSERT macros cannot be used in a constructor.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-client-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing, and an
    // exception leaving a destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = path_ + "/" + name;
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before its path is handed to a child process.
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::string path_;
};

// Starts `argv[0]` (a path) with the rest as its arguments; its standard
// input stays open for the test to feed.
std::unique_ptr<Process> Start(const std::vector<std::string>& argv) {
  ProcessOptions opts;
  opts.keep_stdin = true;
  // argv must hold at least the program path: argv[0] is read and the arguments begin one past it.
  return std::make_unique<Process>(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), opts);
}

struct Ran {
  // Stays -1 when the program did not finish within the timeout, a value that matches neither the
  // 0, 1 nor 2 the tests expect.
  int status = -1;
  std::string out, err;
};

// Runs a program to its end (at most `timeout`), feeding `input`.
Ran RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
               std::chrono::milliseconds timeout = 20s) {
  auto p = Start(argv);
  // Input is written from a second thread so that the wait, with its timeout, runs at the same
  // time; a child that reads slowly would otherwise hold up this thread in the write. Closing
  // standard input afterwards gives the child the end of file that commands such as pubkey and
  // send read up to. The thread borrows p and input, so it is joined before they go out of scope.
  std::thread feeder([&] {
    p->WriteStdin(input);
    p->CloseStdin();
  });
  auto st = p->Wait(timeout);
  feeder.join();
  EXPECT_TRUE(st.has_value()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << " did not finish";
  return {st.value_or(-1), p->Stdout(), p->Stderr()};
}

Key32 NewKey() { return *protocol::GeneratePrivateKey(); }
std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// The number after "key": in a JSON line, or -1.
double JsonNumber(const std::string& text, const std::string& key) {
  // Searches from the end, so with several JSON lines the last one counts. The 3 covers the two
  // quotes and the colon around the key: for "lost" the pattern has 4 + 3 = 7 characters, and
  // strtod reads from there up to the comma or brace.
  std::size_t pos = text.rfind("\"" + key + "\":");
  if (pos == std::string::npos) return -1;
  return std::strtod(text.c_str() + pos + key.size() + 3, nullptr);
}

// ---------------------------------------------------------------------------
// vorn-cli

TEST(Cli, GenkeyPubkeyRoundTrip) {
  Ran gen = RunProgram({kCli, "genkey"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  // A 32-byte key takes 11 groups of 4 Base64 characters, the last one padded, which makes 44.
  ASSERT_EQ(gen.out.size(), 45u) << gen.out;  // 44 Base64 characters and a newline
  auto priv = protocol::ParsePoPKey(gen.out.substr(0, 44));
  ASSERT_TRUE(priv.has_value()) << priv.error().message();

  // The output goes in with its newline, just as a shell pipe would pass it, so pubkey has to
  // accept a key followed by a line end.
  Ran pub = RunProgram({kCli, "pubkey"}, gen.out);
  ASSERT_EQ(pub.status, 0) << pub.err;
  // The expected key is derived in the test through the library, so the program's output is
  // compared with an independent call and not with itself.
  Key32 want = *protocol::X25519PublicKey(*priv);
  EXPECT_EQ(pub.out, client::KeyBase64(want) + "\n" + HexBytes(want) + "\n");

  // Two runs never print the same key.
  Ran again = RunProgram({kCli, "genkey"});
  EXPECT_NE(again.out, gen.out);
}

TEST(Cli, ExitStatusesAndMessages) {
  TempDir dir;
  std::string key = dir.Write("k", client::KeyBase64(NewKey()) + "\n");
  // The harness lives only inside the block, which leaves a port number where nothing listens any
  // more. The "connection refused" and "no relay reachable" cases depend on that.
  int closed_port;
  {
    RelayHarness gone;
    closed_port = gone.port();
  }
  struct Case {
    std::vector<std::string> args;
    std::string input;
    // Status 2 stands for a command line that is wrong in itself, including a region the map does
    // not list; status 1 stands for a well-formed command that failed on its input, a file or the
    // network.
    int status;
    std::string err_part;
  };
  // A valid map whose only relay is down. It loads without error, so the option checks made
  // against a map can be tested, and probe gets as far as finding no relay.
  const std::string map = dir.Write("map.json", R"({"relays": [{"region": "eu", "addr": ")" + Addr(closed_port) +
                                                     R"(", "stun": "127.0.0.1:1"}]})");
  // The entry has no "addr", so loading must fail and name the exact place, relays[0].addr.
  const std::string bad_map = dir.Write("bad.json", R"({"relays": [{"region": "eu"}]})");
  const std::vector<Case> cases = {
      {{}, "", 2, "missing command"},
      {{"bogus"}, "", 2, "unknown command \"bogus\""},
      {{"genkey", "extra"}, "", 2, "genkey takes no arguments"},
      // The fleet's liveness settings do nothing for one relay: refused.
      {{"listen", Addr(closed_port), "--keepalive", "1s"}, "", 2, "--keepalive is for a fleet (--relay-map) only"},
      {{"send", Addr(closed_port), "--key", key}, "", 2, "--to PEER is required"},
      {{"send", Addr(closed_port), "--key", key, "--to", "zzz"}, "", 2, "--to: decode key"},
      {{"listen", Addr(closed_port)}, "", 2, "--key FILE is required"},
      {{"ping"}, "", 2, "expected exactly one RELAY address"},
      {{"ping", Addr(closed_port), "--size", "8"}, "", 2, "--size must be between 16 and 65535"},
      {{"ping", Addr(closed_port), "--interval", "soon"}, "", 2, "--interval: invalid duration \"soon\""},
      {{"ping", Addr(closed_port), "--bogus"}, "", 2, "unknown option --bogus"},
      {{"pubkey"}, "not a key", 1, "vorn-cli: private key: decode key: illegal base64 data"},
      {{"listen", Addr(closed_port), "--key", dir.path() + "/missing"}, "", 1, "key file " + dir.path() + "/missing: "},
      {{"ping", Addr(closed_port), "-c", "1"}, "", 1, "connect: connection refused"},
      {{"probe"}, "", 2, "--relay-map FILE is required"},
      {{"probe", Addr(closed_port), "--relay-map", map}, "", 2, "probe takes no RELAY"},
      {{"ping", Addr(closed_port), "--relay-map", map}, "", 2, "give RELAY or --relay-map, not both"},
      {{"ping", "--relay-map", map, "--tls"}, "", 2, "--tls comes from the relay map with --relay-map"},
      {{"listen", "--relay-map", map, "--key", key, "--region", "eu"}, "", 2, "--region names the peer's region"},
      {{"send", "--relay-map", map, "--key", key, "--to", client::KeyBase64(NewKey()), "--region", "mars"},
       "", 2, "--region \"mars\" is not in the relay map"},
      {{"probe", "--relay-map", dir.path() + "/missing.json"}, "", 1, "relay map " + dir.path() + "/missing.json: "},
      {{"probe", "--relay-map", bad_map}, "", 1, "relays[0].addr: missing"},
      {{"probe", "--relay-map", map}, "", 1, "vorn-cli: no relay reachable"},
      {{"ping", "--relay-map", map, "--keepalive", "5s", "--liveness-timeout", "9s"}, "", 2,
       "--liveness-timeout must be at least twice --keepalive"},
      {{"listen", "--relay-map", map, "--key", key, "--keepalive", "often"}, "", 2, "--keepalive: invalid duration"},
      // No PINGs and a liveness timeout would give up an idle healthy relay.
      {{"ping", "--relay-map", map, "--keepalive", "0", "--liveness-timeout", "10s"}, "", 2,
       "--liveness-timeout needs --keepalive: without PINGs an idle relay sends nothing"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kCli};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran r = RunProgram(argv, c.input);
    // Label for failure messages: the first and last argument, such as "ping --bogus", or "(none)"
    // for the empty command line.
    std::string shown = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args.back() : "");
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << shown << "\n" << r.err;
    // Only command-line errors must show the usage text. For status 1 nothing is asserted about
    // it.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage: vorn-cli"), std::string::npos) << shown;
    }
  }
  Ran help = RunProgram({kCli, "--help"});
  EXPECT_EQ(help.status, 0);
  // Help that was asked for goes to standard output with status 0, unlike the usage shown after an
  // error, which goes to standard error.
  EXPECT_TRUE(help.out.starts_with("usage: vorn-cli")) << help.out;
  EXPECT_NE(help.out.find("--version"), std::string::npos);
  Ran version = RunProgram({kCli, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vorn-cli " + std::string(kVersion) + "\n");
}

// Two relays of different regions, listed in a map with a third that is
// down; the listener is homed by latency, the sender reaches it through
// its home whichever relay the sender itself is homed on.
TEST(Cli, RelayMapProbeListenAndSend) {
  auto make = [](const std::string& region) {
    auto s = relay::Server::NewServer();
    // The region is set while the server is still held here, before the harness takes ownership of
    // it.
    s->RegionID = region;
    return std::make_unique<RelayHarness>(std::move(s));
  };
  auto eu = make("eu"), us = make("us");
  int closed_port;
  {
    RelayHarness gone;
    closed_port = gone.port();
  }
  TempDir dir;
  // No STUN here: latency is the time to connect.
  std::string map = dir.Write(
      "map.json", R"({"relays": [{"region": "eu", "addr": ")" + Addr(eu->port()) +
                      R"(", "stun": "127.0.0.1:1"}, {"region": "us", "addr": ")" + Addr(us->port()) +
                      R"(", "stun": "127.0.0.1:1", "ignored": [1]}, {"region": "down", "addr": ")" + Addr(closed_port) +
                      R"(", "stun": "127.0.0.1:1"}]})");
  // One STUN request and a short timeout keep the run brief, since nothing is expected to answer
  // at the STUN addresses. The extra "ignored" member of the us entry must not stop the map from
  // loading.
  Ran probe = RunProgram({kCli, "probe", "--relay-map", map, "--count", "1", "--timeout", "200ms"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_TRUE(probe.out.starts_with("REGION")) << probe.out;
  // The only relay of its region is the one it is reached through.
  EXPECT_TRUE(std::regex_search(probe.out, std::regex("(^|\n)eu +127\\.0\\.0\\.1:[0-9]+ +[0-9.]+ ms \\(connect\\) +\\*\n")))
      << probe.out;
  EXPECT_TRUE(std::regex_search(probe.out, std::regex("\ndown +127\\.0\\.0\\.1:[0-9]+ +unreachable: stun 127.0.0.1:1: ")))
      << probe.out;
  EXPECT_NE(probe.out.find("public address unknown (no STUN answer)\n"), std::string::npos) << probe.out;
  std::smatch home;
  // Either region may win, as latency on one machine decides it. The pattern only demands that the
  // home line is the last line of the output.
  ASSERT_TRUE(std::regex_search(probe.out, home, std::regex("\nhome (eu|us) 127\\.0\\.0\\.1:[0-9]+\n$"))) << probe.out;

  Key32 a = NewKey(), b = NewKey();
  std::string key_a = dir.Write("a", client::KeyBase64(a) + "\n");
  std::string key_b = dir.Write("b", client::KeyBase64(b) + "\n");
  auto listen = Start({kCli, "listen", "--relay-map", map, "--key", key_b, "--count", "2", "-v"});
  // The home line is taken as the sign that the listener is in place. Sending earlier could lose
  // "one;" because the relay does not keep packets for a peer that is absent, and the listener
  // would then wait for its second packet in vain.
  ASSERT_TRUE(listen->WaitFor([&] { return listen->Stderr().find("vorn-cli: home ") != std::string::npos; }, 10s))
      << listen->Stderr();
  std::smatch m;
  // A named copy is needed because smatch holds iterators into the string it searched; m is read
  // further down, so the string must still exist then.
  std::string err = listen->Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("vorn-cli: home (eu|us) (127\\.0\\.0\\.1:[0-9]+)\n"))) << err;
  const std::string region = m[1], other = region == "eu" ? "us" : "eu";
  // Address and region in the home line must belong to the same relay of the map.
  EXPECT_EQ(m[2], Addr(region == "eu" ? eu->port() : us->port()));

  const std::string to = client::KeyBase64(*protocol::X25519PublicKey(b));
  // Through the listener's home, named; then with no region, which only
  // arrives when both are homed alike, so the second names it too.
  Ran s1 = RunProgram({kCli, "send", "--relay-map", map, "--key", key_a, "--to", to, "--region", region}, "one;");
  EXPECT_EQ(s1.status, 0) << s1.err;
  // A region where the listener is not registered: taken, not delivered.
  Ran s2 = RunProgram({kCli, "send", "--relay-map", map, "--key", key_a, "--to", to, "--region", other}, "lost;");
  // Status 0 says only that the relay accepted the packet. That it was not delivered shows later,
  // in the listener's output.
  EXPECT_EQ(s2.status, 0) << s2.err;
  Ran s3 = RunProgram({kCli, "send", "--relay-map", map, "--key", key_a, "--to", to, "--region", region}, "two;");
  EXPECT_EQ(s3.status, 0) << s3.err;
  // The listener ends by itself after two packets. Had "lost;" arrived, it would have been counted
  // as the second, and the output would read "one;lost;" instead of "one;two;".
  auto st = listen->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << listen->Stderr();
  EXPECT_EQ(listen->Stdout(), "one;two;");
  // The line names the relay's region and the payload size; "one;" and "two;" are 4 bytes each.
  EXPECT_NE(listen->Stderr().find(" via " + region + ": 4 bytes"), std::string::npos) << listen->Stderr();
}

// A region of several relays, one of them down: probe lists every relay and
// marks one relay per region (CHOSEN), never one that did not answer, and
// the home among them.
TEST(Cli, ProbeMarksTheRelayEachRegionIsReachedThrough) {
  auto make = [](const std::string& region) {
    auto s = relay::Server::NewServer();
    s->RegionID = region;
    return std::make_unique<RelayHarness>(std::move(s));
  };
  auto eu1 = make("eu"), eu2 = make("eu"), us = make("us");
  int closed_port;
  {
    RelayHarness gone;
    closed_port = gone.port();
  }
  TempDir dir;
  std::string relays;
  // The eu relays are deliberately not next to each other, and the dead one stands between live
  // ones, so the choice per region cannot rest on neighbouring entries or on the last one listed.
  for (auto [region, port] : std::vector<std::pair<std::string, int>>{
           {"eu", eu1->port()}, {"eu", closed_port}, {"us", us->port()}, {"eu", eu2->port()}}) {
    // Doubled braces are literal braces in a format string. The first placeholder is the
    // separator: it is empty while relays is empty and a comma before each later entry.
    relays += fmt::format(R"({}{{"region": "{}", "addr": "{}", "stun": "127.0.0.1:1"}})", relays.empty() ? "" : ", ",
                          region, Addr(port));
  }
  std::string map = dir.Write("map.json", R"({"relays": [)" + relays + "]}");
  Ran probe = RunProgram({kCli, "probe", "--relay-map", map, "--count", "1", "--timeout", "100ms"});
  ASSERT_EQ(probe.status, 0) << probe.out << probe.err;
  EXPECT_TRUE(std::regex_search(probe.out, std::regex("^REGION +ADDRESS +LATENCY +CHOSEN\n"))) << probe.out;
  std::smatch home;
  ASSERT_TRUE(std::regex_search(probe.out, home, std::regex("\nhome (eu|us) (127\\.0\\.0\\.1:[0-9]+)\n$"))) << probe.out;
  std::map<std::string, std::vector<std::string>> chosen;
  int rows = 0;
  // Used with regex_match, so a line must fit from start to end. The header, the public address
  // line and the closing "home eu ..." line begin differently and are not counted as rows.
  const std::regex row("(eu|us) +(127\\.0\\.0\\.1:[0-9]+) +(.*)");
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    ++rows;
    const std::string rest = m[3];
    // A trailing asterisk marks the chosen relay. Such a row must also show a measured latency, so
    // an unreachable relay that was marked would fail here.
    if (rest.ends_with(" *")) {
      EXPECT_TRUE(std::regex_match(rest, std::regex("[0-9.]+ ms \\(connect\\) +\\*"))) << line;
      chosen[m[1]].push_back(m[2]);
    }
    if (m[2] == Addr(closed_port)) {
      EXPECT_TRUE(rest.starts_with("unreachable: ")) << line;
    }
  }
  // Every entry of the map gets a row, the dead relay included: three for eu and one for us.
  EXPECT_EQ(rows, 4) << probe.out;
  ASSERT_EQ(chosen["eu"].size(), 1u) << probe.out;
  ASSERT_EQ(chosen["us"].size(), 1u) << probe.out;
  EXPECT_EQ(chosen["us"][0], Addr(us->port()));
  EXPECT_NE(chosen["eu"][0], Addr(closed_port));
  // The home must be the relay marked for its own region, not merely some relay of that region.
  EXPECT_EQ(chosen[home[1]][0], home[2]) << probe.out;
}

TEST(Cli, SendToListenMovesStandardInputToStandardOutput) {
  RelayHarness relay;
  TempDir dir;
  Key32 a = NewKey(), b = NewKey();
  std::string key_a = dir.Write("a", client::KeyBase64(a) + "\n");
  std::string key_b = dir.Write("b", client::KeyBase64(b) + "\n");
  // The recipient is given in hex here and in Base64 in the relay map test, so both spellings of a
  // key are exercised for --to.
  std::string b_pub_hex = HexBytes(*protocol::X25519PublicKey(b));

  auto listen = Start({kCli, "listen", Addr(relay.port()), "--key", key_b});
  ASSERT_TRUE(listen);
  // Only the listener can be registered at this point, so a count of 1 means it is ready to
  // receive.
  ASSERT_TRUE(listen->WaitFor([&] { return relay.server().RegisteredCount() == 1; }, 10s)) << listen->Stderr();

  // More than one packet's worth, so order and completeness both matter.
  std::string data(200 * 1000, '\0');
  // The fixed seed gives the same bytes on every run, so a failure can be repeated. Random bytes
  // also include zeros and newlines, which must pass through unchanged.
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  auto send = Start({kCli, "send", Addr(relay.port()), "--key", key_a, "--to", b_pub_hex});
  ASSERT_TRUE(send);
  std::thread feeder([&] {
    send->WriteStdin(data);
    send->CloseStdin();
  });
  // Drain the listener meanwhile, so it never stalls on a full pipe.
  bool all = listen->WaitFor([&] { return listen->Stdout().size() >= data.size(); }, 20s);
  // Joined before the next ASSERT, because a failing ASSERT returns from the test, and destroying
  // a std::thread that is still joinable ends the whole program.
  feeder.join();
  auto send_status = send->Wait(10s);
  ASSERT_TRUE(send_status.has_value());
  EXPECT_EQ(*send_status, 0) << send->Stderr();
  // The result of the wait is checked only after the sender's status, so a sender that failed is
  // reported with its own message first.
  ASSERT_TRUE(all) << "got " << listen->Stdout().size() << " bytes\n" << listen->Stderr();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 200,000-byte strings on a
  // mismatch.
  EXPECT_TRUE(listen->Stdout() == data);

  // Started without --count, the listener runs until it is told to stop. SIGTERM must count as a
  // normal end with status 0.
  listen->Signal(SIGTERM);
  auto listen_status = listen->Wait(10s);
  ASSERT_TRUE(listen_status.has_value());
  EXPECT_EQ(*listen_status, 0) << listen->Stderr();
  EXPECT_NE(listen->Stderr().find("listening on " + Addr(relay.port()) + " as " +
                               client::KeyBase64(*protocol::X25519PublicKey(b))),
            std::string::npos)
      << listen->Stderr();
}

TEST(Cli, ListenCountAndSenderFilter) {
  RelayHarness relay;
  TempDir dir;
  Key32 b = NewKey();
  std::string key_b = dir.Write("b", client::KeyBase64(b) + "\n");
  Key32 b_pub = *protocol::X25519PublicKey(b);

  client::Options o;
  o.relay = Addr(relay.port());
  o.timeout = 5s;
  o.private_key = NewKey();
  auto wanted = client::BlockingClient::Connect(o);
  // The same options serve both clients, but each needs a key of its own, as the key is what
  // --from tells them apart by.
  o.private_key = NewKey();
  auto other = client::BlockingClient::Connect(o);
  ASSERT_TRUE(wanted.has_value() && other.has_value());

  auto listen = Start({kCli, "listen", Addr(relay.port()), "--key", key_b, "--count", "2", "--from",
                                client::KeyBase64((*wanted)->key())});
  ASSERT_TRUE(listen);
  // Three registrations: the two library clients, connected above, and the listener.
  ASSERT_TRUE(listen->WaitFor([&] { return relay.server().RegisteredCount() == 3; }, 10s)) << listen->Stderr();
  // Send returns an error that tests false on success, hence ASSERT_FALSE. Packets from the other
  // client must not use up --count: if they did, the listener would stop after "not this;" and
  // "one;" and never print "two;". The expected order rests only on packets from one and the same
  // connection.
  ASSERT_FALSE((*other)->Send(b_pub, protocol::AsBytes("not this;")));
  ASSERT_FALSE((*wanted)->Send(b_pub, protocol::AsBytes("one;")));
  ASSERT_FALSE((*other)->Send(b_pub, protocol::AsBytes("nor this;")));
  ASSERT_FALSE((*wanted)->Send(b_pub, protocol::AsBytes("two;")));
  auto st = listen->Wait(10s);
  ASSERT_TRUE(st.has_value()) << listen->Stdout();
  EXPECT_EQ(*st, 0) << listen->Stderr();
  EXPECT_EQ(listen->Stdout(), "one;two;");
}

TEST(Cli, PingReportsEveryRoundTripAndASummary) {
  RelayHarness relay;
  Ran r = RunProgram({kCli, "ping", Addr(relay.port()), "-c", "3", "-i", "20ms", "-s", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int seq = 0; seq < 3; ++seq) {
    EXPECT_NE(r.out.find("100 bytes from " + Addr(relay.port()) + ": seq=" + std::to_string(seq) + " time="),
              std::string::npos)
        << r.out;
  }
  // The loss figure follows from the counts: 3 sent and 3 received give 0.0%.
  EXPECT_NE(r.out.find("3 echoes transmitted, 3 received, 0 busy, 0.0% loss"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(rtt min/avg/max/p99 = [0-9.]+/[0-9.]+/[0-9.]+/[0-9.]+ ms)")))
      << r.out;
}

TEST(Cli, ProofAndRegionOptions) {
  const Key32 relay_priv = NewKey();
  auto server = relay::Server::NewServerWithPoP(true, relay_priv);
  ASSERT_TRUE(server.has_value());
  (*server)->RegionID = "lab";
  RelayHarness relay(std::move(*server));
  std::string relay_pub = client::KeyBase64(*protocol::X25519PublicKey(relay_priv));
  std::string other_pub = client::KeyBase64(*protocol::X25519PublicKey(NewKey()));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string part;  // in stdout for 0, in stderr otherwise
  };
  // The first two cases succeed with proof sent, with and without the relay's key and region being
  // checked. The others each break one condition: no proof, a region the relay does not report,
  // and a relay key that is not its own.
  const std::vector<Case> cases = {
      {{"--pop"}, 0, "proof of possession sent"},
      {{"--pop", "--relay-key", relay_pub, "--region", "lab"}, 0, "region \"lab\""},
      {{}, 1, "vorn-cli: relay error: registration proof required"},
      {{"--pop", "--region", "elsewhere"}, 1, "region mismatch: relay reports \"lab\", want \"elsewhere\""},
      {{"--pop", "--relay-key", other_pub}, 1, "relay key mismatch"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kCli, "ping", Addr(relay.port()), "-c", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran r = RunProgram(argv);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Success is described on standard output and failure on standard error, so the status decides
    // which stream is searched.
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.part), std::string::npos) << r.out << r.err;
  }
  // Through a relay map that carries the relay's key, every subcommand that
  // registers takes --pop; probe's registration needs it too.
  TempDir dir;
  const std::string map = dir.Write("lab.json", R"({"relays": [{"region": "lab", "addr": ")" + Addr(relay.port()) +
                                                    R"(", "stun": "127.0.0.1:1", "relay_key": ")" + relay_pub + R"("}]})");
  Ran probe = RunProgram({kCli, "probe", "--relay-map", map, "--pop", "--count", "1", "--timeout", "100ms"});
  EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
  EXPECT_TRUE(probe.out.ends_with("\nhome lab " + Addr(relay.port()) + "\n")) << probe.out;
  // The same map and relay as before, only without --pop. As this is the sole relay, its refusal
  // makes the whole probe fail with status 1.
  Ran bare = RunProgram({kCli, "probe", "--relay-map", map, "--count", "1", "--timeout", "100ms"});
  EXPECT_EQ(bare.status, 1) << bare.out;
  EXPECT_NE(bare.err.find("registration proof required"), std::string::npos) << bare.err;
  Ran ping = RunProgram({kCli, "ping", "--relay-map", map, "--pop", "-c", "1"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
}

TEST(Cli, AdmissionRefusals) {
  auto server = relay::Server::NewServer();
  // One place only, and the limit is set before the harness takes the server. The holder below
  // must stay in scope, since its registration is what fills the relay.
  server->admission = std::make_shared<relay::Admission>(relay::AdmissionLimits{.max_clients = 1});
  RelayHarness relay(std::move(server));
  auto holder = client::BlockingClient::Connect([&] {
    client::Options o;
    o.relay = Addr(relay.port());
    o.private_key = NewKey();
    return o;
  }());
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  Ran full = RunProgram({kCli, "ping", Addr(relay.port()), "-c", "1"});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("vorn-cli: relay error: relay at capacity"), std::string::npos) << full.err;
  // An empty list admits nobody. It is installed while the relay runs, and the next ping must get
  // this refusal instead of the capacity message above.
  relay.server().admission->SetAllowList(std::make_shared<const relay::AllowList>());
  Ran refused = RunProgram({kCli, "ping", Addr(relay.port()), "-c", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("vorn-cli: relay error: client not allowed"), std::string::npos) << refused.err;
}

// ---------------------------------------------------------------------------
// vorn-bench

TEST(Bench, RelayAndDirectRunsReportConsistentFigures) {
  RelayHarness relay;
  struct Case {
    std::vector<std::string> args;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {{Addr(relay.port()), "--threads", "2"}, "relay"},
      {{"--direct", "--threads", "2"}, "direct"},
      {{Addr(relay.port()), "--rate", "300"}, "relay"},
  };
  for (const auto& c : cases) {
    // The arguments common to all cases come first and each case adds its own. With 200ms of
    // warm-up and 1s of measuring, the 30s limit leaves ample room for a slow machine.
    std::vector<std::string> argv{kBench, "--pairs", "4", "--size", "200", "--duration", "1s", "--warmup", "200ms", "-q"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran r = RunProgram(argv, "", 30s);
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Drops whatever was printed before the last result object, so the checks below read only its
    // figures.
    std::string json = r.out.substr(r.out.rfind("{\"mode\":"));
    EXPECT_NE(json.find("\"mode\":\"" + c.mode + "\""), std::string::npos) << json;
    EXPECT_GT(JsonNumber(json, "delivered"), 0) << json;
    EXPECT_EQ(JsonNumber(json, "misrouted"), 0) << json;
    EXPECT_EQ(JsonNumber(json, "malformed"), 0) << json;
    EXPECT_EQ(JsonNumber(json, "reordered"), 0) << json;
    // Percentiles of one set of samples can only rise, from p50 through p99 to the maximum; any
    // other order would mean they were computed from different data.
    EXPECT_GE(JsonNumber(json, "p99_us"), JsonNumber(json, "p50_us")) << json;
    EXPECT_GE(JsonNumber(json, "max_us"), JsonNumber(json, "p99_us")) << json;
    // Every message is either delivered or counted lost.
    EXPECT_LE(JsonNumber(json, "received_total"), JsonNumber(json, "sent_total")) << json;
    if (c.mode == "direct") {
      EXPECT_EQ(JsonNumber(json, "lost"), 0) << json;
    }
    // Recognises the rated case by its last argument, the value of --rate; the others end in "2".
    if (c.args.back() == "300") {
      // 4 senders at 300 msg/s for 1 s; a relay this lightly loaded drops
      // nothing.
      EXPECT_NEAR(JsonNumber(json, "sent"), 1200, 600) << json;
      EXPECT_EQ(JsonNumber(json, "lost"), 0) << json;
    }
  }
}

TEST(Bench, IdleClientsStayRegisteredUntilStopped) {
  RelayHarness relay;
  auto p = Start({kBench, Addr(relay.port()), "--idle", "40", "--threads", "2", "-q"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] { return p->Stdout().find("\"registered\":40") != std::string::npos; }, 20s))
      << p->Stdout() << p->Stderr();
  // Compares the program's own claim with the relay's count, which has to agree as soon as the
  // line is printed.
  EXPECT_EQ(relay.server().RegisteredCount(), 40u);
  p->Signal(SIGTERM);
  auto st = p->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << p->Stderr();
  // Polled instead of checked once, as the relay may notice the closed connections only some time
  // after the process has gone.
  EXPECT_TRUE(Eventually([&] { return relay.server().RegisteredCount() == 0; }));
}

// ---------------------------------------------------------------------------
// TLS, against the vorn program.

class TlsRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp returns at once, and the test body does not run; a failed ASSERT further
    // down has the same effect, so the tests can rely on port_ being set.
    if (!std::filesystem::exists(kVorn)) GTEST_SKIP() << "the vorn program is not built";
    ASSERT_TRUE(WriteSelfSignedCert(dir_.path(), cert_));
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number
    // appears only in the log, which is why it is read back from there.
    vorn_ = Start({kVorn, "--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", "", "--tls-cert",
                            cert_.cert, "--tls-key", cert_.key, "--region-id", "tls-lab"});
    ASSERT_TRUE(vorn_);
    std::smatch m;
    static const std::regex re(R"(listening on 127\.0\.0\.1:(\d+))");
    ASSERT_TRUE(vorn_->WaitFor(
        [&] {
          std::string err = vorn_->Stderr();
          return std::regex_search(err, re);
        },
        10s))
        << vorn_->Stderr();
    // The search in the wait above ran on a string local to the lambda. It is repeated on a copy
    // that lives as long as m, since the port is read out of that match.
    std::string err = vorn_->Stderr();
    ASSERT_TRUE(std::regex_search(err, m, re));
    port_ = std::stoi(m[1]);
  }

  client::Options Opts() {
    client::Options o;
    o.relay = Addr(port_);
    // A fresh key on each call, so two clients made from these options are different peers.
    o.private_key = NewKey();
    o.timeout = 5s;
    o.tls.enabled = true;
    // The certificate is self-signed, so it serves as its own authority: trusting this one file is
    // enough to verify the relay.
    o.tls.ca_file = cert_.cert;
    return o;
  }

  TempDir dir_;
  CertFiles cert_;
  // Declared after dir_, so it is destroyed first: the process object goes before the directory
  // that holds its certificate and key.
  std::unique_ptr<Process> vorn_;
  int port_ = 0;
};

TEST_F(TlsRelay, VerificationOutcomes) {
  struct Case {
    const char* name;
    std::function<void(client::Options&)> set;
    bool ok;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {"ca file, address name", [](client::Options&) {}, true, ""},
      {"ca file, server name", [](client::Options& o) { o.tls.server_name = "relay.test"; }, true, ""},
      {"ca file, wrong name", [](client::Options& o) { o.tls.server_name = "other.test"; }, false,
       "certificate verify failed"},
      {"system store", [](client::Options& o) { o.tls.ca_file.clear(); }, false, "certificate verify failed"},
      {"insecure", [](client::Options& o) { o.tls.ca_file.clear(), o.tls.insecure = true; }, true, ""},
      {"missing ca file", [](client::Options& o) { o.tls.ca_file = "/nonexistent/ca.pem"; }, false,
       "tls: load CA file /nonexistent/ca.pem"},
      {"plain tcp", [](client::Options& o) { o.tls = {}; }, false, "relay closed the connection during registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::Options o = Opts();
    c.set(o);
    auto r = client::BlockingClient::Connect(o);
    // Must be an ASSERT: the branches below read the client or the error, and each exists only if
    // the outcome was the expected one.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ((*r)->region(), "tls-lab");
    } else {
      EXPECT_NE(r.error().message().find(c.err_part), std::string::npos) << r.error().message();
    }
  }
}

TEST_F(TlsRelay, DataEchoAndFinishOverTls) {
  auto a = client::BlockingClient::Connect(Opts());
  auto b = client::BlockingClient::Connect(Opts());
  ASSERT_TRUE(a.has_value() && b.has_value());
  Bytes big(protocol::kMaxRecvData, 0x5a);
  ASSERT_FALSE((*a)->Send((*b)->key(), big));
  // A single byte right after the large payload shows that the stream is still cut at the right
  // places once a big message has passed through TLS.
  ASSERT_FALSE((*a)->Send((*b)->key(), Bytes{1}));
  auto m1 = (*b)->Receive(5s);
  auto m2 = (*b)->Receive(5s);
  ASSERT_TRUE(m1.has_value() && m2.has_value());
  EXPECT_EQ(m1->data, big);
  EXPECT_EQ(m2->data, Bytes{1});
  auto echoed = (*a)->Echo(protocol::AsBytes("over tls"), 5s);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(Text(*echoed), "over tls");
  // Finish also reports an error that tests false when all went well.
  EXPECT_FALSE((*a)->Finish(5s));
}

TEST_F(TlsRelay, CliPingWithCaFile) {
  Ran r = RunProgram({kCli, "ping", Addr(port_), "-c", "2", "-i", "20ms", "--ca-file", cert_.cert, "--server-name",
                      "relay.test"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2 echoes transmitted, 2 received"), std::string::npos) << r.out;
}

TEST_F(TlsRelay, CliProbeTakesTlsOptionsAndChecksTheRegion) {
  // The relay's region is "tls-lab": listed under it, it is the home; listed
  // under another, it is skipped as misrouted, as ping skips it.
  auto map_for = [&](const std::string& region) {
    // The file is named after the region, so both maps can exist side by side. TLS and the server
    // name come from the map, while the trusted certificate is given on the command line.
    return dir_.Write(region + ".json", R"({"relays": [{"region": ")" + region + R"(", "addr": ")" + Addr(port_) +
                                            R"(", "stun": "127.0.0.1:1", "tls": true, "server_name": "relay.test"}]})");
  };
  // The two maps lead to the same relay and differ only in the region they claim for it.
  const std::string right = map_for("tls-lab"), wrong = map_for("ap-south");
  const std::vector<std::string> quick = {"--count", "1", "--timeout", "100ms"};
  auto probe = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {kCli, "probe"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), quick.begin(), quick.end());
    return RunProgram(argv);
  };
  Ran ok = probe({"--relay-map", right, "--ca-file", cert_.cert});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_TRUE(ok.out.ends_with("\nhome tls-lab " + Addr(port_) + "\n")) << ok.out;
  Ran insecure = probe({"--relay-map", right, "--insecure"});
  EXPECT_EQ(insecure.status, 0) << insecure.out << insecure.err;
  // Neither a CA file nor --insecure: the map alone does not make a self-signed certificate
  // acceptable, so the only relay is lost and the probe fails.
  Ran unverified = probe({"--relay-map", right});
  EXPECT_EQ(unverified.status, 1) << unverified.out;
  EXPECT_NE(unverified.err.find("certificate verify failed"), std::string::npos) << unverified.err;
  // The certificate is accepted here, so the failure comes from the region alone. With its only
  // relay skipped, probe must not print a home line.
  Ran misrouted = probe({"--relay-map", wrong, "--ca-file", cert_.cert});
  EXPECT_EQ(misrouted.status, 1) << misrouted.out;
  EXPECT_EQ(misrouted.out.find("\nhome "), std::string::npos) << misrouted.out;
  EXPECT_NE(misrouted.err.find("reports region \"tls-lab\", want \"ap-south\": skipped as misrouted"),
            std::string::npos)
      << misrouted.err;
  // The usage shows probe's defaults.
  Ran help = RunProgram({kCli, "-h"});
  EXPECT_NE(help.out.find("STUN requests per relay, 1 to 100 (default 3)"), std::string::npos);
  EXPECT_NE(help.out.find("time to wait for each STUN answer (default 500ms)"), std::string::npos);
}

}  // namespace
}  // namespace vorn::testing
