// The program under hostile load on its metrics endpoint and under low
// resource limits: requests that stall or overrun their bounds are refused
// or closed, concurrent scrapes under a process limit are all answered
// without the process falling over or growing threads, and after running
// out of file descriptors both listeners serve again.
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>

#include "support/metrics_scrape.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/timing.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

std::string Vorn() { return BuiltProgram("src/vorn/vorn"); }

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The number of threads of process `pid`, from /proc.
int ThreadsOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A relay with its metrics endpoint on an ephemeral loopback port.
struct Relay {
  explicit Relay(ProcessOptions opts = {})
      : process(Vorn(), {"--addr", "127.0.0.1:0", "--metrics-addr", "127.0.0.1:0", "--stun-listen", ""},
                std::move(opts)) {}

  // Waits for both listeners; false (with the output in `why`) otherwise.
  bool Started(std::string* why) {
    if (!process.WaitForStderr("metrics: serving on ") || !process.WaitForStderr(" listening on ")) {
      *why = process.Stderr();
      return false;
    }
    std::smatch m;
    std::string err = process.Stderr();
    if (!std::regex_search(err, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) return false;
    relay_port = static_cast<unsigned short>(std::stoi(m[1]));
    metrics_port = static_cast<unsigned short>(OtherListeningPort(process.pid(), relay_port));
    if (metrics_port == 0) *why = "no metrics listener found\n" + err;
    return metrics_port != 0;
  }

  unsigned short metrics_port = 0;
  unsigned short relay_port = 0;
  Process process;
};

// A plain TCP connection to a loopback port, held open.
class Raw {
 public:
  explicit Raw(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(ProgramLimits, HostileRequestsAreRefusedOrClosedWithinTheirBounds) {
  Relay relay;
  std::string why;
  ASSERT_TRUE(relay.Started(&why)) << why;

  struct Case {
    std::string name;
    std::string request;
    int status;  // the answer before the close; 0 for a close without one
  } cases[] = {
      {"header that never ends", "GET /metrics HTTP/1.1\r\nHost: x\r\n", 0},
      {"header that never starts", "", 0},
      {"body that stalls", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", 0},
      {"chunked body that stalls", "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab", 0},
      {"declared body over the bound", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", 413},
      {"chunked body over the bound",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(8192, 'b') +
           "\r\n",
       413},
      {"header over the bound", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n",
       431},
      {"malformed request", "NOT HTTP AT ALL\r\n\r\n", 400},
  };
  std::vector<std::unique_ptr<HttpConn>> conns;
  for (const auto& c : cases) {
    conns.push_back(std::make_unique<HttpConn>(relay.metrics_port));
    ASSERT_TRUE(conns.back()->connected());
    ASSERT_TRUE(conns.back()->Send(c.request)) << c.name;
  }
  // Scrapes keep working meanwhile.
  auto scrape = std::make_unique<HttpConn>(relay.metrics_port);
  auto r = scrape->Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(scrape->Send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(scrape->Read(Scaled(15s)));
  EXPECT_TRUE(scrape->WaitClosed(Scaled(15s)));
  scrape.reset();

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].status != 0) {
      auto answer = conns[i]->Read(Scaled(15s));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, cases[i].status);
      EXPECT_EQ(answer->Header("connection"), "close");
    }
    // Generous: the request bound is 5 s.
    EXPECT_TRUE(conns[i]->WaitClosed(Scaled(15s)));
    EXPECT_EQ(conns[i]->pending(), "");
  }

  // A full endpoint makes room for a new connection by closing the one
  // idle longest, so idle keep-alive connections cannot lock a scraper
  // out. The listener accepts in order, so an answer on the last one
  // within the cap means all before it are open; the first has waited
  // longest (it never sent a request).
  conns.clear();
  std::vector<std::unique_ptr<HttpConn>> held;
  for (int i = 0; i < 256; ++i) held.push_back(std::make_unique<HttpConn>(relay.metrics_port));
  ASSERT_TRUE(held.back()->Get("/metrics"));
  HttpConn extra(relay.metrics_port);
  r = extra.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(held.front()->WaitClosed(Scaled(10s)));
  r = held.back()->Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(relay.process.Wait(0ms), std::nullopt) << relay.process.Stderr();
}

TEST(ProgramLimits, BothListenersServeAgainAfterDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs a build without sanitizers (their runtimes need spare descriptors)";
#endif
  ProcessOptions opts;
  opts.nofile = 40;
  Relay relay(opts);
  std::string why;
  ASSERT_TRUE(relay.Started(&why)) << why;
  {
    HttpConn first(relay.metrics_port);
    auto r = first.Get("/metrics");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }

  // Relay clients take every descriptor the process has left.
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < 60; ++i) clients.push_back(std::make_unique<Raw>(relay.relay_port));
  ASSERT_TRUE(
      relay.process.WaitForStderr(": too many open files; retrying in 5ms (1 in this episode, 0s)", Scaled(10s)))
      << relay.process.Stderr();

  // The health endpoints still answer, through the descriptor the metrics
  // listener holds in reserve: the process serves (a liveness probe must
  // not restart it), but takes no new client (so it is not ready).
  HttpConn health(relay.metrics_port);
  auto live = health.Get("/healthz");
  ASSERT_TRUE(live) << relay.process.Stderr();
  EXPECT_EQ(live->status, 200);
  auto ready = health.Get("/readyz");
  ASSERT_TRUE(ready) << relay.process.Stderr();
  EXPECT_EQ(ready->status, 503);
  EXPECT_NE(ready->body.find("accept backing off (out of descriptors, buffers or memory)"), std::string::npos)
      << ready->body;

  // With the reserve in use, a scrape cannot be accepted now: the metrics
  // listener backs off and keeps its socket.
  HttpConn waiting(relay.metrics_port);
  ASSERT_TRUE(waiting.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(relay.process.WaitForStderr(
      "metrics: accept error: accept: too many open files; retrying in 5ms (1 in this episode, 0s)", Scaled(10s)))
      << relay.process.Stderr();

  clients.clear();
  // Both serve again: the waiting scrape is answered, and both loops report
  // the end of their episode.
  auto r = waiting.Read(Scaled(15s));
  ASSERT_TRUE(r) << relay.process.Stderr();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(relay.process.WaitForStderr("metrics: accept recovered after ", Scaled(10s))) << relay.process.Stderr();
  EXPECT_TRUE(relay.process.WaitForStderr("vorn: accept recovered after ", Scaled(10s))) << relay.process.Stderr();
  Raw late(relay.relay_port);
  EXPECT_TRUE(late.ok());
  auto ready_again = HttpConn(relay.metrics_port).Get("/readyz");
  ASSERT_TRUE(ready_again);
  EXPECT_EQ(ready_again->status, 200) << ready_again->body;

  // One retry line per episode and listener (no line per attempt), and the
  // metrics listener was never torn down or rebound.
  std::string err = relay.process.Stderr();
  EXPECT_EQ(Occurrences(err, "metrics: accept error: "), 1) << err;
  EXPECT_EQ(Occurrences(err, "vorn: accept: "), 1) << err;
  EXPECT_EQ(Occurrences(err, "metrics: serve stopped"), 0) << err;
  EXPECT_EQ(Occurrences(err, "metrics: bind "), 0) << err;
  EXPECT_EQ(Occurrences(err, "metrics: serving on "), 1) << err;
}

TEST(ProgramLimits, ConcurrentScrapesUnderAProcessLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the relay as an unprivileged user with a process limit";
  passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' to run the relay as";
  ProcessOptions opts;
  opts.nproc = 12;
  opts.run_as = std::make_pair(nobody->pw_uid, nobody->pw_gid);
  Relay relay(opts);
  std::string why;
  if (!relay.Started(&why)) {
    auto st = relay.process.Wait(1s);
    if (st == 126 || st == 127) GTEST_SKIP() << "cannot run the relay as 'nobody' here (status " << *st << ")";
    FAIL() << why;
  }
  {
    HttpConn first(relay.metrics_port);
    auto r = first.Get("/metrics");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  const int threads_before = ThreadsOf(relay.process.pid());
  ASSERT_GT(threads_before, 0);

  // 200 connections, each pipelining 5 scrapes.
  constexpr int kConns = 200, kPerConn = 5;
  std::vector<std::unique_ptr<HttpConn>> conns;
  std::string five;
  for (int i = 0; i < kPerConn; ++i) five += "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<HttpConn>(relay.metrics_port));
    ASSERT_TRUE(conns.back()->connected());
    ASSERT_TRUE(conns.back()->Send(five));
  }
  int answered = 0;
  for (auto& c : conns) {
    for (int i = 0; i < kPerConn; ++i) {
      auto r = c->Read(30s);
      if (!r) break;
      if (r->status == 200) ++answered;
    }
  }
  EXPECT_EQ(answered, kConns * kPerConn);
  EXPECT_EQ(relay.process.Wait(0ms), std::nullopt) << relay.process.Stderr();
  EXPECT_EQ(ThreadsOf(relay.process.pid()), threads_before);
}

}  // namespace
}  // namespace vorn::testing
