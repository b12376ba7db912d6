// The vorn program as a child process, as a fleet deploys, upgrades and
// sizes it: the drain at shutdown, /readyz while draining, and the number
// of event loops (the setting, the affinity mask, a cgroup v1 CPU quota).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <filesystem>
#include <fstream>
#include <regex>

#include "protocol/frame.h"
#include "support/http.h"
#include "support/process.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Vorn() { return BuiltProgram("src/vorn/vorn"); }

int ListeningPort(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) return 0;
  return std::stoi(m[1]);
}

// The status code of an HTTP response, 0 for none.
int Status(const std::string& response) {
  std::smatch m;
  if (!std::regex_search(response, m, std::regex(R"(^HTTP/1\.\d (\d{3}) )"))) return 0;
  return std::stoi(m[1]);
}

// The value of an unlabelled or labelled series in a scrape, -1 if absent.
double Series(const std::string& scrape, const std::string& series) {
  std::size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + series.size() + 2));
}

// A relay with its metrics endpoint, started with `args` on top.
struct Relay {
  explicit Relay(std::vector<std::string> args, ProcessOptions opts = {}, std::string program = Vorn(),
                 std::vector<std::string> before = {})
      : metrics_port(FreePort()), process(program, Args(before, args), std::move(opts)) {}

  std::vector<std::string> Args(std::vector<std::string> before, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"--addr", "127.0.0.1:0", "--metrics-addr",
                                  "127.0.0.1:" + std::to_string(metrics_port), "--stun-listen", ""};
    a.insert(a.end(), args.begin(), args.end());
    before.insert(before.end(), a.begin(), a.end());
    return before;
  }
  bool Started() {
    if (!process.WaitForStderr("metrics: serving on ") || !process.WaitForStderr(" listening on ")) return false;
    port = ListeningPort(process.Stderr());
    return port > 0;
  }
  std::string Get(const std::string& path) { return HttpGet(metrics_port, path); }

  int metrics_port;
  int port = 0;
  Process process;
};

// A registered client on a raw socket.
struct Client {
  Client(int port, std::uint16_t id) : fd(ConnectLoopback(port)) {
    std::vector<std::uint8_t> reg = {0xDE, 0x12, 0xFE, 0x34, protocol::kRegister, 0, 32};
    reg.resize(7 + 32, 0x5a);
    reg[7] = static_cast<std::uint8_t>(id >> 8);
    reg[8] = static_cast<std::uint8_t>(id);
    if (fd >= 0) sent = ::send(fd, reg.data(), reg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reg.size());
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // Reads the REGISTER_ACK (header and region payload).
  bool Acked() {
    std::uint8_t h[7];
    if (!sent || ::recv(fd, h, 7, MSG_WAITALL) != 7 || h[4] != protocol::kRegisterAck) return false;
    std::size_t len = (h[5] << 8) | h[6];
    std::vector<std::uint8_t> payload(len);
    return len == 0 || ::recv(fd, payload.data(), len, MSG_WAITALL) == static_cast<ssize_t>(len);
  }
  int fd = -1;
  bool sent = false;
};

// Waits until each client's connection ends (EOF or an error) and answers
// the moments, at most until `deadline`; a client still open then has none.
std::vector<std::optional<Clock::time_point>> WaitForCloses(std::vector<std::unique_ptr<Client>>& clients,
                                                            Clock::time_point deadline) {
  std::vector<std::optional<Clock::time_point>> closed(clients.size());
  std::size_t left = clients.size();
  while (left > 0 && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (closed[i]) continue;
      fds.push_back({clients[i]->fd, POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    const Clock::time_point now = Clock::now();
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      char b[256];
      ssize_t n = ::recv(fds[k].fd, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) continue;  // a frame (none is expected); still open
      closed[which[k]] = now;
      --left;
    }
  }
  return closed;
}

TEST(ProgramDrain, ClosesClientsSpreadOverThePeriodWhileUnready) {
  constexpr int kClients = 300;
  constexpr auto kPeriod = 3s;
  Relay relay({"--drain-period", "3s"});
  ASSERT_TRUE(relay.Started()) << relay.process.Stderr();
  EXPECT_EQ(Status(relay.Get("/readyz")), 200);

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(relay.port, static_cast<std::uint16_t>(i)));
    ASSERT_TRUE(clients.back()->Acked()) << "client " << i << "\n" << relay.process.Stderr();
  }
  // No client has been closed before the signal.
  std::vector<pollfd> fds;
  for (auto& c : clients) fds.push_back({c->fd, POLLIN, 0});
  ASSERT_EQ(::poll(fds.data(), fds.size(), 0), 0);
  std::string before = relay.Get("/metrics");
  EXPECT_EQ(Series(before, "qel_vorn_clients_closed_total{reason=\"drain\"}"), 0) << before;

  const Clock::time_point signalled = Clock::now();
  relay.process.Signal(SIGTERM);
  // Unready within 100 ms; the relay port refuses new connections.
  Clock::time_point unready{};
  while (Clock::now() < signalled + 2s) {
    if (Status(relay.Get("/readyz")) == 503) {
      unready = Clock::now();
      break;
    }
  }
  ASSERT_NE(unready, Clock::time_point{}) << "/readyz never answered 503";
  EXPECT_LE(unready - signalled, 100ms);
  EXPECT_EQ(Status(relay.Get("/healthz")), 200);
  EXPECT_EQ(ConnectLoopback(relay.port), -1);

  auto closed = WaitForCloses(clients, signalled + kPeriod + 5s);
  // Every client closed after the signal, spread over the period: no tenth
  // of it holds more than a quarter of them.
  std::array<int, 10> buckets{};
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(closed[i]) << "client " << i << " still open\n" << relay.process.Stderr();
    auto at = *closed[i] - signalled;
    ASSERT_GE(at, 0ns);
    auto b = std::min<long>(9, static_cast<long>(at * 10 / kPeriod));
    ++buckets[static_cast<std::size_t>(b)];
  }
  for (int b = 0; b < 10; ++b) EXPECT_LE(buckets[b], kClients / 4) << "tenth " << b;
  // Not one wave: the last close comes well after the first.
  auto [first, last] = std::minmax_element(closed.begin(), closed.end());
  EXPECT_GE(**last - **first, kPeriod / 2);

  auto status = relay.process.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string err = relay.process.Stderr();
  // The drain's lines come in this order; the relay's own closes may log
  // their cut reads ("decode from ...") in between.
  std::regex lines(
      "vorn: shutdown signal received\n"
      "(?:.*\n)*?\\S+ \\S+ vorn: draining 300 clients over 3s\n"
      "(?:.*\n)*?\\S+ \\S+ vorn: drain ended after [0-9.]+m?s: 300 of 300 clients closed, 0 still registered\n"
      "(?:.*\n)*?\\S+ \\S+ vorn: stopped\n");
  EXPECT_TRUE(std::regex_search(err, lines)) << err;
}

TEST(ProgramDrain, ASecondSignalEndsTheDrainAtOnce) {
  Relay relay({}, WithEnv({{"VORN_DRAIN_PERIOD", "1m"}}));
  ASSERT_TRUE(relay.Started()) << relay.process.Stderr();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(relay.port, static_cast<std::uint16_t>(i)));
    ASSERT_TRUE(clients.back()->Acked());
  }
  relay.process.Signal(SIGINT);
  ASSERT_TRUE(relay.process.WaitForStderr("vorn: draining 4 clients over 1m0s\n")) << relay.process.Stderr();
  // The first close comes after 15 s: the metrics are still served.
  EXPECT_EQ(Status(relay.Get("/readyz")), 503);
  EXPECT_NE(relay.Get("/metrics").find("\nqel_vorn_clients_active 4\n"), std::string::npos);
  relay.process.Signal(SIGTERM);
  auto status = relay.process.Wait(5s);
  ASSERT_TRUE(status) << relay.process.Stderr();
  EXPECT_EQ(*status, 0);
  std::string err = relay.process.Stderr();
  EXPECT_TRUE(std::regex_search(
      err, std::regex("vorn: drain ended after [0-9.]+m?s: 0 of 4 clients closed, 4 still registered \\(cut short "
                      "by a second signal\\)\n\\S+ \\S+ vorn: stopped\n")))
      << err;
}

TEST(ProgramDrain, BadSettingsStopStartUp) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string want;
  } cases[] = {
      {{}, {{"VORN_DRAIN_PERIOD", "soon"}}, 1, "vorn: VORN_DRAIN_PERIOD: invalid duration \"soon\"\n"},
      {{}, {{"VORN_EVENT_LOOPS", "two"}}, 1, "vorn: VORN_EVENT_LOOPS: invalid number \"two\"\n"},
      {{"--event-loops", "1025"}, {}, 1, "vorn: --event-loops: 1025 is above 1024\n"},
      {{"--drain-period", "-1s"}, {}, 2, "invalid value \"-1s\" for flag -drain-period: parse error\n"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", ""};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(Vorn(), args, WithEnv(c.env));
    auto status = p.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    EXPECT_NE(p.Stderr().find(c.want), std::string::npos) << p.Stderr();
  }
  // The command line overrides a bad variable.
  Process p(Vorn(), {"--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", "", "--drain-period", "2s"},
            WithEnv({{"VORN_DRAIN_PERIOD", "soon"}}));
  EXPECT_TRUE(p.WaitForStderr(" listening on ")) << p.Stderr();
}

// While --max-clients clients are registered, new ones are refused: the
// relay is not ready, and is again once one leaves.
TEST(ProgramReadiness, NotReadyWhileMaxClientsAreRegistered) {
  Relay relay({"--max-clients", "2"});
  ASSERT_TRUE(relay.Started()) << relay.process.Stderr();
  EXPECT_EQ(Status(relay.Get("/readyz")), 200);
  auto first = std::make_unique<Client>(relay.port, 1);
  Client second(relay.port, 2);
  ASSERT_TRUE(first->Acked());
  ASSERT_TRUE(second.Acked());
  std::string full = relay.Get("/readyz");
  EXPECT_EQ(Status(full), 503) << full;
  EXPECT_NE(full.find("not ready: max-clients reached"), std::string::npos) << full;
  EXPECT_EQ(Status(relay.Get("/healthz")), 200);
  first.reset();
  EXPECT_TRUE(relay.process.WaitFor([&] { return Status(relay.Get("/readyz")) == 200; }, Scaled(10s)));
}

// ---- Event loops.

double LoopsGauge(Relay& relay) { return Series(relay.Get("/metrics"), "qel_vorn_event_loops"); }

TEST(ProgramEventLoops, TheSettingTheAffinityMaskAndTheirLines) {
  {
    Relay relay({"--event-loops", "3"});
    ASSERT_TRUE(relay.Started()) << relay.process.Stderr();
    EXPECT_EQ(LoopsGauge(relay), 3);
    EXPECT_NE(relay.process.Stderr().find("vorn 3 event loops (--event-loops)\n"), std::string::npos);
  }
  {
    Relay relay({}, WithEnv({{"VORN_EVENT_LOOPS", "5"}}));
    ASSERT_TRUE(relay.Started()) << relay.process.Stderr();
    EXPECT_EQ(LoopsGauge(relay), 5);
    // The line names where the setting came from.
    EXPECT_NE(relay.process.Stderr().find("vorn 5 event loops (VORN_EVENT_LOOPS)\n"), std::string::npos)
        << relay.process.Stderr();
  }
  // By default one per CPU of the affinity mask (a quota, if any, is at
  // least one CPU), and the line says so.
  if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "taskset not installed (Debian package util-linux)";
  Relay relay({}, {}, "/usr/bin/taskset", {"-c", "0", Vorn()});
  ASSERT_TRUE(relay.Started()) << relay.process.Stderr();
  EXPECT_EQ(LoopsGauge(relay), 1);
  EXPECT_NE(relay.process.Stderr().find("vorn 1 event loops ("), std::string::npos) << relay.process.Stderr();
  EXPECT_NE(relay.process.Stderr().find("CPU affinity: 1 CPUs"), std::string::npos) << relay.process.Stderr();
}

// A refused request for short time slices (here: the round-robin
// real-time policy, which the request leaves alone; SCHED_IDLE would do as
// well but starves the relay while other tests keep the cores busy) is
// said once, not once per loop, and the relay serves on.
TEST(ProgramEventLoops, ARefusedTimeSliceIsLoggedOnce) {
  if (::access("/usr/bin/chrt", X_OK) != 0) GTEST_SKIP() << "chrt not installed (Debian package util-linux)";
  if (std::system("/usr/bin/chrt --rr 1 /bin/true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no right to choose a real-time policy here";
  Relay relay({"--event-loops", "3"}, {}, "/usr/bin/chrt", {"--rr", "1", Vorn()});
  ASSERT_TRUE(relay.Started()) << relay.process.Stderr();
  EXPECT_EQ(LoopsGauge(relay), 3);
  const std::string line = "vorn: event loops run with the scheduler's default time slice: scheduling policy 2 is not "
                           "SCHED_OTHER or SCHED_BATCH\n";
  ASSERT_TRUE(relay.process.WaitForStderr(line)) << relay.process.Stderr();
  const std::string err = relay.process.Stderr();
  auto at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
}

// A child of the cgroup v1 cpu hierarchy with a CFS quota, removed at the
// end; `error` says why it could not be made.
struct CpuGroup {
  explicit CpuGroup(long quota_us, long period_us) {
    for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      if (std::filesystem::exists(std::string(root) + "/cpu.cfs_quota_us")) {
        dir = std::string(root) + "/vorn-test-" + std::to_string(::getpid());
        break;
      }
    }
    if (dir.empty()) {
      error = "no cgroup v1 cpu hierarchy with CFS quotas";
      return;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
      error = "mkdir " + dir + ": " + std::strerror(errno);
      dir.clear();
      return;
    }
    std::ofstream(dir + "/cpu.cfs_period_us") << period_us;
    std::ofstream quota(dir + "/cpu.cfs_quota_us");
    quota << quota_us;
    quota.close();
    if (!quota) error = "cannot set a quota in " + dir;
  }
  ~CpuGroup() {
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
  std::string dir;
  std::string error;
};

TEST(ProgramEventLoops, FollowACgroupV1CpuQuota) {
  if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "needs 2 CPUs to see a quota cap the loops";
  CpuGroup group(50000, 100000);  // half a CPU
  if (!group.error.empty()) GTEST_SKIP() << group.error;
  // The shell moves itself into the group, then becomes the relay.
  Relay relay({}, {}, "/bin/sh", {"-c", "echo $$ > " + group.dir + "/cgroup.procs && exec \"$0\" \"$@\"", Vorn()});
  ASSERT_TRUE(relay.Started()) << relay.process.Stderr();
  EXPECT_EQ(LoopsGauge(relay), 1);
  EXPECT_TRUE(std::regex_search(relay.process.Stderr(),
                                std::regex("vorn 1 event loops \\(cgroup CPU quota: 0\\.5 CPUs, CPU affinity: \\d+ "
                                           "CPUs\\)\n")))
      << relay.process.Stderr();
  relay.process.Signal(SIGTERM);
  EXPECT_EQ(relay.process.Wait(), 0);
}

}  // namespace
}  // namespace vorn::testing
