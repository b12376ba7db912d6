// Loopback load generator for the STUN responder: keeps a window of binding
// requests in flight from a few client sockets and reports the replies
// received per second.
//
//   stun_load [--seconds=N] [--sockets=N] [--window=N] [--target=HOST:PORT]
//
// Without --target it serves an in-process responder (limits high enough
// that nothing is rate limited) on 127.0.0.1 on a thread of its own.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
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
  std::string target;
};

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
    else if (auto v = value("--target=")) o.target = v;
    else {
      std::fprintf(stderr, "usage: stun_load [--seconds=N] [--sockets=N] [--window=N] [--target=HOST:PORT]\n");
      std::exit(2);
    }
  }
  return o;
}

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

  asio::io_context client_io;
  std::vector<udp::socket> clients;
  std::vector<pollfd> fds;
  for (int i = 0; i < opt.sockets; ++i) {
    clients.emplace_back(client_io, udp::endpoint(target.address().is_v4() ? udp::v4() : udp::v6(), 0));
    clients.back().non_blocking(true);
    fds.push_back({clients.back().native_handle(), POLLIN, 0});
  }
  std::vector<std::uint8_t> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  request.resize(20, 0x5A);
  std::array<std::uint8_t, 64> buf;

  std::uint64_t sent = 0, answered = 0, refills = 0;
  auto send = [&](udp::socket& s) {
    boost::system::error_code ec;
    s.send_to(asio::buffer(request), target, 0, ec);
    if (!ec) ++sent;
  };
  for (auto& s : clients)
    for (int w = 0; w < opt.window; ++w) send(s);

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(opt.seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(fds.data(), fds.size(), 50) == 0) {
      // Requests or replies were lost: fill the windows again.
      ++refills;
      for (auto& s : clients)
        for (int w = 0; w < opt.window; ++w) send(s);
      continue;
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        boost::system::error_code ec;
        udp::endpoint from;
        clients[i].receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        ++answered;
        send(clients[i]);
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (server_thread.joinable()) {
    shutdown.Cancel();
    server_thread.join();
  }
  std::printf("sockets=%d window=%d seconds=%.2f sent=%llu answered=%llu refills=%llu\n", opt.sockets, opt.window,
              secs, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(answered),
              static_cast<unsigned long long>(refills));
  std::printf("answered per second: %.0f\n", answered / secs);
  return 0;
}

}  // namespace
}  // namespace vorn::stun

int main(int argc, char** argv) { return vorn::stun::Main(argc, argv); }
