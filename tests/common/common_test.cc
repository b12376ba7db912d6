/*
 * Checks the shared helpers: wrapped errors, duration and text formatting, the logger, the log
 * throttle and the shutdown context. Most tests are tables of input and expected result. The
 * throttle tests hand made-up time points to AllowAt, so they never sleep and do not depend on the
 * machine's speed. The logger is shared by the whole process, so a test that redirects its output
 * has to put it back for the tests after it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "common/format.h"
#include "common/log.h"
#include "common/log_throttle.h"
#include "common/shutdown.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(Error, CauseSurvivesWrapping) {
  Error e = Error::Wrap("outer", Error::Wrap("listen :1", ErrTimeout()));
  EXPECT_EQ(e.message(), "outer: listen :1: i/o timeout");
  EXPECT_TRUE(e.Is(ErrTimeout()));
  EXPECT_FALSE(e.Is(ErrEOF()));
  EXPECT_TRUE(IsTimeout(e));
  // Two steps down the chain: "outer" leads to "listen :1", and that to the ErrTimeout it wrapped.
  EXPECT_EQ(e.cause().cause(), ErrTimeout());
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(Error::New("x").Is(Error::New("x")));  // identity, not text

  // The stored code is in the system category and the ones asked for are in the generic category,
  // so comparing the std::error_code values directly would say they differ. HasCode has to match
  // across categories, and through the wrapping too.
  Error sys = Error::Wrap("accept", Error::FromCode(std::error_code(EMFILE, std::system_category())));
  EXPECT_TRUE(sys.HasCode(std::make_error_code(std::errc::too_many_files_open)));
  EXPECT_FALSE(sys.HasCode(std::make_error_code(std::errc::no_buffer_space)));
  // A timeout reported by the system counts as one, not just ErrTimeout itself.
  EXPECT_TRUE(IsTimeout(Error::FromCode(std::error_code(ETIMEDOUT, std::system_category()))));
  EXPECT_FALSE(IsTimeout(Error::Wrap("x", ErrUnexpectedEOF())));
}

TEST(Format, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below a minute one unit is used, with a fraction where needed, so 1500us is "1.5ms". From a
  // minute up the smaller units are written even when they are zero: 60s is "1m0s".
  for (auto c : std::vector<Case>{{0ns, "0s"},
                                  {5ms, "5ms"},
                                  {640ms, "640ms"},
                                  {1500us, "1.5ms"},
                                  {1s, "1s"},
                                  {10s, "10s"},
                                  {1500ms, "1.5s"},
                                  {90s, "1m30s"},
                                  {60s, "1m0s"},
                                  {3600s, "1h0m0s"},
                                  {999ns, "999ns"},
                                  {-5ms, "-5ms"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
  // Rounding is to the nearest multiple and the middle goes up: 1499 ms gives 1 s, 1500 ms gives 2
  // s, and 400 ms falls to zero.
  EXPECT_EQ(RoundDuration(1499ms, 1s), 1s);
  EXPECT_EQ(RoundDuration(1500ms, 1s), 2s);
  EXPECT_EQ(RoundDuration(400ms, 1s), 0s);
}

TEST(Format, QuoteAndHex) {
  EXPECT_EQ(Quote("eu-1"), "\"eu-1\"");
  EXPECT_EQ(Quote("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  // The length is given because the text starts with a NUL; built from the bare literal, the
  // string would be empty.
  EXPECT_EQ(Quote(std::string("\x00\x7f\t", 3)), "\"\\x00\\x7f\\t\"");
  EXPECT_EQ(Quote("zürich"), "\"zürich\"");
  // A lone 0xff is not valid UTF-8, so it is escaped as a byte. The pair c2 85 below is valid and
  // encodes the control character U+0085, so it is escaped as a code point.
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\xc2\x85"), "\"\\u0085\"");
  EXPECT_EQ(HexInt(0), "0x0");
  EXPECT_EQ(HexInt(255), "0xff");
  std::uint8_t b[] = {0x00, 0xab, 0x10};
  EXPECT_EQ(HexBytes(b), "00ab10");
}

TEST(Log, LineFormatAndWholeLines) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log::Print("hello");
  log::Print("already\n");
  ASSERT_EQ(lines.size(), 2u);
  // "YYYY/MM/DD HH:MM:SS hello\n"
  ASSERT_EQ(lines[0].size(), 20u + 5u + 1u);
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][7], '/');
  EXPECT_EQ(lines[0][10], ' ');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[0][16], ':');
  EXPECT_EQ(lines[0].substr(19), " hello\n");
  // A newline the caller already supplied is not doubled.
  EXPECT_EQ(lines[1].substr(19), " already\n");

  lines.clear();
  // The sink appends to the vector without a lock, so this part relies on the logger calling it
  // for one line at a time.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::Printf("worker {} line {}", t, i);
    });
  for (auto& t : ts) t.join();
  // The sink refers to the local vector, so it is taken off once the writers are joined.
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 800u);
  for (auto& l : lines) {
    // The first newline is also the last character, so no entry holds pieces of two lines.
    EXPECT_EQ(l.find('\n'), l.size() - 1);
    EXPECT_NE(l.find(" worker "), std::string::npos);
  }
}

// A reader of standard error that does not read must not hold up the
// threads that log: lines beyond the queue are dropped and counted, and
// what is written is whole lines in order, the count of dropped ones first.
TEST(Log, SlowOutputNeverBlocksLoggersAndDropsAreReported) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  log::SetOutputForTest(fds[1], 16);

  constexpr int kLines = 2000;
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < kLines; ++i) log::Printf("line {:05d} {}", i, std::string(100, 'x'));
  });
  // Nobody reads the pipe yet; the loggers finish regardless.
  ASSERT_EQ(logging.wait_for(30s), std::future_status::ready) << "a logging thread blocked on the output";

  // Now drain it: the queue empties, and a line logged after that is kept.
  std::string out;
  std::mutex out_mu;
  std::atomic<bool> stop{false};
  // The poll timeout lets the thread notice the stop flag within about 50 ms when no data comes.
  // The mutex is needed because the main thread searches the text while it grows.
  std::thread reader([&] {
    char buf[65536];
    while (!stop) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(out_mu);
      out.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(log::Flush(10s));
  log::Print("last");
  EXPECT_TRUE(log::Flush(10s));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Flushed bytes may still sit in the pipe, so wait until the reader has actually picked up the
  // final line.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(out_mu);
      if (out.find(" last\n") != std::string::npos) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  reader.join();
  // Logging goes back to standard error before the pipe is closed, so that nothing is written to a
  // closed descriptor.
  log::SetOutputForTest(2);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_NE(out.find(" last\n"), std::string::npos);

  // Group 2 is the line number and group 3 the count of dropped lines. A line that was cut short
  // or mixed with another does not match.
  std::regex line_re(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (line (\d{5}) x{100}|vorn: log: (\d+) lines dropped \(standard error could not keep up\)|last)$)");
  std::istringstream lines(out);
  std::string l;
  int next = 0, written = 0;
  long long dropped_reported = 0, pending_drops = 0;
  while (std::getline(lines, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
    if (m[3].matched) {
      EXPECT_EQ(pending_drops, 0) << "two drop reports in a row";
      pending_drops = std::stoll(m[3]);
      dropped_reported += pending_drops;
      continue;
    }
    // "last" stands for number 2000, one past the final numbered line, so drops just before it are
    // checked too. With next at 41 and a report of 1900, the following line must be number 1941.
    int i = m[2].matched ? std::stoi(m[2]) : kLines;
    // Lines come in order; a gap is exactly what the report before it said.
    EXPECT_EQ(i - next, pending_drops) << l;
    pending_drops = 0;
    next = i + 1;
    if (m[2].matched) ++written;
  }
  EXPECT_GT(dropped_reported, 0) << "the queue never filled";
  // "last" is left out of the written count, so the two figures must add up to exactly 2000.
  EXPECT_EQ(written + dropped_reported, kLines);
}

TEST(LogThrottle, BurstThenThrottle) {
  using C = log::Throttle::Clock;
  log::Throttle t(10s, 3);
  C::time_point t0{};
  struct Step {
    C::duration at;
    bool allowed;
    std::int64_t suppressed;
  } steps[] = {
      {0s, true, 0},  {1s, true, 0},   {2s, true, 0},    // the burst
      {3s, false, 0}, {4s, false, 0},  {9s, false, 0},   // held back, counted
      {10s, true, 3}, {10s, true, 0},  {11s, true, 0},   // a new period reports them
      {12s, false, 0}, {25s, true, 1},
  };
  for (const auto& s : steps) {
    auto d = t.AllowAt(t0 + s.at);
    EXPECT_EQ(d.allowed, s.allowed) << s.at.count();
    EXPECT_EQ(d.suppressed, s.suppressed) << s.at.count();
  }
}

// One line a window per kind; kinds count apart from each other and from
// the lines without a kind.
TEST(LogThrottle, KindsAreIndependent) {
  log::Throttle t(60s);
  auto t0 = log::Throttle::Clock::now();
  auto d = t.AllowAt(t0, "k");
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.suppressed, 0);
  EXPECT_FALSE(t.AllowAt(t0 + 30s, "k").allowed);
  EXPECT_FALSE(t.AllowAt(t0 + 59s, "k").allowed);
  EXPECT_TRUE(t.AllowAt(t0 + 59s, "other").allowed);
  EXPECT_TRUE(t.AllowAt(t0 + 59s).allowed);
  EXPECT_FALSE(t.AllowAt(t0 + 59s).allowed);
  // A window is over exactly 60 s after the line that opened it. The refusals at 30 s and 59 s are
  // reported here, and the count starts again from zero.
  d = t.AllowAt(t0 + 60s, "k");
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.suppressed, 2);
  d = t.AllowAt(t0 + 120s, "k");
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.suppressed, 0);
  // The window without a kind opened at 59 s, so 120 s lies past its end, and the one refusal at
  // 59 s is reported.
  d = t.AllowAt(t0 + 120s);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.suppressed, 1);
}

// With a burst, the first lines of a window pass; the rest are counted and
// reported by the first line of a later window.
TEST(LogThrottle, BurstPerKind) {
  log::Throttle t(60s, 3);
  auto t0 = log::Throttle::Clock::now();
  struct Step {
    std::chrono::seconds at;
    bool allowed;
    std::int64_t suppressed;
  };
  const Step steps[] = {
      {0s, true, 0},  {1s, true, 0},  {2s, true, 0},  // the burst of 3
      {3s, false, 0}, {50s, false, 0},                // refused and counted
      {60s, true, 2},                                 // a new window, with the count
      {61s, true, 0}, {62s, true, 0}, {63s, false, 0},
      {200s, true, 1},
  };
  // The window opened at 60 s lets three lines through and refuses the one at 63 s. The next call
  // comes at 200 s and reports just that one; windows in which nothing was logged add nothing.
  for (const auto& s : steps) {
    auto d = t.AllowAt(t0 + s.at, "reason");
    EXPECT_EQ(d.allowed, s.allowed) << s.at.count();
    EXPECT_EQ(d.suppressed, s.suppressed) << s.at.count();
  }
}

// A count of zero gives an empty text when there is no metric to point to; with one, "+0 more" is
// still written so that the reader learns its name.
TEST(LogThrottle, MoreSuffix) {
  struct Case {
    std::int64_t n;
    log::More more;
    std::string want;
  } cases[] = {
      {0, {}, ""},
      {9, {}, " (+9 more since the last line)"},
      {0, {.see = "qel_vorn_x_total"}, " (+0 more since the last line; see qel_vorn_x_total)"},
      {3, {.see = "qel_vorn_x_total"}, " (+3 more since the last line; see qel_vorn_x_total)"},
      {0, {.of_this_kind = true, .see = "qel_vorn_y_total"},
       " (+0 more of this kind since the last line; see qel_vorn_y_total)"},
      {12, {.of_this_kind = true, .see = "qel_vorn_y_total"},
       " (+12 more of this kind since the last line; see qel_vorn_y_total)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::MoreSuffix(c.n, c.more), c.want) << c.n;
}

TEST(Shutdown, CallbacksRunOnce) {
  ShutdownContext ctx;
  int runs = 0;
  auto id = ctx.OnCancel([&] { ++runs; });
  // Adds 100 so that a removed callback that still ran would show as 101, distinct from the 2 of a
  // callback run twice.
  auto removed = ctx.OnCancel([&] { runs += 100; });
  ctx.Remove(removed);
  EXPECT_FALSE(ctx.Done());
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(runs, 1);
  (void)id;
  ctx.OnCancel([&] { ++runs; });  // already cancelled: runs at once
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vorn
