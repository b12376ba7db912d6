// Loopback load generator for a STUN responder: keeps a window of binding
// requests in flight on a few client sockets, sending and receiving in
// batches, and reports the replies received per second.
//
//   stun_load [--seconds=N] [--sockets=N] [--window=N] [--sources=N] [--target=HOST:PORT]
//
// Without --target it serves an in-process responder (limits high enough
// that nothing is rate limited) on 127.0.0.1 on a thread of its own. With
// --sources=N (IPv4 only) the requests leave from N source addresses in
// turn, 127.1.0.1 upwards (all of 127.0.0.0/8 is local), so that a relay's
// per-source limit (5 requests a second after a burst of 10) is not what is
// measured: N must exceed the expected rate divided by 5, and stay below the
// relay's table of 100,000 sources.
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "asio/net.h"
#include "stun/responder.h"

namespace vorn::stun {
namespace {

struct Options {
  int seconds = 5;
  int sockets = 4;
  int window = 32;
  std::uint32_t sources = 0;
  std::string target;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: stun_load [--seconds=N] [--sockets=N] [--window=N] [--sources=N] [--target=HOST:PORT]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> const char* {
      return a.starts_with(name) ? argv[i] + name.size() : nullptr;
    };
    if (auto v = value("--seconds=")) o.seconds = std::stoi(v);
    else if (auto v = value("--sockets=")) o.sockets = std::stoi(v);
    else if (auto v = value("--window=")) o.window = std::stoi(v);
    else if (auto v = value("--sources=")) o.sources = static_cast<std::uint32_t>(std::stoul(v));
    else if (auto v = value("--target=")) o.target = v;
    else Usage();
  }
  if (o.sockets < 1 || o.window < 1 || o.seconds < 1 || o.sources > 1u << 23) Usage();
  return o;
}

constexpr std::size_t kBatch = 64;

// One client socket with its batch buffers.
struct Sender {
  int fd = -1;
  std::array<std::array<std::uint8_t, 20>, kBatch> req{};
  std::array<iovec, kBatch> out_iov{};
  std::array<mmsghdr, kBatch> out{};
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    std::uint8_t* data() { return bytes; }
    static constexpr std::size_t size() { return sizeof bytes; }
  };
  std::array<Control, kBatch> cmsg{};
  std::array<std::array<std::uint8_t, 64>, kBatch> rep{};
  std::array<iovec, kBatch> in_iov{};
  std::array<mmsghdr, kBatch> in{};
};

int Main(int argc, char** argv) {
  const Options opt = Parse(argc, argv);
  ShutdownContext shutdown;
  asio::io_context server_io{1};
  std::thread server_thread;
  udp::endpoint target;

  if (opt.target.empty()) {
    auto socket = ListenUDP(server_io, "127.0.0.1:0");
    if (!socket) {
      std::fprintf(stderr, "listen: %s\n", socket.error().message().c_str());
      return 1;
    }
    target = socket->local_endpoint();
    auto responder = Responder::NewWithLimitAndCap(1e12, 2'000'000'000, 100000);
    asio::co_spawn(
        server_io,
        [&shutdown, r = std::move(responder), s = std::move(*socket)]() mutable -> awaitable<void> {
          (void)co_await r->Serve(shutdown, s);
        },
        asio::detached);
    server_thread = std::thread([&] { server_io.run(); });
  } else {
    auto hp = SplitHostPort(opt.target);
    if (!hp) {
      std::fprintf(stderr, "%s\n", hp.error().message().c_str());
      return 2;
    }
    target = udp::endpoint(asio::ip::make_address(hp->host), static_cast<unsigned short>(std::stoi(hp->port)));
  }
  if (opt.sources > 0 && !target.address().is_v4()) {
    std::fprintf(stderr, "--sources needs an IPv4 target\n");
    return 2;
  }

  asio::io_context client_io;
  std::vector<udp::socket> clients;
  std::vector<std::unique_ptr<Sender>> senders;
  std::vector<pollfd> fds;
  for (int i = 0; i < opt.sockets; ++i) {
    // With several sources the socket is bound to the wildcard address, so
    // that it receives the replies to each of them.
    const auto local = opt.sources > 0 ? udp::endpoint(udp::v4(), 0)
                                       : udp::endpoint(target.address().is_v4() ? udp::v4() : udp::v6(), 0);
    clients.emplace_back(client_io, local);
    clients.back().non_blocking(true);
    auto s = std::make_unique<Sender>();
    s->fd = clients.back().native_handle();
    for (std::size_t k = 0; k < kBatch; ++k) {
      auto& r = s->req[k];
      const std::uint8_t head[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
      std::memcpy(r.data(), head, 8);
      std::memset(r.data() + 8, 0x5A, 12);
      s->out_iov[k] = {r.data(), r.size()};
      s->out[k].msg_hdr.msg_iov = &s->out_iov[k];
      s->out[k].msg_hdr.msg_iovlen = 1;
      s->out[k].msg_hdr.msg_name = const_cast<sockaddr*>(target.data());
      s->out[k].msg_hdr.msg_namelen = static_cast<socklen_t>(target.size());
      if (opt.sources > 0) {
        s->out[k].msg_hdr.msg_control = s->cmsg[k].data();
        s->out[k].msg_hdr.msg_controllen = s->cmsg[k].size();
        auto* c = reinterpret_cast<cmsghdr*>(s->cmsg[k].data());
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      }
      s->in_iov[k] = {s->rep[k].data(), s->rep[k].size()};
      s->in[k].msg_hdr.msg_iov = &s->in_iov[k];
      s->in[k].msg_hdr.msg_iovlen = 1;
    }
    fds.push_back({s->fd, POLLIN, 0});
    senders.push_back(std::move(s));
  }

  std::uint64_t sent = 0, answered = 0, refills = 0, next_source = 0;
  // Sends `n` requests on `s` in batches.
  auto send = [&](Sender& s, std::size_t n) {
    while (n > 0) {
      const std::size_t k = std::min(n, kBatch);
      if (opt.sources > 0) {
        for (std::size_t j = 0; j < k; ++j) {
          in_pktinfo info{};
          info.ipi_spec_dst.s_addr = htonl((127u << 24 | 1u << 16) + 1 + next_source++ % opt.sources);
          std::memcpy(CMSG_DATA(reinterpret_cast<cmsghdr*>(s.cmsg[j].data())), &info, sizeof info);
        }
      }
      const int r = ::sendmmsg(s.fd, s.out.data(), static_cast<unsigned>(k), 0);
      if (r <= 0) return;
      sent += static_cast<std::uint64_t>(r);
      n -= static_cast<std::size_t>(r);
    }
  };
  for (auto& s : senders) send(*s, static_cast<std::size_t>(opt.window));

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(opt.seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(fds.data(), fds.size(), 50) == 0) {
      // Requests or replies were lost: fill the windows again.
      ++refills;
      for (auto& s : senders) send(*s, static_cast<std::size_t>(opt.window));
      continue;
    }
    for (std::size_t i = 0; i < senders.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Sender& s = *senders[i];
      for (;;) {
        const int r = ::recvmmsg(s.fd, s.in.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (r <= 0) break;
        answered += static_cast<std::uint64_t>(r);
        send(s, static_cast<std::size_t>(r));
        if (static_cast<std::size_t>(r) < kBatch) break;
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (server_thread.joinable()) {
    shutdown.Cancel();
    server_thread.join();
  }
  std::printf("sockets=%d window=%d sources=%u seconds=%.2f sent=%llu answered=%llu refills=%llu\n", opt.sockets,
              opt.window, opt.sources, secs, static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(answered), static_cast<unsigned long long>(refills));
  std::printf("answered per second: %.0f\n", answered / secs);
  return 0;
}

}  // namespace
}  // namespace vorn::stun

int main(int argc, char** argv) { return vorn::stun::Main(argc, argv); }
