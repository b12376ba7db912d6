// The accept loop: back-off episodes, their log lines and counters, final
// errors and shutdown; with a scripted listener where a fault cannot be
// produced on demand, and with real EMFILE from a relay process whose open
// files are limited. Also the number of event loops accepted connections are
// spread over.
#include <gtest/gtest.h>
#include <sched.h>

#include <deque>
#include <regex>
#include <cstring>
#include <new>

#include "support/process.h"
#include "support/relay_harness.h"

namespace vorn::testing {
namespace {

using relay::AcceptErrnoReason;
using relay::NextAcceptRetryDelay;

Error Sys(int code) { return Error::Wrap("accept tcp 127.0.0.1:1", Error::FromCode(std::error_code(code, std::system_category()))); }

TEST(AcceptLoop, DelaySequenceAndReasons) {
  std::vector<int> want_ms = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000};
  std::chrono::nanoseconds d{0};
  for (int w : want_ms) {
    d = NextAcceptRetryDelay(d);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), w);
  }
  EXPECT_EQ(NextAcceptRetryDelay(-5ms), 5ms);
  EXPECT_EQ(NextAcceptRetryDelay(600ms), 1s);

  struct Case {
    int code;
    const char* reason;
  };
  for (auto c : std::vector<Case>{{EMFILE, "emfile"},
                                  {ENFILE, "enfile"},
                                  {ENOBUFS, "enobufs"},
                                  {ENOMEM, "enomem"},
                                  {ETIMEDOUT, "etimedout"},
                                  {ENETDOWN, "pending_net_error"},
                                  {EPROTO, "pending_net_error"},
                                  {ENOPROTOOPT, "pending_net_error"},
                                  {EHOSTDOWN, "pending_net_error"},
                                  {ENONET, "pending_net_error"},
                                  {EHOSTUNREACH, "pending_net_error"},
                                  {EOPNOTSUPP, "pending_net_error"},
                                  {ENETUNREACH, "pending_net_error"},
                                  {ECONNABORTED, ""},
                                  {EINVAL, ""}}) {
    EXPECT_EQ(AcceptErrnoReason(Sys(c.code)), c.reason) << c.code;
  }
  EXPECT_EQ(AcceptErrnoReason(Error::New("too many open files")), "");  // text is not enough
}

// Every accept loop and socket opener classifies errors alike, whatever
// category the code arrives in.
TEST(ErrorClassification, TransientResourcesAndIPv6Fallback) {
  struct Case {
    int code;
    const char* transient;  // reason, or "" for a final error
    bool no_ipv6;           // the IPv6 wildcard may fall back to IPv4
  } cases[] = {
      {EMFILE, "emfile", false},   {ENFILE, "enfile", false},           {ENOBUFS, "enobufs", false},
      {ENOMEM, "enomem", false},   {ETIMEDOUT, "etimedout", false},     {EAFNOSUPPORT, "", true},
      {EPROTONOSUPPORT, "", true}, {EACCES, "", false},                 {EPERM, "", false},
      {EINVAL, "", false},         {ECONNABORTED, "", false},           {EADDRINUSE, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.code));
    boost::system::error_code sys(c.code, boost::system::system_category());
    boost::system::error_code gen(c.code, boost::system::generic_category());
    // From Asio (system category), wrapped once more as the loops do.
    EXPECT_EQ(TransientResourceReason(Error::Wrap("accept", FromBoost(sys, "accept"))), c.transient);
    // The generic category (std::errc) compares the same.
    EXPECT_EQ(TransientResourceReason(Error::FromCode(std::make_error_code(static_cast<std::errc>(c.code)))),
              c.transient);
    EXPECT_EQ(MeansNoIPv6(sys), c.no_ipv6);
    EXPECT_EQ(MeansNoIPv6(gen), c.no_ipv6);
  }
  // A code of another category with the same number is not a system error.
  EXPECT_FALSE(MeansNoIPv6(boost::system::error_code(EAFNOSUPPORT, boost::asio::error::get_misc_category())));
  EXPECT_EQ(TransientResourceReason(FromException(std::make_exception_ptr(std::bad_alloc()))), "enomem");
}


// A connection accepted for real whose task cannot be started: asking for
// its event loop throws std::bad_alloc, standing in for a task that cannot
// be allocated.
class UnstartableConn final : public relay::Conn {
 public:
  explicit UnstartableConn(std::shared_ptr<relay::Conn> inner) : inner_(std::move(inner)) {
    remote_ = inner_->RemoteAddr();
  }
  awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t> buf) override {
    co_return co_await inner_->ReadSome(buf);
  }
  std::expected<std::size_t, Error> TryRead(std::span<std::uint8_t> buf) override { return inner_->TryRead(buf); }
  awaitable<Error> WaitReadable() override { co_return co_await inner_->WaitReadable(); }
  awaitable<Error> Write(const std::vector<asio::const_buffer>& bufs) override {
    co_return co_await inner_->Write(bufs);
  }
  void Close() override { inner_->Close(); }
  void Shutdown() override { inner_->Shutdown(); }
  asio::any_io_executor executor() override { throw std::bad_alloc(); }

 private:
  std::shared_ptr<relay::Conn> inner_;
};

// A listener that plays a script of outcomes in front of a real TCP
// listener, recording when each Accept was called.
class ScriptedListener final : public relay::Listener {
 public:
  enum Kind { kError, kNil, kReal, kThrow, kUnstartable };
  struct Step {
    Kind kind;
    Error err;
  };
  ScriptedListener(std::shared_ptr<relay::Listener> inner, std::deque<Step> script)
      : inner_(std::move(inner)), script_(std::move(script)) {}

  awaitable<std::expected<std::shared_ptr<relay::Conn>, Error>> Accept() override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::chrono::steady_clock::now());
    }
    if (!script_.empty()) {
      Step s = script_.front();
      script_.pop_front();
      if (s.kind == kError) co_return std::unexpected(s.err);
      if (s.kind == kNil) co_return std::shared_ptr<relay::Conn>();
      // As a connection that cannot be wrapped (no memory for its TLS state).
      if (s.kind == kThrow) throw std::bad_alloc();
      if (s.kind == kUnstartable) {
        auto c = co_await inner_->Accept();
        if (!c) co_return c;
        co_return std::make_shared<UnstartableConn>(*c);
      }
    }
    co_return co_await inner_->Accept();
  }
  void Close() override { inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }
  asio::any_io_executor executor() override { return inner_->executor(); }

  std::vector<std::chrono::steady_clock::time_point> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::shared_ptr<relay::Listener> inner_;
  std::deque<Step> script_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> calls_;
};

// Serves a scripted listener on its own event loops.
class ScriptedServe {
 public:
  explicit ScriptedServe(std::deque<ScriptedListener::Step> script) {
    (void)relay::Metrics();
    auto acc = ListenTCP(pool_.context(0), "127.0.0.1:0");
    port_ = acc->local_endpoint().port();
    listener_ = std::make_shared<ScriptedListener>(relay::NewTcpListener(std::move(*acc), pool_), std::move(script));
    pool_.Start();
    asio::co_spawn(
        pool_.context(0),
        [this]() -> awaitable<void> {
          Error e = co_await relay::Serve(*server_, shutdown_, listener_);
          result_.set_value(e);
        },
        asio::detached);
  }
  ~ScriptedServe() {
    shutdown_.Cancel();
    pool_.Stop();
  }
  // Serve's result, if it returned within `timeout`.
  std::optional<Error> Result(std::chrono::milliseconds timeout) {
    if (done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }
  ShutdownContext& shutdown() { return shutdown_; }
  ScriptedListener& listener() { return *listener_; }
  int port() const { return port_; }

 private:
  // The server and the shutdown context outlive the loops: handler tasks
  // still pending when the loops are destroyed tear their clients down.
  std::unique_ptr<relay::Server> server_ = relay::Server::NewServer();
  ShutdownContext shutdown_;
  IoPool pool_{2};
  std::shared_ptr<ScriptedListener> listener_;
  int port_ = 0;
  std::promise<Error> result_;
  std::future<Error> done_ = result_.get_future();
};

std::uint64_t RetryCount(const char* reason) { return relay::Metrics().accept_retry.WithLabelValues({reason}).Value(); }

TEST(AcceptLoop, EpisodeBacksOffLogsOnceAndRecovers) {
  LogCapture logs;
  Error emfile = Sys(EMFILE);
  std::deque<ScriptedListener::Step> script;
  for (int i = 0; i < 12; ++i) script.push_back({ScriptedListener::kError, emfile});
  script.push_back({ScriptedListener::kReal, {}});
  script.push_back({ScriptedListener::kError, emfile});
  script.push_back({ScriptedListener::kReal, {}});
  auto before = RetryCount("emfile");
  ScriptedServe serve(std::move(script));
  TestClient c1(serve.port()), c2(serve.port());

  ASSERT_TRUE(Eventually([&] { return serve.listener().calls().size() >= 16; }, 15s));
  auto calls = serve.listener().calls();
  std::vector<int> want_ms = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000};
  for (std::size_t i = 0; i < want_ms.size(); ++i) {
    EXPECT_GE(calls[i + 1] - calls[i], std::chrono::milliseconds(want_ms[i])) << "retry " << i + 1;
  }
  // After the recovery the next error starts again at 5 ms, not 1 s.
  EXPECT_GE(calls[14] - calls[13], 5ms);
  EXPECT_LT(calls[14] - calls[13], 1s);
  EXPECT_EQ(RetryCount("emfile") - before, 13u);

  auto retry = logs.Matching("vorn: accept: ");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].substr(20), "vorn: accept: " + emfile.message() + "; retrying in 5ms (1 in this episode, 0s)\n");
  auto recovered = logs.Matching("vorn: accept recovered");
  ASSERT_EQ(recovered.size(), 1u);  // the second episode logged nothing
  EXPECT_EQ(recovered[0].substr(20), "vorn: accept recovered after 5s (12 retries)\n");
}

// Errors of one new connection that accept(2) passes on are retried at
// once: no back-off, no line, no episode, and the relay keeps serving.
TEST(AcceptLoop, PendingNetworkErrorsAreRetriedAtOnce) {
  LogCapture logs;
  const int codes[] = {ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH};
  std::deque<ScriptedListener::Step> script;
  for (int code : codes) script.push_back({ScriptedListener::kError, Sys(code)});
  script.push_back({ScriptedListener::kReal, {}});
  // An episode after them still starts at 5 ms and logs its first retry.
  script.push_back({ScriptedListener::kError, Sys(EMFILE)});
  auto before = RetryCount("pending_net_error");
  auto emfile_before = RetryCount("emfile");
  ScriptedServe serve(std::move(script));
  TestClient c(serve.port());
  c.RegisterOk(KeyOf(9));
  EXPECT_EQ(RetryCount("pending_net_error") - before, std::size(codes));
  ASSERT_TRUE(logs.WaitFor("vorn: accept: "));
  EXPECT_EQ(RetryCount("emfile") - emfile_before, 1u);
  auto retry = logs.Matching("vorn: accept");
  ASSERT_EQ(retry.size(), 1u);  // none for the pending errors, no recovery line
  EXPECT_NE(retry[0].find("; retrying in 5ms (1 in this episode, 0s)"), std::string::npos) << retry[0];
  EXPECT_EQ(serve.Result(0ms), std::nullopt);
}

TEST(AcceptLoop, AnExceptionWhileAcceptingCostsOneConnectionNotTheLoop) {
  LogCapture logs;
  auto before = RetryCount("enomem");
  ScriptedServe serve({{ScriptedListener::kThrow, {}}, {ScriptedListener::kThrow, {}}});
  TestClient c(serve.port());
  c.RegisterOk(KeyOf(7));
  EXPECT_EQ(serve.Result(0ms), std::nullopt);
  EXPECT_EQ(RetryCount("enomem") - before, 2u);
  auto retry = logs.Matching("vorn: accept: ");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].substr(20), "vorn: accept: accept: out of memory; retrying in 5ms (1 in this episode, 0s)\n");
  EXPECT_EQ(logs.Matching("vorn: accept recovered after 0s (2 retries)").size(), 1u);
}

// A connection whose task cannot start costs that connection: it is
// closed unserved, counted once as enomem, and the loop serves the next.
TEST(AcceptLoop, AConnectionWhoseTaskCannotStartCostsOneRetryNotTheLoop) {
  LogCapture logs;
  auto before = RetryCount("enomem");
  ScriptedServe serve(std::deque<ScriptedListener::Step>{{ScriptedListener::kUnstartable, {}}});
  TestClient lost(serve.port());
  EXPECT_TRUE(lost.ClosedWithin(5s));
  TestClient c(serve.port());
  c.RegisterOk(KeyOf(7));
  EXPECT_EQ(serve.Result(0ms), std::nullopt);
  EXPECT_EQ(RetryCount("enomem") - before, 1u);
  auto retry = logs.Matching("vorn: accept: ");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].substr(20),
            "vorn: accept: start connection task: out of memory; retrying in 5ms (1 in this episode, 0s)\n");
}

TEST(AcceptLoop, ShutdownDuringBackoffReturnsAtOnce) {
  std::deque<ScriptedListener::Step> script;
  for (int i = 0; i < 30; ++i) script.push_back({ScriptedListener::kError, Sys(ENOBUFS)});
  ScriptedServe serve(std::move(script));
  // Wait until the delay has grown to a full second.
  ASSERT_TRUE(Eventually([&] { return serve.listener().calls().size() >= 10; }, 5s));
  auto t0 = std::chrono::steady_clock::now();
  serve.shutdown().Cancel();
  auto r = serve.Result(900ms);
  ASSERT_TRUE(r) << "Serve still waiting out its delay";
  EXPECT_TRUE(r->ok()) << r->message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
}

TEST(AcceptLoop, ShutdownWhileAcceptingReturnsNoError) {
  ScriptedServe serve({});
  ASSERT_TRUE(Eventually([&] { return serve.listener().calls().size() == 1; }));
  serve.shutdown().Cancel();
  auto r = serve.Result(2s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok()) << r->message();
}

TEST(AcceptLoop, FinalErrorsAndNilConnections) {
  LogCapture logs;
  Error final_err = Sys(ECONNABORTED);
  std::uint64_t total_before = 0;
  for (auto r : {"emfile", "enfile", "enobufs", "enomem", "etimedout", "pending_net_error"}) total_before += RetryCount(r);
  ScriptedServe serve({{ScriptedListener::kNil, {}}, {ScriptedListener::kNil, {}}, {ScriptedListener::kError, final_err}});
  auto r = serve.Result(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, final_err);  // unchanged
  std::uint64_t total_after = 0;
  for (auto rs : {"emfile", "enfile", "enobufs", "enomem", "etimedout", "pending_net_error"}) total_after += RetryCount(rs);
  EXPECT_EQ(total_after, total_before);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (auto& l : lines) EXPECT_EQ(l.substr(20), "vorn: accept returned a nil conn with no error; ignoring\n");
}

TEST(AcceptLoop, RealEmfileFromALimitedProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need spare descriptors of their own (their
  // memory checks open pipes), so a process out of descriptors cannot be
  // checked by them; the scripted listener covers the loop there.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  ProcessOptions opts;
  opts.nofile = 24;
  Process relay(BuiltProgram("src/vorn/vorn"), {"--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", ""},
                opts);
  ASSERT_TRUE(relay.WaitForStderr(" listening on ")) << relay.Stderr();
  std::smatch m;
  std::string err = relay.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))")));
  int port = std::stoi(m[1]);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 30; ++i) clients.push_back(std::make_unique<TestClient>(port));
  ASSERT_TRUE(relay.WaitForStderr("; retrying in 5ms (1 in this episode, 0s)", 5s)) << relay.Stderr();
  EXPECT_NE(relay.Stderr().find("vorn: accept: accept tcp 127.0.0.1:" + std::to_string(port) +
                                ": too many open files; retrying in 5ms (1 in this episode, 0s)"),
            std::string::npos)
      << relay.Stderr();
  clients.clear();  // the relay's handlers see the end and free their files
  ASSERT_TRUE(relay.WaitForStderr("vorn: accept recovered after ", 10s)) << relay.Stderr();
  EXPECT_TRUE(std::regex_search(relay.Stderr(), std::regex(R"(vorn: accept recovered after \d+s \(\d+ retries\)\n)")));
  // Still serving afterwards.
  TestClient late(port);
  late.RegisterOk(KeyOf(1));
}

// One event loop per core the process may run on: a relay confined to one
// core (taskset, a container's CPU list) does not start loops that would only
// take turns on it.
TEST(IoPoolTest, StartsOneLoopPerCoreOfTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t confined = IoPool().size();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(confined, 1u);
  EXPECT_EQ(IoPool().size(), static_cast<std::size_t>(CPU_COUNT(&all)));
}

}  // namespace
}  // namespace vorn::testing
