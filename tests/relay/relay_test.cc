// The relay core over real loopback connections: registration, routing,
// replies, errors, deadlines, replacement and slow clients.
#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/relay_harness.h"

namespace vorn::testing {
namespace {

const relay::RelayMetrics& M() { return relay::Metrics(); }

TEST(Registration, AckCarriesRegionId) {
  for (std::string region : {"", "eu-west-1"}) {
    auto server = relay::Server::NewServer();
    server->RegionID = region;
    RelayHarness relay(std::move(server));
    double active = M().clients_active.Value();
    TestClient c(relay.port());
    c.RegisterOk(KeyOf(1), region);
    EXPECT_TRUE(Eventually([&] { return M().clients_active.Value() == active + 1; }));
    EXPECT_EQ(relay.server().RegisteredCount(), 1u);
    c.Close();
    EXPECT_TRUE(Eventually([&] { return relay.server().RegisteredCount() == 0; }));
    EXPECT_TRUE(Eventually([&] { return M().clients_active.Value() == active; }));
  }
}

TEST(Registration, CapabilityIgnoredWithoutPoP) {
  RelayHarness relay;
  TestClient c(relay.port());
  ASSERT_TRUE(c.Register(KeyOf(2), 1));
  auto f = c.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, protocol::kRegisterAck);
}

TEST(Registration, BadFirstFrameGetsErrorAndClose) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes payload;
  };
  std::vector<Case> cases = {
      {"ping first", protocol::kPing, {}},
      {"short key", protocol::kRegister, Bytes(31, 1)},
      {"bad capability", protocol::kRegister, [] { Bytes b(33, 1); b[32] = 0; return b; }()},
      {"too long", protocol::kRegister, Bytes(34, 1)},
      {"send first", protocol::kSend, Bytes(40, 1)},
  };
  RelayHarness relay;
  for (auto& c : cases) {
    TestClient cl(relay.port());
    ASSERT_TRUE(cl.Send(c.type, c.payload));
    auto f = cl.Read();
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->type, protocol::kError) << c.name;
    EXPECT_EQ(Text(f->payload), protocol::kReasonFirstFrame) << c.name;
    EXPECT_TRUE(cl.ClosedWithin(2s)) << c.name;
  }
  EXPECT_EQ(relay.server().RegisteredCount(), 0u);
}

TEST(Registration, GarbageOrEarlyCloseBeforeRegisterIsSilent) {
  RelayHarness relay;
  LogCapture logs;
  {
    TestClient c(relay.port());
    ASSERT_TRUE(c.WriteRaw({0x34, 0xFE, 0x12, 0xDE, 1, 0, 32}));
    EXPECT_TRUE(c.ClosedWithin(2s));  // bad magic: closed, nothing sent
  }
  {
    TestClient c(relay.port());
    ASSERT_TRUE(c.WriteRaw({0xDE, 0x12}));
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  // A registered client's bad frame is logged: once its line is in, a line
  // from the two before it would be too.
  TestClient later(relay.port());
  later.RegisterOk(KeyOf(3));
  ASSERT_TRUE(later.WriteRaw({1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(logs.WaitFor("vorn: decode from "));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("vorn: decode from "), std::string::npos) << lines[0];
}

// The register deadline (10 s in the relay) is set to 1 s here.
TEST(Registration, DeadlineReapsSilentConnections) {
  auto server = relay::Server::NewServer();
  server->RegisterDeadline = 1s;
  RelayHarness relay(std::move(server));
  LogCapture logs;
  auto before = M().register_timeout.Value();
  auto start = std::chrono::steady_clock::now();
  TestClient a(relay.port());
  TestClient b(relay.port());
  // A partial header does not extend the deadline.
  ASSERT_TRUE(b.WriteRaw({0xDE, 0x12, 0xFE}));
  EXPECT_TRUE(a.ClosedWithin(10s));
  EXPECT_TRUE(b.ClosedWithin(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms);
  EXPECT_TRUE(Eventually([&] { return M().register_timeout.Value() == before + 2; }));
  auto lines = logs.Matching("register deadline reaped");
  ASSERT_EQ(lines.size(), 1u);  // the second one is throttled
  EXPECT_NE(lines[0].find("vorn: register deadline reaped 127.0.0.1:"), std::string::npos);
  EXPECT_NE(lines[0].find(" after 1s with no REGISTER frame (+0 more since the last line; see "
                          "qel_vorn_register_timeout_total)\n"),
            std::string::npos);
}

TEST(Routing, SendBecomesRecvWithSenderKey) {
  RelayHarness relay;
  TestClient a(relay.port()), b(relay.port());
  a.RegisterOk(KeyOf(0xA));
  b.RegisterOk(KeyOf(0xB));
  auto in_p = M().packets_ingress.Value(), in_b = M().bytes_ingress.Value();
  auto out_p = M().packets_egress.Value(), out_b = M().bytes_egress.Value();

  struct Case {
    Bytes data;
  };
  for (Bytes data : {Bytes{}, Bytes{1, 2, 3}, Bytes(65503, 0x5A)}) {
    ASSERT_TRUE(a.SendTo(KeyOf(0xB), data));
    auto f = b.Read();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->type, protocol::kRecv);
    ASSERT_EQ(f->payload.size(), 32 + data.size());
    EXPECT_EQ(Bytes(f->payload.begin(), f->payload.begin() + 32), Bytes(32, 0xA));
    EXPECT_EQ(Bytes(f->payload.begin() + 32, f->payload.end()), data);
  }
  // A client may address itself.
  ASSERT_TRUE(a.SendTo(KeyOf(0xA), {7}));
  auto self = a.Read();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->type, protocol::kRecv);
  EXPECT_EQ(self->payload.back(), 7);

  std::uint64_t bytes = 32 + (32 + 3) + (32 + 65503) + 33;
  EXPECT_EQ(M().packets_ingress.Value() - in_p, 4u);
  EXPECT_EQ(M().bytes_ingress.Value() - in_b, bytes);
  EXPECT_EQ(M().packets_egress.Value() - out_p, 4u);
  EXPECT_EQ(M().bytes_egress.Value() - out_b, bytes);
}

TEST(Routing, UnknownAndShortSendsAreDropped) {
  RelayHarness relay;
  TestClient a(relay.port());
  a.RegisterOk(KeyOf(1));
  auto unknown = M().drop_unknown_peer.Value();
  auto in_p = M().packets_ingress.Value(), in_b = M().bytes_ingress.Value();
  auto out_p = M().packets_egress.Value();
  ASSERT_TRUE(a.SendTo(KeyOf(99), {1, 2}));
  ASSERT_TRUE(a.Send(protocol::kSend, Bytes(31, 1)));
  // The connection stays up: a PING still gets its PONG.
  ASSERT_TRUE(a.Send(protocol::kPing, {}));
  auto f = a.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, protocol::kPong);
  EXPECT_EQ(M().drop_unknown_peer.Value() - unknown, 2u);
  EXPECT_EQ(M().packets_ingress.Value() - in_p, 2u);
  EXPECT_EQ(M().bytes_ingress.Value() - in_b, 34u + 31u);
  EXPECT_EQ(M().packets_egress.Value() - out_p, 0u);
}

TEST(Replies, PingEchoAndProofAfterRegistration) {
  RelayHarness relay;
  TestClient a(relay.port());
  a.RegisterOk(KeyOf(3));
  ASSERT_TRUE(a.Send(protocol::kPing, {1, 2, 3}));
  auto pong = a.Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, protocol::kPong);
  EXPECT_TRUE(pong->payload.empty());

  Bytes echo(1000);
  for (std::size_t i = 0; i < echo.size(); ++i) echo[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(a.Send(protocol::kEcho, echo));
  auto rep = a.Read();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->type, protocol::kEchoReply);
  EXPECT_EQ(rep->payload, echo);

  // A REGISTER_PROOF after registration is read and ignored.
  ASSERT_TRUE(a.Send(protocol::kRegisterProof, Bytes(32, 1)));
  ASSERT_TRUE(a.Send(protocol::kEcho, {}));
  auto rep2 = a.Read();
  ASSERT_TRUE(rep2);
  EXPECT_EQ(rep2->type, protocol::kEchoReply);
  EXPECT_TRUE(rep2->payload.empty());
}

TEST(Replies, UnsupportedTypesEndTheConnection) {
  RelayHarness relay;
  LogCapture logs;
  for (std::uint8_t type : {std::uint8_t{protocol::kRegister}, std::uint8_t{protocol::kRecv}, std::uint8_t{0},
                            std::uint8_t{13}, std::uint8_t{255}}) {
    TestClient a(relay.port());
    a.RegisterOk(KeyOf(4));
    ASSERT_TRUE(a.Send(type, Bytes(32, 4)));
    auto f = a.Read();
    ASSERT_TRUE(f) << int(type) << ": " << f.error().message();
    EXPECT_EQ(f->type, protocol::kError);
    EXPECT_EQ(Text(f->payload), protocol::kReasonUnsupported);
    EXPECT_TRUE(a.ClosedWithin(2s));
    EXPECT_TRUE(Eventually([&] { return relay.server().RegisteredCount() == 0; })) << int(type) << " " << relay.server().RegisteredCount();
  }
  EXPECT_TRUE(logs.Matching("decode from").empty());
}

TEST(Replies, DecodeFailuresAfterRegistrationAreLogged) {
  RelayHarness relay;
  LogCapture logs;
  PeerKey k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  struct Case {
    const char* name;
    Bytes tail;
    const char* want;  // nullptr: no line
  };
  std::vector<Case> cases = {
      {"clean close", {}, nullptr},
      {"header then close", {0xDE, 0x12, 0xFE, 0x34, 3, 0, 40}, nullptr},
      {"part header", {0xDE, 0x12, 0xFE}, "vorn: decode from a0a1a2a3a4a5: unexpected EOF"},
      {"part payload", {0xDE, 0x12, 0xFE, 0x34, 3, 0, 40, 1}, "vorn: decode from a0a1a2a3a4a5: unexpected EOF"},
      {"bad magic", {1, 2, 3, 4, 5, 6, 7}, "vorn: decode from a0a1a2a3a4a5: vorn: bad magic"},
  };
  for (auto& c : cases) {
    std::size_t before = logs.Matching("decode from").size();
    TestClient a(relay.port());
    a.RegisterOk(k);
    ASSERT_TRUE(a.WriteRaw(c.tail));
    ::shutdown(a.fd(), SHUT_WR);
    EXPECT_TRUE(a.ClosedWithin(2s)) << c.name;
    ASSERT_TRUE(Eventually([&] { return relay.server().RegisteredCount() == 0; })) << c.name;
    auto lines = logs.Matching("decode from");
    if (c.want == nullptr) {
      EXPECT_EQ(lines.size(), before) << c.name;
    } else {
      ASSERT_EQ(lines.size(), before + 1) << c.name;
      EXPECT_EQ(lines.back().substr(20), std::string(c.want) + "\n") << c.name;
    }
  }
}

TEST(Replacement, NewerRegistrationWins) {
  RelayHarness relay;
  LogCapture logs;
  const double replaced = M().clients_replaced.Value();
  TestClient old_c(relay.port()), new_c(relay.port()), sender(relay.port());
  old_c.RegisterOk(KeyOf(5));
  sender.RegisterOk(KeyOf(6));
  EXPECT_EQ(M().clients_replaced.Value(), replaced);
  new_c.RegisterOk(KeyOf(5));
  // The older connection is closed by the relay; the takeover is counted
  // and logged with the key's prefix and both addresses.
  EXPECT_TRUE(old_c.ClosedWithin(2s));
  EXPECT_EQ(M().clients_replaced.Value(), replaced + 1);
  const std::string takeover = "vorn: client 050505050505 at 127.0.0.1:" + std::to_string(old_c.local_port()) +
                               " replaced by a new registration of its key from 127.0.0.1:" +
                               std::to_string(new_c.local_port()) + " (+";
  EXPECT_EQ(logs.Matching(takeover).size(), 1u);
  // Its handler's teardown (which logs the closed read) leaves the new entry.
  ASSERT_TRUE(logs.WaitFor("vorn: decode from 050505050505: "));
  EXPECT_EQ(relay.server().RegisteredCount(), 2u);
  ASSERT_TRUE(sender.SendTo(KeyOf(5), {42}));
  auto f = new_c.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, protocol::kRecv);
  EXPECT_EQ(f->payload.back(), 42);
}

// Fills a receiver that never reads: its socket buffers, then its data
// queue of 256 frames. Returns the number of SENDs offered.
int FillStalledReceiver(TestClient& sender, const PeerKey& dst) {
  auto slow = M().drop_slow_client.Value();
  Bytes big(60000, 0x11);
  int sent = 0;
  while (M().drop_slow_client.Value() == slow && sent < 2000) {
    if (!sender.SendTo(dst, big)) break;
    ++sent;
    if (sent % 16 == 0) std::this_thread::sleep_for(1ms);
  }
  return sent;
}

TEST(SlowClient, StalledReaderLosesFramesSenderUnaffected) {
  RelayHarness relay;
  TestClient stalled(relay.port(), 4096), sender(relay.port());
  stalled.RegisterOk(KeyOf(7));
  sender.RegisterOk(KeyOf(8));
  auto slow = M().drop_slow_client.Value();
  int sent = FillStalledReceiver(sender, KeyOf(7));
  ASSERT_LT(sent, 2000);
  ASSERT_TRUE(Eventually([&] { return M().drop_slow_client.Value() > slow; }));
  // The sender is not slowed down: its own replies still come at once.
  ASSERT_TRUE(sender.Send(protocol::kPing, {}));
  auto pong = sender.Read(2s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, protocol::kPong);

  // The stalled client's ECHO finds its data queue full: ECHO_BUSY, which
  // as a control frame overtakes the waiting data frames.
  // ECHOs as large as the frames that no longer fit (its socket may still
  // take a little meanwhile, and the queue with it).
  auto slow2 = M().drop_slow_client.Value();
  for (int i = 0; i < 50 && M().drop_slow_client.Value() == slow2; ++i) {
    ASSERT_TRUE(stalled.Send(protocol::kEcho, Bytes(60000, 3)));
    (void)Eventually([&] { return M().drop_slow_client.Value() > slow2; }, 200ms);
  }
  ASSERT_EQ(M().drop_slow_client.Value(), slow2 + 1);
  int recvs = 0;
  bool busy = false;
  while (!busy) {
    auto f = stalled.Read(5s);
    ASSERT_TRUE(f) << f.error().message();
    if (f->type == protocol::kEchoBusy) busy = true;
    else ASSERT_TRUE(f->type == protocol::kRecv || f->type == protocol::kEchoReply) << int{f->type};
    ++recvs;
  }
  // Only frames already handed to the socket come first, never the queue.
  EXPECT_LT(recvs, 256);
  EXPECT_EQ(M().drop_slow_client.Value(), slow2 + 1);
}

// A receiver whose socket takes little at a time: writes stop part-way
// through frames again and again, and must resume exactly where they
// stopped (no frame cut, repeated or reordered).
TEST(SlowClient, FramesCutBySmallSocketBuffersArriveWholeAndInOrder) {
  RelayHarness relay;
  TestClient receiver(relay.port(), 4096), sender(relay.port());
  receiver.RegisterOk(KeyOf(11));
  sender.RegisterOk(KeyOf(12));
  auto slow = M().drop_slow_client.Value();
  constexpr int kFrames = 200;  // below the data queue's bound
  const std::size_t sizes[] = {1, 1000, 7000, 20000, 65535 - 32};
  auto body = [&](int i) {
    Bytes b(sizes[i % 5]);
    for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<std::uint8_t>(i * 31 + j);
    return b;
  };
  std::jthread send([&] {
    for (int i = 0; i < kFrames; ++i)
      if (!sender.SendTo(KeyOf(11), body(i))) return;
  });
  for (int i = 0; i < kFrames; ++i) {
    if (i % 20 == 0) std::this_thread::sleep_for(10ms);  // let the relay's queue build up
    auto f = receiver.Read(10s);
    ASSERT_TRUE(f) << "frame " << i << ": " << f.error().message();
    ASSERT_EQ(f->type, protocol::kRecv);
    const PeerKey from = KeyOf(12);
    Bytes want(from.begin(), from.end());
    Bytes b = body(i);
    want.insert(want.end(), b.begin(), b.end());
    ASSERT_EQ(f->payload, want) << "frame " << i;
  }
  EXPECT_EQ(M().drop_slow_client.Value(), slow) << "the queue never overflowed: nothing may be dropped";
}

// Many small frames for one receiver in a single write, so that one read
// batch of the relay routes more of them than the receiver's data queue
// holds. A receiver that reads gets every frame, in order, and nothing is
// counted as dropped; one that does not read loses what does not fit once
// its socket is full, and what it does get plus what was counted as dropped
// is exactly what was sent.
TEST(SlowClient, OneWriteOfSmallFramesDropsOnlyForAStalledReceiver) {
  struct Case {
    const char* name;
    bool reading;
    int rcvbuf;
  };
  for (const Case& c : {Case{"reading receiver", true, 1 << 20}, Case{"stalled receiver", false, 4096}}) {
    SCOPED_TRACE(c.name);
    RelayHarness relay;
    TestClient receiver(relay.port(), c.rcvbuf), sender(relay.port());
    receiver.RegisterOk(KeyOf(21));
    sender.RegisterOk(KeyOf(22));
    const auto slow = M().drop_slow_client.Value();
    const auto egress = M().packets_egress.Value();

    // Frames of 7 + 32 + 8 bytes, each numbered; a batch is one write of
    // four times the data queue's bound.
    constexpr std::uint32_t kBatch = 4 * relay::Client::kDataQueue;
    std::uint32_t sent = 0;
    auto send_batch = [&] {
      Bytes batch;
      for (std::uint32_t i = 0; i < kBatch; ++i, ++sent) {
        std::size_t at = batch.size();
        batch.resize(at + protocol::kHeaderLen + 32 + 8);
        protocol::PutHeader(batch.data() + at, protocol::kSend, 32 + 8);
        const PeerKey dst = KeyOf(21);
        std::memcpy(batch.data() + at + protocol::kHeaderLen, dst.data(), 32);
        std::memcpy(batch.data() + at + protocol::kHeaderLen + 32, &sent, sizeof sent);
      }
      return sender.WriteRaw(batch);
    };
    // Every SEND written so far has been routed once the PING after them
    // is answered: the relay handles one connection's frames in order.
    auto routed = [&] {
      if (!sender.Send(protocol::kPing, {})) return false;
      auto f = sender.Read(5s);
      return f && f->type == protocol::kPong;
    };

    std::vector<std::uint32_t> got;
    auto read_frames = [&](std::size_t want) {
      while (got.size() < want) {
        auto f = receiver.Read(5s);
        if (!f) return false;
        EXPECT_EQ(f->type, protocol::kRecv);
        EXPECT_EQ(f->payload.size(), 32u + 8u);
        std::uint32_t n;
        std::memcpy(&n, f->payload.data() + 32, sizeof n);
        got.push_back(n);
      }
      return true;
    };

    if (c.reading) {
      ASSERT_TRUE(send_batch());
      ASSERT_TRUE(read_frames(kBatch));
      ASSERT_TRUE(routed());
      EXPECT_EQ(M().drop_slow_client.Value(), slow) << "a receiver that reads loses nothing";
    } else {
      // Batches until the queue overflows (the relay's socket buffer takes
      // a good deal first), bounded.
      while (M().drop_slow_client.Value() == slow && sent < 400 * kBatch) {
        ASSERT_TRUE(send_batch());
        ASSERT_TRUE(routed());
      }
      ASSERT_GT(M().drop_slow_client.Value(), slow) << "a receiver that does not read must lose frames";
      const auto dropped = M().drop_slow_client.Value() - slow;
      ASSERT_TRUE(read_frames(sent - dropped));
    }
    EXPECT_EQ(M().packets_egress.Value() - egress, got.size());
    // Nothing beyond what was counted arrives.
    auto extra = receiver.Read(200ms);
    EXPECT_FALSE(extra) << "more frames arrived than were counted as forwarded";
    // Each queue keeps the order of its offers.
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "at " << i;
    if (c.reading) {
      for (std::uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i);
    }
  }
}

// A flood: senders write prebuilt 64 KiB batches of small frames back to
// back, faster than the relay forwards them, and each receiver reads all
// the time, through a small socket buffer that fills whenever its thread
// is off the CPU. The relay holds the senders back instead of dropping:
// every frame arrives, in order, and nothing is counted as slow.
TEST(SlowClient, AFloodToReceiversThatReadLosesNothing) {
  RelayHarness relay;
  constexpr int kPairs = 4;
  constexpr std::uint32_t kFrames = 300'000;  // per sender, 64 data bytes each
  constexpr std::size_t kData = 64;
  constexpr std::size_t kFrameLen = protocol::kHeaderLen + 32 + kData;
  std::vector<std::unique_ptr<TestClient>> senders, receivers;
  for (int i = 0; i < kPairs; ++i) {
    receivers.push_back(std::make_unique<TestClient>(relay.port(), 16 * 1024));
    receivers.back()->RegisterOk(KeyOf(static_cast<std::uint8_t>(60 + i)));
    senders.push_back(std::make_unique<TestClient>(relay.port()));
    senders.back()->RegisterOk(KeyOf(static_cast<std::uint8_t>(70 + i)));
  }
  const auto slow = M().drop_slow_client.Value();
  std::atomic<bool> stop{false};
  struct StopAll {
    std::atomic<bool>& stop;
    ~StopAll() { stop = true; }
  } stop_all{stop};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&, i] {
      const PeerKey dst = KeyOf(static_cast<std::uint8_t>(60 + i));
      Bytes batch;
      for (std::uint32_t n = 0; n < kFrames && !stop.load();) {
        batch.clear();
        for (; n < kFrames && batch.size() + kFrameLen <= 64 * 1024; ++n) {
          std::size_t at = batch.size();
          batch.resize(at + kFrameLen);
          protocol::PutHeader(batch.data() + at, protocol::kSend, 32 + kData);
          std::memcpy(batch.data() + at + protocol::kHeaderLen, dst.data(), 32);
          std::memcpy(batch.data() + at + protocol::kHeaderLen + 32, &n, sizeof n);
        }
        if (!senders[i]->WriteRaw(batch)) return;
      }
    });
  }
  // Each receiver reads 256 KiB at a time and checks every frame; it gives
  // up once the relay has dropped anything (the run has failed) or after
  // the time bound.
  std::vector<std::uint32_t> got(kPairs, 0);
  std::vector<std::string> faults(kPairs);
  const auto deadline = std::chrono::steady_clock::now() + Scaled(60s);
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&, i] {
      const int fd = receivers[i]->fd();
      Bytes buf(256 * 1024);
      std::size_t have = 0;
      while (got[i] < kFrames && !stop.load()) {
        if (M().drop_slow_client.Value() != slow || std::chrono::steady_clock::now() > deadline) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        ssize_t r = ::recv(fd, buf.data() + have, buf.size() - have, 0);
        if (r <= 0) {
          faults[i] = "connection ended";
          return;
        }
        have += static_cast<std::size_t>(r);
        std::size_t at = 0;
        while (have - at >= kFrameLen) {
          const std::uint8_t* f = buf.data() + at;
          std::uint32_t n;
          std::memcpy(&n, f + protocol::kHeaderLen + 32, sizeof n);
          if (f[4] != protocol::kRecv || n != got[i]) {
            faults[i] = "frame " + std::to_string(got[i]) + ": type " + std::to_string(f[4]) + " number " +
                        std::to_string(n);
            return;
          }
          ++got[i];
          at += kFrameLen;
        }
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
      }
    });
  }
  for (int i = kPairs; i < 2 * kPairs; ++i) threads[i].join();
  stop = true;
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_EQ(faults[i], "") << "pair " << i;
    EXPECT_EQ(got[i], kFrames) << "pair " << i;
  }
  EXPECT_EQ(M().drop_slow_client.Value(), slow) << "receivers that read lose nothing";
}

// A receiver that goes away with frames queued for it: each of them, and
// each frame of the write that fails, is counted once as
// client_disconnected; frames its socket had taken are not.
TEST(SlowClient, FramesNotWrittenAtDisconnectAreEachCounted) {
  RelayHarness relay;
  TestClient stalled(relay.port(), 4096), sender(relay.port());
  stalled.RegisterOk(KeyOf(9));
  sender.RegisterOk(KeyOf(10));
  const auto egress = M().packets_egress.Value();
  const auto disc = M().drop_client_disconnected.Value();
  FillStalledReceiver(sender, KeyOf(9));
  const auto taken = M().packets_egress.Value() - egress;
  stalled.Reset();
  ASSERT_TRUE(Eventually([&] { return M().drop_client_disconnected.Value() >= disc + 1; }));
  ASSERT_TRUE(Eventually([&] { return relay.server().RegisteredCount() == 1; }));
  // At least the full queue is counted (the count is made in one step).
  constexpr std::size_t kQueued = relay::Client::kDataQueueBytes / (protocol::kHeaderLen + 32 + 60000);
  ASSERT_TRUE(Eventually([&] { return M().drop_client_disconnected.Value() - disc >= kQueued; }));
  EXPECT_LE(M().drop_client_disconnected.Value() - disc, taken);
}

// A TCP connection that throws std::bad_alloc from every read once armed,
// standing in for an allocation failure anywhere in the handler.
class ThrowingConn final : public relay::Conn {
 public:
  explicit ThrowingConn(std::shared_ptr<relay::Conn> inner) : inner_(std::move(inner)) {
    remote_ = inner_->RemoteAddr();
  }
  std::atomic<bool> armed{false};

  awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t> buf) override {
    auto r = co_await inner_->ReadSome(buf);
    Check();
    co_return r;
  }
  std::expected<std::size_t, Error> TryRead(std::span<std::uint8_t> buf) override {
    Check();
    return inner_->TryRead(buf);
  }
  awaitable<Error> WaitReadable() override {
    Error e = co_await inner_->WaitReadable();
    Check();
    co_return e;
  }
  awaitable<Error> Write(const std::vector<asio::const_buffer>& bufs) override {
    co_return co_await inner_->Write(bufs);
  }
  bool WritableFromAnyThread() const override { return inner_->WritableFromAnyThread(); }
  std::expected<std::size_t, Error> WriteNow(std::span<const asio::const_buffer> bufs) override {
    return inner_->WriteNow(bufs);
  }
  void Close() override { inner_->Close(); }
  void Shutdown() override { inner_->Shutdown(); }
  asio::any_io_executor executor() override { return inner_->executor(); }

 private:
  void Check() {
    if (armed.load()) throw std::bad_alloc();
  }
  std::shared_ptr<relay::Conn> inner_;
};

// An exception anywhere in the handler (while registering, or in the frame
// loop of a registered client) still closes the connection and tears the
// registration down; the exception reaches the task's owner.
TEST(Teardown, ExceptionInTheHandlerStillTearsDown) {
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "registering");
    (void)M();
    auto server = relay::Server::NewServer();
    ShutdownContext shutdown;
    IoPool pool(1);
    auto acc = ListenTCP(pool.context(0), "127.0.0.1:0");
    ASSERT_TRUE(acc.has_value());
    int port = acc->local_endpoint().port();
    std::promise<std::shared_ptr<ThrowingConn>> made;
    std::promise<std::exception_ptr> ended;
    pool.Start();
    asio::co_spawn(
        pool.context(0),
        [&]() -> awaitable<void> {
          auto sock = co_await acc->async_accept(asio::use_awaitable);
          auto conn = std::make_shared<ThrowingConn>(relay::NewTcpConn(std::move(sock)));
          conn->armed = !registered;
          made.set_value(conn);
          co_await server->Handle(shutdown, conn);
        },
        [&](std::exception_ptr e) { ended.set_value(e); });
    double active = M().clients_active.Value();
    TestClient c(port);
    auto made_f = made.get_future();
    ASSERT_EQ(made_f.wait_for(5s), std::future_status::ready);
    auto conn = made_f.get();
    if (registered) {
      c.RegisterOk(KeyOf(0x42));
      EXPECT_EQ(server->RegisteredCount(), 1u);
      EXPECT_EQ(M().clients_active.Value(), active + 1);
      conn->armed = true;
      ASSERT_TRUE(c.Send(protocol::kPing, {}));
    } else {
      ASSERT_TRUE(c.Register(KeyOf(0x42)));
    }
    auto ended_f = ended.get_future();
    ASSERT_EQ(ended_f.wait_for(5s), std::future_status::ready);
    std::exception_ptr e = ended_f.get();
    ASSERT_TRUE(e);
    EXPECT_THROW(std::rethrow_exception(e), std::bad_alloc);
    EXPECT_EQ(server->RegisteredCount(), 0u);
    EXPECT_EQ(M().clients_active.Value(), active);
    EXPECT_TRUE(c.ClosedWithin(2s));
    pool.Stop();
  }
}

// Several senders, on both event loops, write batches larger than the data
// queue to one receiver that reads, while the receiver's own PINGs and
// ECHOs put control frames and replies in the same queues: nothing is
// dropped, since the receiver's socket always has room. The senders write
// a round of batches at once and the next when the receiver has read the
// last: each round fills the receiver's queue several times over, but the
// relay is never asked to hold more than a round, so that a loop starved of
// the CPU for longer than the relay's bounded turn (a sanitizer build
// beside other tests) does not make the receiver look behind.
TEST(SlowClient, FanInWithPingsAndEchoesDropsNothingForAReader) {
  RelayHarness relay;
  constexpr int kSenders = 4;
  constexpr std::uint32_t kBatch = 2 * relay::Client::kDataQueue;
  constexpr int kBatches = 4;
  TestClient receiver(relay.port(), 4 << 20);
  receiver.RegisterOk(KeyOf(40));
  std::vector<std::unique_ptr<TestClient>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<TestClient>(relay.port()));
    senders.back()->RegisterOk(KeyOf(static_cast<std::uint8_t>(41 + i)));
  }
  const auto slow = M().drop_slow_client.Value();
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (std::uint32_t b = 0; b < kBatches; ++b) {
        while (received.load() < std::size_t{b} * kSenders * kBatch) {
          if (stop.load()) return;
          std::this_thread::sleep_for(1ms);
        }
        Bytes batch;
        for (std::uint32_t i = 0; i < kBatch; ++i) {
          const std::uint32_t n = b * kBatch + i;
          std::size_t at = batch.size();
          batch.resize(at + protocol::kHeaderLen + 32 + 8);
          protocol::PutHeader(batch.data() + at, protocol::kSend, 32 + 8);
          const PeerKey dst = KeyOf(40);
          std::memcpy(batch.data() + at + protocol::kHeaderLen, dst.data(), 32);
          std::memcpy(batch.data() + at + protocol::kHeaderLen + 32, &n, sizeof n);
        }
        if (!senders[s]->WriteRaw(batch)) return;
      }
    });
  }
  // The receiver pings and echoes, each time waiting for both answers,
  // while it reads; per sender, the numbers arrive in order, and all of
  // them arrive.
  constexpr int kPings = 50;
  struct StopSenders {
    std::atomic<bool>& stop;
    ~StopSenders() { stop = true; }
  } stop_senders{stop};
  std::map<std::uint8_t, std::uint32_t> next;
  int pongs = 0, echoes = 0;
  std::size_t recvs = 0;
  while (recvs < std::size_t{kSenders} * kBatch * kBatches || pongs < kPings || echoes < kPings) {
    if (pongs < kPings && pongs == echoes) {
      ASSERT_TRUE(receiver.Send(protocol::kPing, {}));
      ASSERT_TRUE(receiver.Send(protocol::kEcho, {static_cast<std::uint8_t>(pongs)}));
    }
    auto f = receiver.Read(10s);
    ASSERT_TRUE(f) << f.error().message() << " after " << recvs << " frames";
    if (f->type == protocol::kPong) {
      ++pongs;
    } else if (f->type == protocol::kEchoReply || f->type == protocol::kEchoBusy) {
      EXPECT_EQ(f->type, protocol::kEchoReply);
      ++echoes;
    } else {
      ASSERT_EQ(f->type, protocol::kRecv);
      std::uint32_t n;
      std::memcpy(&n, f->payload.data() + 32, sizeof n);
      ASSERT_EQ(n, next[f->payload[0]]++) << M().drop_slow_client.Value() - slow << " dropped as slow";
      received = ++recvs;
    }
  }
  EXPECT_EQ(M().drop_slow_client.Value(), slow);
}

// Bytes of the relay's accepted connections on `port` that it has not read.
std::size_t UnreadBytes(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::size_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string sl, local, remote, st, queues;
    l >> sl >> local >> remote >> st >> queues;
    if (st != "01" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    total += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return total;
}

std::size_t AllocatedBytes() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Registered clients that each send a header announcing 65,535 bytes and
// then one byte hold what arrived, not what they announced; a frame finished
// later still goes through.
TEST(Limits, UnfinishedFramesHoldWhatArrivedNotWhatTheyAnnounce) {
  RelayHarness relay;
  constexpr int kClients = 1000;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    PeerKey k{};  // client 0's key is all zeros
    k[30] = static_cast<std::uint8_t>(i >> 8);
    k[31] = static_cast<std::uint8_t>(i);
    clients.push_back(std::make_unique<TestClient>(relay.port()));
    clients.back()->RegisterOk(k);
  }
  ASSERT_EQ(relay.server().RegisteredCount(), std::size_t{kClients});
  const std::size_t before = AllocatedBytes();
  Bytes start(protocol::kHeaderLen + 1, 0);  // the first byte of the key: 0
  protocol::PutHeader(start.data(), protocol::kSend, protocol::kMaxPayload);
  for (auto& c : clients) ASSERT_TRUE(c->WriteRaw(start));
  // The relay has read every byte it was sent.
  ASSERT_TRUE(Eventually([&] { return UnreadBytes(relay.port()) == 0; }, 10s));
  const std::size_t grown = AllocatedBytes() - std::min(before, AllocatedBytes());
  EXPECT_LT(grown, std::size_t{kClients} * 4 * 1024) << "bytes held for " << kClients << " unfinished frames";

  // The rest of one frame: a SEND to client 0.
  Bytes rest(protocol::kMaxPayload - 1, 0);
  rest[40] = 0x7e;
  ASSERT_TRUE(clients[5]->WriteRaw(rest));
  auto f = clients[0]->Read(5s);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, protocol::kRecv);
  ASSERT_EQ(f->payload.size(), protocol::kMaxPayload);
  EXPECT_EQ(f->payload[32 + 9], 0x7e);  // data byte 9: SEND payload byte 41, rest[40]
}

}  // namespace
}  // namespace vorn::testing
