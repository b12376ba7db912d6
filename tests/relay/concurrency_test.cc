// Many clients on both event loops at once: registration, replacement and
// routing race each other; every frame that is forwarded arrives intact.
#include <gtest/gtest.h>

#include <atomic>

#include "support/relay_harness.h"

namespace vorn::testing {
namespace {

TEST(Concurrency, PairsExchangeWhileKeysAreReplaced) {
  RelayHarness relay;
  constexpr int kPairs = 8;
  constexpr int kMessages = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPairs; ++p) {
    threads.emplace_back([&, p] {
      TestClient a(relay.port()), b(relay.port());
      PeerKey ka = KeyOf(static_cast<std::uint8_t>(2 * p + 1)), kb = KeyOf(static_cast<std::uint8_t>(2 * p + 2));
      a.RegisterOk(ka);
      b.RegisterOk(kb);
      for (int i = 0; i < kMessages; ++i) {
        Bytes data(1 + (i * 37) % 3000, static_cast<std::uint8_t>(i));
        if (!a.SendTo(kb, data)) { ++failures; return; }
        auto f = b.Read(5s);
        if (!f || f->type != protocol::kRecv || f->payload.size() != 32 + data.size() ||
            !std::equal(ka.begin(), ka.end(), f->payload.begin())) {
          ++failures;
          return;
        }
      }
    });
  }
  // Meanwhile keys are registered and replaced over and over.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      TestClient c(relay.port());
      c.RegisterOk(KeyOf(200));
      TestClient d(relay.port());
      d.RegisterOk(KeyOf(200));
      c.SendTo(KeyOf(200), {1});
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Eventually([&] { return relay.server().RegisteredCount() == 0; }));
}

}  // namespace
}  // namespace vorn::testing
