#include "asio/net.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

namespace vorn {

Error FromBoost(const boost::system::error_code& ec, std::string_view op) {
  std::error_code code = ec;
  std::string msg = ec.message();
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category()) {
    code = std::error_code(ec.value(), std::system_category());
    msg = std::system_category().message(ec.value());
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  if (!op.empty()) msg = fmt::format("{}: {}", op, msg);
  return Error::FromCode(code, std::move(msg));
}

std::expected<HostPort, Error> SplitHostPort(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error::New(fmt::format("address {}: {}", text, why)));
  };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  if (!text.empty() && text[0] == '[') {
    std::size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == text.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail(text[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    hp.host = std::string(text.substr(1, end - 1));
  } else {
    hp.host = std::string(text.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  hp.port = std::string(text.substr(colon + 1));
  return hp;
}

namespace {

template <typename Protocol>
std::expected<std::vector<typename Protocol::endpoint>, Error> Resolve(asio::io_context& ctx,
                                                                        std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return std::unexpected(hp.error());
  unsigned port = 0;
  if (!hp->port.empty()) {
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (ec != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535) {
      // A service name ("http") is resolved below.
      port = 0;
      typename Protocol::resolver resolver(ctx);
      boost::system::error_code rec;
      auto r = resolver.resolve(hp->host.empty() ? "::" : hp->host, hp->port, rec);
      if (rec) return std::unexpected(FromBoost(rec, fmt::format("lookup {}", text)));
      std::vector<typename Protocol::endpoint> out;
      for (const auto& e : r) out.push_back(e.endpoint());
      return out;
    }
  }
  if (hp->host.empty()) {
    return std::vector<typename Protocol::endpoint>{
        typename Protocol::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port))};
  }
  boost::system::error_code aec;
  auto addr = asio::ip::make_address(hp->host, aec);
  if (!aec) {
    return std::vector<typename Protocol::endpoint>{
        typename Protocol::endpoint(addr, static_cast<unsigned short>(port))};
  }
  typename Protocol::resolver resolver(ctx);
  boost::system::error_code rec;
  auto r = resolver.resolve(hp->host, std::to_string(port), rec);
  if (rec) return std::unexpected(FromBoost(rec, fmt::format("lookup {}", hp->host)));
  std::vector<typename Protocol::endpoint> out;
  for (const auto& e : r) {
    // Prefer IPv4 for names, as "localhost" usually means 127.0.0.1.
    if (e.endpoint().address().is_v4()) out.insert(out.begin(), e.endpoint());
    else out.push_back(e.endpoint());
  }
  if (out.empty()) return std::unexpected(Error::New(fmt::format("lookup {}: no such host", hp->host)));
  return out;
}

template <typename Socket, typename Endpoint>
Error OpenAndBind(Socket& s, const Endpoint& ep, bool reuse) {
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    // No IPv6 on this machine: the wildcard falls back to IPv4.
    return Error::FromCode(std::make_error_code(std::errc::address_family_not_supported), "socket: no ipv6");
  }
  if (ec) return FromBoost(ec, "socket");
  if (ep.address().is_v6()) {
    // Dual stack for the wildcard, so one socket serves IPv4 and IPv6.
    s.set_option(asio::ip::v6_only(!ep.address().is_unspecified()), ec);
  }
  if (reuse) s.set_option(asio::socket_base::reuse_address(true), ec);
  ec.clear();
  s.bind(ep, ec);
  if (ec) return FromBoost(ec, "bind");
  return {};
}

// A socket bound to the first endpoint of `text` that takes it; the IPv6
// wildcard falls back to the IPv4 one on a machine without IPv6. `finish`
// completes a bound socket (listen, for TCP).
template <typename Socket, typename Finish>
std::expected<Socket, Error> Listen(asio::io_context& ctx, std::string_view text, bool reuse, Finish finish) {
  using Protocol = typename Socket::protocol_type;
  auto eps = Resolve<Protocol>(ctx, text);
  if (!eps) return std::unexpected(eps.error());
  Error last;
  for (auto ep : *eps) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      Socket s(ctx);
      Error e = OpenAndBind(s, ep, reuse);
      if (e && attempt == 0 && ep.address().is_v6() && ep.address().is_unspecified() &&
          e.HasCode(std::make_error_code(std::errc::address_family_not_supported))) {
        ep = typename Protocol::endpoint(asio::ip::address_v4::any(), ep.port());
        continue;
      }
      if (!e) e = finish(s);
      if (!e) return s;
      last = e;
      break;
    }
  }
  return std::unexpected(last);
}

}  // namespace

std::expected<tcp::acceptor, Error> ListenTCP(asio::io_context& ctx, std::string_view text) {
  return Listen<tcp::acceptor>(ctx, text, true, [](tcp::acceptor& a) {
    boost::system::error_code ec;
    a.listen(asio::socket_base::max_listen_connections, ec);
    return ec ? FromBoost(ec, "listen") : Error();
  });
}

std::expected<udp::socket, Error> ListenUDP(asio::io_context& ctx, std::string_view text) {
  return Listen<udp::socket>(ctx, text, false, [](udp::socket&) { return Error(); });
}

asio::ip::address Unmap(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

std::string FormatEndpoint(const asio::ip::address& addr, unsigned short port) {
  asio::ip::address a = Unmap(addr);
  if (a.is_v6()) {
    return fmt::format("[{}]:{}", a.to_v6().to_string(), port);
  }
  return fmt::format("{}:{}", a.to_string(), port);
}

}  // namespace vorn
