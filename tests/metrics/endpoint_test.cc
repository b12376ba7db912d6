#include "vorn/serve_metrics.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "metrics/collectors.h"
#include "metrics/registry.h"
#include "support/metrics_scrape.h"
#include "support/ports.h"
#include "support/timing.h"
#include "vorn/health.h"

namespace vorn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Clock;
using testing::HttpConn;
using testing::LogCapture;
using namespace std::chrono_literals;

metrics::Counter& hits = metrics::MustNewCounter({.name = "vorn_test_endpoint_hits_total", .help = "Hits."});

// The exposition line of the hit counter as it stands now: the counter is
// process-wide, so a test expects what it added on top of earlier tests.
std::string HitsLine() { return "\nvorn_test_endpoint_hits_total " + std::to_string(hits.Value()) + "\n"; }
metrics::CounterVec& drops = metrics::MustPreheatCounterVec(
    {.name = "vorn_test_endpoint_drops_total", .help = "Drops."}, "reason", {"rate_limited", "too_short"});

// Runs ServeMetrics on an io_context of its own thread.
class Endpoint {
 public:
  explicit Endpoint(std::string address, MetricsLimits limits = {}) {
    asio::co_spawn(ctx_, ServeMetrics(shutdown_, std::move(address), limits), [this](std::exception_ptr e) {
      failed_ = e != nullptr;
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~Endpoint() {
    shutdown_.Cancel();
    if (!WaitEnded(15s)) ADD_FAILURE() << "the endpoint task did not end after shutdown";
    // Scrapes still under way hold the context's work; they end within the
    // handler's bound. Past that, stop the context rather than hang.
    std::thread stopper([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 15s, [&] { return joined_; })) ctx_.stop();
    });
    thread_.join();
    {
      std::lock_guard lock(mu_);
      joined_ = true;
      cv_.notify_all();
    }
    stopper.join();
    EXPECT_FALSE(failed_);
  }

  void Shutdown() { shutdown_.Cancel(); }

  // True when the task ended within `timeout`.
  bool WaitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

 private:
  asio::io_context ctx_;
  ShutdownContext shutdown_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool joined_ = false;
  std::atomic<bool> failed_{false};
};

// Seconds between an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") and now;
// a large number when the text is not such a date.
long DateHeaderAge(const std::string& date) {
  std::tm t{};
  const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t);
  if (end == nullptr || *end != '\0' || date.size() != 29) return 1L << 30;
  return static_cast<long>(std::time(nullptr) - ::timegm(&t));
}

std::string Loopback(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// The port an endpoint started on "127.0.0.1:0" bound, once it logged that
// it serves: the one listening socket of this test process; 0 otherwise.
unsigned short ServingPort(LogCapture& log) {
  if (!log.WaitFor("metrics: serving on 127.0.0.1:0", testing::Scaled(10s))) return 0;
  std::set<int> ports = testing::ListeningTcpPorts(::getpid());
  return ports.size() == 1 ? static_cast<unsigned short>(*ports.begin()) : 0;
}

// An endpoint serving on an ephemeral loopback port.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = std::make_unique<Endpoint>(Loopback(0));
    port_ = ServingPort(log_);
    ASSERT_NE(port_, 0);
    address_ = Loopback(port_);
  }
  void TearDown() override { endpoint_.reset(); }

  LogCapture log_;
  unsigned short port_ = 0;
  std::string address_;
  std::unique_ptr<Endpoint> endpoint_;
};

TEST(BindDelayTest, DoublesUpToAMinute) {
  std::vector<std::string> seen;
  std::chrono::seconds d = kMetricsFirstBindDelay;
  for (int i = 0; i < 8; ++i, d = NextBindDelay(d)) seen.push_back(FormatDuration(d));
  EXPECT_THAT(seen, ElementsAre("2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s", "1m0s"));
}

TEST_F(EndpointTest, ServesTheOneRouteForAnyMethod) {
  hits.Add(3);
  drops.WithLabelValues({"too_short"}).Inc();
  const std::string hits_line = HitsLine();
  const std::string too_short = std::to_string(drops.WithLabelValues({"too_short"}).Value());
  struct Case {
    std::string request;
    int status;
    std::string_view content_type;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nx=1", 200,
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"PUT /metrics?debug=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404, "text/plain; charset=utf-8"},
      {"GET /metrics/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "text/plain; charset=utf-8"},
      {"GET /metricsx HTTP/1.1\r\nHost: x\r\n\r\n", 404, "text/plain; charset=utf-8"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpConn conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("content-type"), c.content_type);
    // Every answer is dated; the scrape's body depends on Accept and
    // Accept-Encoding, which caches are told.
    EXPECT_LE(std::abs(DateHeaderAge(r->Header("date"))), 60) << r->Header("date");
    EXPECT_EQ(r->Header("vary"), c.status == 200 ? "Accept, Accept-Encoding" : "");
    if (c.status == 404) {
      EXPECT_EQ(r->body, "404 page not found\n");
    } else {
      EXPECT_THAT(r->body, HasSubstr(hits_line));
      EXPECT_THAT(r->body, HasSubstr("\nvorn_test_endpoint_drops_total{reason=\"rate_limited\"} 0\n"
                                     "vorn_test_endpoint_drops_total{reason=\"too_short\"} " +
                                     too_short + "\n"));
    }
  }
}

TEST_F(EndpointTest, KeepsTheConnectionAndGathersAfreshPerRequest) {
  HttpConn conn(port_);
  hits.Add(1);
  auto first = conn.Get("/metrics");
  ASSERT_TRUE(first);
  EXPECT_THAT(first->body, HasSubstr(HitsLine()));

  // HEAD: the headers, with the length the body would have, and no body: the
  // next answer on the connection starts right after them.
  hits.Add(1);
  ASSERT_TRUE(conn.Send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = conn.Read(15s, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_GT(std::stoul(head->Header("content-length")), 100u);

  auto gz = conn.Get("/metrics", "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->status, 200);
  EXPECT_EQ(gz->Header("content-encoding"), "gzip");
  auto body = testing::Gunzip(gz->body);
  ASSERT_TRUE(body);
  EXPECT_THAT(*body, HasSubstr(HitsLine()));

  // Two requests sent at once are answered in order.
  ASSERT_TRUE(conn.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = conn.Read();
  auto b = conn.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(b->status, 200);

  // "Connection: close" ends it after the answer.
  auto last = conn.Get("/metrics", "Connection: close\r\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_TRUE(conn.WaitClosed(5s));
}

// Counts how often a scrape gathers it.
class GatherCounter : public metrics::Collector {
 public:
  std::vector<metrics::Desc> Describe() const override { return {{"vorn_test_gathered", "Gathered.", {}}}; }
  Error Collect(std::vector<metrics::FamilySnapshot>& out) const override {
    metrics::FamilySnapshot f;
    f.name = "vorn_test_gathered";
    f.help = "Gathered.";
    f.type = metrics::Type::kGauge;
    f.samples.push_back({{}, static_cast<double>(++gathered)});
    out.push_back(std::move(f));
    return Error();
  }
  mutable std::atomic<int> gathered{0};
};

TEST_F(EndpointTest, HealthAndReadinessInPlainTextWithoutGathering) {
  static auto* counter = [] {
    auto c = std::make_shared<GatherCounter>();
    metrics::MustRegister(c);
    return c.get();
  }();
  app::Readiness& readiness = app::ProcessReadiness();
  struct Case {
    bool accepting, draining;
    int ready_status;
    std::string ready_body;
  } cases[] = {
      {false, false, 503, "not ready: relay listener not accepting\n"},
      {true, false, 200, "ok\n"},
      {true, true, 503, "not ready: draining\n"},
      {false, true, 503, "not ready: draining\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ready_body);
    readiness.SetAccepting(c.accepting);
    readiness.SetDraining(c.draining);
    const int gathered = counter->gathered.load();
    HttpConn conn(port_);
    auto health = conn.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");
    EXPECT_EQ(health->Header("content-type"), "text/plain; charset=utf-8");
    auto ready = conn.Get("/readyz?verbose");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, c.ready_status);
    EXPECT_EQ(ready->body, c.ready_body);
    EXPECT_EQ(ready->Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(counter->gathered.load(), gathered);
    // A scrape on the same connection does gather: the counter can move.
    auto scrape = conn.Get("/metrics");
    ASSERT_TRUE(scrape);
    EXPECT_EQ(counter->gathered.load(), gathered + 1);
  }
  // Neighbouring paths are not health endpoints.
  HttpConn conn(port_);
  for (const char* path : {"/healthz/", "/ready", "/health"}) {
    auto r = conn.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  readiness.SetAccepting(false);
  readiness.SetDraining(false);
}

// The request bound is a setting (5 s by default); 1 s here.
TEST(EndpointLimitsTest, CutsASlowRequestHeaderButNotAnIdleConnection) {
  LogCapture log;
  MetricsLimits limits;
  limits.request = 1s;
  Endpoint endpoint(Loopback(0), limits);
  const unsigned short port = ServingPort(log);
  ASSERT_NE(port, 0);
  HttpConn idle(port), later(port), slow(port);
  ASSERT_TRUE(idle.Get("/metrics"));
  ASSERT_TRUE(later.Get("/metrics"));

  // A first request whose header is still incomplete after the bound.
  auto start = Clock::now();
  ASSERT_TRUE(slow.Send("GET /metrics HTTP/1.1\r\n"));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(slow.Send("Host: x\r\n"));
  EXPECT_TRUE(slow.WaitClosed(10s));
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_EQ(slow.pending(), "");

  // Idle for longer than the bound between requests is fine...
  auto r = idle.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // ...but a later request's header has the bound from its first byte.
  start = Clock::now();
  ASSERT_TRUE(later.Send("GET /met"));
  EXPECT_TRUE(later.WaitClosed(10s));
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_EQ(later.pending(), "");
}

// A full endpoint makes room for a new connection by closing the one idle
// longest, so idle keep-alive connections cannot lock a scraper out.
TEST(EndpointLimitsTest, FullOfIdleConnectionsEvictsTheIdlest) {
  LogCapture log;
  MetricsLimits limits;
  limits.connections = 2;
  Endpoint endpoint(Loopback(0), limits);
  const unsigned short port = ServingPort(log);
  ASSERT_NE(port, 0);
  HttpConn a(port), b(port);
  ASSERT_TRUE(a.Get("/metrics"));
  ASSERT_TRUE(b.Get("/metrics"));  // a has been idle longer

  HttpConn c(port);
  auto r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(a.WaitClosed(5s));
  ASSERT_TRUE(b.Get("/metrics"));  // b stays

  // Now c has been idle longer than b.
  HttpConn d(port);
  ASSERT_TRUE(d.Get("/metrics"));
  EXPECT_TRUE(c.WaitClosed(5s));
  ASSERT_TRUE(b.Get("/metrics"));
}

TEST(EndpointLimitsTest, ClosesIdleConnectionsAndServesOneSocketWithoutAListener) {
  LogCapture log;
  MetricsLimits limits;
  limits.idle = 1s;
  Endpoint endpoint(Loopback(0), limits);
  const unsigned short port = ServingPort(log);
  ASSERT_NE(port, 0);
  HttpConn c(port);
  auto r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(c.WaitClosed(10s));  // idle past its bound

  // One end of a local socket pair served directly, as a fuzzer would: a
  // pipelined scrape and a 404, then the end of the stream.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  asio::io_context ctx;
  tcp::socket server_end(ctx);
  server_end.assign(tcp::v4(), sv[0]);
  std::atomic<bool> ended{false};
  asio::co_spawn(ctx, ServeMetricsConnection(std::move(server_end)), [&](std::exception_ptr e) {
    EXPECT_EQ(e, nullptr);
    ended = true;
  });
  std::thread runner([&] { ctx.run(); });
  std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(sv[1], req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{sv[1], POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) break;
    ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(sv[1]);
  runner.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(got, HasSubstr("404 page not found\n"));
}

TEST_F(EndpointTest, ShutdownClosesTheListenerAndConnectionsWithoutALine) {
  HttpConn served(port_), waiting(port_);
  ASSERT_TRUE(served.Get("/metrics"));
  size_t lines = log_.Lines().size();

  auto start = Clock::now();
  endpoint_->Shutdown();
  EXPECT_TRUE(endpoint_->WaitEnded(5s));
  EXPECT_TRUE(served.WaitClosed(5s));
  EXPECT_TRUE(waiting.WaitClosed(5s));
  // Well before the 5 s header limit could have cut the waiting one.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_FALSE(HttpConn(port_).connected());
  EXPECT_EQ(log_.Lines().size(), lines);
}

// The descriptor of the socket listening on 127.0.0.1:port in this process.
int ListenerFd(unsigned short port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage ss{};
    len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port) return fd;
  }
  return -1;
}

TEST_F(EndpointTest, RebindsAtOnceWhenServingFails) {
  int fd = ListenerFd(port_);
  ASSERT_GE(fd, 0);
  // Shutting a listening socket down makes its accept fail for good.
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  ASSERT_TRUE(log_.WaitForCount(3, testing::Scaled(10s)));
  EXPECT_THAT(log_.Lines(), ElementsAre("metrics: serving on " + Loopback(0),
                                        "metrics: serve stopped: accept: invalid argument; rebinding",
                                        "metrics: serving on " + Loopback(0)));
  // Bound again on the address as configured: a new ephemeral port.
  std::set<int> ports = testing::ListeningTcpPorts(::getpid());
  ports.erase(port_);
  ASSERT_EQ(ports.size(), 1u);
  HttpConn conn(static_cast<unsigned short>(*ports.begin()));
  auto r = conn.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(EndpointBindTest, RetriesABusyPortUntilItIsFree) {
  LogCapture log;
  unsigned short port = testing::FreePort();
  const std::string address = Loopback(port);
  auto blocker = std::make_unique<testing::Listener>(port);
  ASSERT_TRUE(blocker->ok());

  Endpoint endpoint(address);
  const std::string failed = "metrics: bind " + address + " failed: bind: address already in use; retrying in 2s";
  ASSERT_TRUE(log.WaitFor(failed, 5s));
  blocker.reset();
  ASSERT_TRUE(log.WaitFor("metrics: serving on " + address, 10s));
  EXPECT_THAT(log.Lines(), ElementsAre(failed, "metrics: serving on " + address));
  HttpConn conn(port);
  auto r = conn.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(EndpointBindTest, RetriesABadAddressWithAGrowingDelayUntilShutdown) {
  LogCapture log;
  Endpoint endpoint("nonsense");
  const std::string failed = "metrics: bind nonsense failed: address nonsense: missing port in address; retrying in ";
  ASSERT_TRUE(log.WaitFor(failed + "4s", 10s));
  EXPECT_THAT(log.Lines(), ElementsAre(failed + "2s", failed + "4s"));
  // Shutdown during the 4 s wait ends the task at once, without a line.
  endpoint.Shutdown();
  EXPECT_TRUE(endpoint.WaitEnded(2s));
  EXPECT_EQ(log.Lines().size(), 2u);
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, metrics::Init);
}

TEST_F(EndpointTest, ExpositionPassesPromtool) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  InitOnce();
  HttpConn conn(port_);
  auto r = conn.Get("/metrics");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("\nprocess_start_time_seconds "));
  EXPECT_THAT(r->body, HasSubstr("\ncxx_runtime_build_info{compiler=\""));

  auto dir = std::filesystem::temp_directory_path() / ("vorn-promtool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "metrics.txt") << r->body;
  std::string cmd = "timeout 60 /usr/bin/promtool check metrics < " + (dir / "metrics.txt").string() + " > " +
                    (dir / "out.txt").string() + " 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream in(dir / "out.txt");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out, "");
}

// A child process, killed and reaped when this object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

TEST_F(EndpointTest, RealPrometheusScrapesTheTarget) {
  if (::access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "prometheus not installed (Debian package prometheus)";
  InitOnce();
  hits.Add(5);
  auto dir = std::filesystem::temp_directory_path() / ("vorn-prometheus-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "prometheus.yml") << "global:\n"
                                           "  scrape_interval: 1s\n"
                                           "  scrape_timeout: 1s\n"
                                           "scrape_configs:\n"
                                           "  - job_name: vorn\n"
                                           "    static_configs:\n"
                                           "      - targets: ['"
                                        << address_ << "']\n";
  unsigned short web = testing::FreePort();
  {
    Child prometheus({"/usr/bin/prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (dir / "data").string(), "--web.listen-address=" + Loopback(web),
                      "--log.level=error"});
    // The target is up, and the scraped counter is queryable.
    std::string last;
    bool up = false, value = false;
    auto deadline = Clock::now() + 90s;
    while (Clock::now() < deadline && !(up && value)) {
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(prometheus.running()) << "prometheus exited";
      HttpConn api(web);
      if (!api.connected()) continue;
      if (!up) {
        auto r = api.Get("/api/v1/targets");
        if (r) last = r->body;
        up = r && r->body.find("\"health\":\"up\"") != std::string::npos;
        continue;
      }
      auto r = api.Get("/api/v1/query?query=vorn_test_endpoint_hits_total");
      if (r) last = r->body;
      value = r && r->body.find("\"" + std::to_string(hits.Value()) + "\"]") != std::string::npos;
    }
    EXPECT_TRUE(up && value) << last;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn
