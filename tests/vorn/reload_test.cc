// The program's reload loop: a reload that throws is a counted failure and
// the loop goes on; the allow list is read up to its size cap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "support/tls_harness.h"
#include "vorn/admission_setup.h"
#include "vorn/reload.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

TEST(ReloadLoop, AReloadThatThrowsIsCountedAndTheLoopGoesOn) {
  std::atomic<int> failures{0}, calls{0};
  std::string failure;
  std::vector<app::ReloadTarget> targets(2);
  targets[0].reload = [] { throw std::bad_alloc(); };
  targets[0].failed = [&](const Error& e) {
    failure = e.message();
    ++failures;
  };
  targets[1].reload = [&] { ++calls; };
  targets[1].failed = [](const Error&) {};
  TaskLoop loop;
  ASSERT_FALSE(app::StartReloadLoop(loop.context().get_executor(), std::move(targets)));
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(::raise(SIGHUP), 0);
    // The target after the one that threw still runs.
    ASSERT_TRUE(Eventually([&] { return calls.load() == round; }));
    EXPECT_EQ(failures.load(), round);
  }
  EXPECT_EQ(failure, "out of memory");
}

// A file check that throws, and whose failure report throws too, ends
// neither the check loop nor the process: the next check still runs.
TEST(ReloadLoop, ACheckWhoseReportThrowsLeavesTheLoopRunning) {
  std::atomic<int> checks{0};
  std::atomic<bool> ended{false};
  std::vector<app::ReloadTarget> targets(1);
  targets[0].changed = [&]() -> bool {
    ++checks;
    throw std::bad_alloc();
  };
  targets[0].reload = [] {};
  targets[0].failed = [](const Error&) { throw std::bad_alloc(); };
  TaskLoop loop;
  ASSERT_FALSE(app::StartReloadLoop(loop.context().get_executor(), std::move(targets), 10ms,
                                    [&](const Error&) { ended = true; }));
  ASSERT_TRUE(Eventually([&] { return checks.load() >= 3; }));
  EXPECT_FALSE(ended.load());
}

// A file past the cap, or a device that never ends, fails as a counted
// reload error and keeps the list in use.
TEST(ReloadLoop, AnAllowListPastItsCapFailsAndKeepsTheList) {
  char tmpl[] = "/tmp/vorn-allow-big-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(relay::kMaxAllowListBytes) + 1), 0);  // sparse
  ::close(fd);
  const std::string big = tmpl;

  relay::Admission adm({});
  auto server = relay::Server::NewServer();
  server->admission = std::shared_ptr<relay::Admission>(&adm, [](relay::Admission*) {});
  auto list = std::make_shared<const relay::AllowList>(std::vector<PeerKey>{KeyOf(1)});
  adm.SetAllowList(list);
  const auto& m = relay::Admission::Metrics();
  for (const std::string& path : {big, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    const auto errors = m.reload_error.Value();
    Error e = app::ReloadAllowList(adm, *server, path);
    EXPECT_EQ(e.message(), "allow-keys " + path + ": file larger than 67108864 bytes");
    EXPECT_EQ(m.reload_error.Value(), errors + 1);
    EXPECT_EQ(adm.allow_list(), list);
  }
  ::unlink(big.c_str());
}

}  // namespace
}  // namespace vorn::testing
