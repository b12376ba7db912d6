#include <gtest/gtest.h>

#include <thread>

#include "common/error.h"
#include "common/format.h"
#include "common/log.h"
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
  EXPECT_EQ(e.cause().cause(), ErrTimeout());
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(Error::New("x").Is(Error::New("x")));  // identity, not text

  Error sys = Error::Wrap("accept", Error::FromCode(std::error_code(EMFILE, std::system_category())));
  EXPECT_TRUE(sys.HasCode(std::make_error_code(std::errc::too_many_files_open)));
  EXPECT_FALSE(sys.HasCode(std::make_error_code(std::errc::no_buffer_space)));
  EXPECT_TRUE(IsTimeout(Error::FromCode(std::error_code(ETIMEDOUT, std::system_category()))));
  EXPECT_FALSE(IsTimeout(Error::Wrap("x", ErrUnexpectedEOF())));
}

TEST(Format, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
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
  EXPECT_EQ(RoundDuration(1499ms, 1s), 1s);
  EXPECT_EQ(RoundDuration(1500ms, 1s), 2s);
  EXPECT_EQ(RoundDuration(400ms, 1s), 0s);
}

TEST(Format, QuoteAndHex) {
  EXPECT_EQ(Quote("eu-1"), "\"eu-1\"");
  EXPECT_EQ(Quote("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  EXPECT_EQ(Quote(std::string("\x00\x7f\t", 3)), "\"\\x00\\x7f\\t\"");
  EXPECT_EQ(Quote("zürich"), "\"zürich\"");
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
  EXPECT_EQ(lines[1].substr(19), " already\n");

  lines.clear();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::Printf("worker {} line {}", t, i);
    });
  for (auto& t : ts) t.join();
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 800u);
  for (auto& l : lines) {
    EXPECT_EQ(l.find('\n'), l.size() - 1);
    EXPECT_NE(l.find(" worker "), std::string::npos);
  }
}

TEST(Shutdown, CallbacksRunOnce) {
  ShutdownContext ctx;
  int runs = 0;
  auto id = ctx.OnCancel([&] { ++runs; });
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
