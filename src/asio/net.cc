/*
 * Turns address text into open sockets, and socket errors into the project's Error. Text is split
 * into host and port, then becomes endpoints either directly (IP literal or empty host with a
 * numeric port) or through a resolver, and the endpoints are tried in order until one opens, binds
 * and, for TCP, listens. The blocking and the coroutine route share the parsing and result
 * handling and differ in how they wait for the lookup. No state is kept between calls; a socket
 * that fails part way is closed by its destructor.
 */
#include "asio/net.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

namespace vorn {

// An operating system error keeps its number but is restated under std::system_category, with the
// first letter of its text lowered so that it reads on after `op`. Errors of other categories,
// such as the resolver's or TLS ones, keep their own text and the converted code.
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

// The end-of-stream and closed causes are returned without `op`; the prefix appears just on errors
// that go through FromBoost.
Error StreamError(const boost::system::error_code& ec, std::string_view op) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return ErrEOF();
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ErrClosed();
  return FromBoost(ec, op);
}

std::expected<HostPort, Error> SplitHostPort(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error::New(fmt::format("address {}: {}", text, why)));
  };
  // The last colon separates the port, so "[::1]:80" splits at index 5. An unbracketed "::1" also
  // splits at its last colon, which leaves ":" as the host and is refused below for the colon in
  // it.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  if (!text.empty() && text[0] == '[') {
    std::size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // Has to come before the next check, which reads text[end + 1]: for "[::1]" that index is one
    // past the end.
    if (end + 1 == text.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail(text[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    hp.host = std::string(text.substr(1, end - 1));
  } else {
    hp.host = std::string(text.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  // May be empty: "host:" is accepted here, and ParseTarget then treats it as port 0.
  hp.port = std::string(text.substr(colon + 1));
  return hp;
}

namespace {

// What a listen address needs: either its endpoints at once (an IP literal,
// an empty host, a numeric port) or a lookup of a host or service name.
template <typename Protocol>
struct ListenTarget {
  std::vector<typename Protocol::endpoint> endpoints;  // set when no lookup is needed
  bool lookup = false;
  std::string host;     // for a lookup: the name ("::" for an empty host)
  std::string service;  // for a lookup: the port text
  bool service_lookup = false;  // the port is a service name: keep the resolver's order
};

// Decides whether `text` can be used at once or needs a resolver, without doing any lookup itself.
// On success either `endpoints` holds one entry or `lookup` is set along with `host` and
// `service`.
template <typename Protocol>
std::expected<ListenTarget<Protocol>, Error> ParseTarget(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return std::unexpected(hp.error());
  ListenTarget<Protocol> t;
  // Stays 0 for an empty port, which makes the system pick a free port at bind.
  unsigned port = 0;
  if (!hp->port.empty()) {
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    // The whole text must be a number up to 65535. "80x" stops early at 'x' and "70000" is over
    // the range, so both go to the resolver as service names, even when the host is an IP literal.
    if (ec != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535) {
      // A service name ("http") is looked up.
      t.lookup = true;
      t.service_lookup = true;
      t.host = hp->host.empty() ? "::" : hp->host;
      t.service = hp->port;
      return t;
    }
  }
  if (hp->host.empty()) {
    t.endpoints.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    return t;
  }
  boost::system::error_code aec;
  auto addr = asio::ip::make_address(hp->host, aec);
  if (!aec) {
    t.endpoints.emplace_back(addr, static_cast<unsigned short>(port));
    return t;
  }
  t.lookup = true;
  t.host = hp->host;
  t.service = std::to_string(port);
  return t;
}

// The endpoints of a finished lookup for `target`.
template <typename Protocol, typename Results>
std::expected<std::vector<typename Protocol::endpoint>, Error> LookupResult(std::string_view text,
                                                                            const ListenTarget<Protocol>& target,
                                                                            const boost::system::error_code& rec,
                                                                            const Results& r) {
  if (rec) {
    // With a service name either half may be what failed, so the whole address is named; otherwise
    // the port was numeric and the host is named.
    return std::unexpected(FromBoost(rec, fmt::format("lookup {}", target.service_lookup ? text : target.host)));
  }
  std::vector<typename Protocol::endpoint> out;
  for (const auto& e : r) {
    // Prefer IPv4 for host names, as "localhost" usually means 127.0.0.1.
    if (!target.service_lookup && e.endpoint().address().is_v4()) out.insert(out.begin(), e.endpoint());
    else out.push_back(e.endpoint());
  }
  if (out.empty()) return std::unexpected(Error::New(fmt::format("lookup {}: no such host", target.host)));
  return out;
}

// Blocks the calling thread during a name lookup; ResolveTCP is the variant for coroutines.
template <typename Protocol>
std::expected<std::vector<typename Protocol::endpoint>, Error> Resolve(asio::io_context& ctx,
                                                                        std::string_view text) {
  auto target = ParseTarget<Protocol>(text);
  if (!target) return std::unexpected(target.error());
  if (!target->lookup) return std::move(target->endpoints);
  typename Protocol::resolver resolver(ctx);
  boost::system::error_code rec;
  auto r = resolver.resolve(target->host, target->service, rec);
  return LookupResult(text, *target, rec, r);
}

template <typename Socket, typename Endpoint>
Error OpenAndBind(Socket& s, const Endpoint& ep, bool reuse) {
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec && ep.address().is_v6() && ep.address().is_unspecified() && MeansNoIPv6(ec)) {
    // No IPv6 on this machine: the wildcard falls back to IPv4. Any other
    // failure (out of descriptors, say) is reported as it is.
    return Error::FromCode(std::make_error_code(std::errc::address_family_not_supported), "socket: no ipv6");
  }
  if (ec) return FromBoost(ec, "socket");
  if (ep.address().is_v6()) {
    // Dual stack for the wildcard, so one socket serves IPv4 and IPv6.
    s.set_option(asio::ip::v6_only(!ep.address().is_unspecified()), ec);
  }
  if (reuse) s.set_option(asio::socket_base::reuse_address(true), ec);
  // A refused option does not stop the listener: its error is dropped here, and bind decides. Both
  // options are set before bind because they affect which addresses and ports it may take.
  ec.clear();
  s.bind(ep, ec);
  if (ec) return FromBoost(ec, "bind");
  return {};
}

// A socket bound to the first endpoint of `text` that takes it; the IPv6
// wildcard falls back to the IPv4 one on a machine without IPv6. `finish`
// completes a bound socket (listen, for TCP).
template <typename Socket, typename Finish>
std::expected<Socket, Error> ListenOn(asio::io_context& ctx, const std::vector<typename Socket::endpoint_type>& eps,
                                      bool reuse, Finish finish) {
  using Protocol = typename Socket::protocol_type;
  Error last = Error::New("no address to listen on");
  for (auto ep : eps) {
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
      // Overwritten by each failing endpoint, so the caller gets the error of the last one tried.
      last = e;
      break;
    }
  }
  return std::unexpected(last);
}

template <typename Socket, typename Finish>
std::expected<Socket, Error> Listen(asio::io_context& ctx, std::string_view text, bool reuse, Finish finish) {
  auto eps = Resolve<typename Socket::protocol_type>(ctx, text);
  if (!eps) return std::unexpected(eps.error());
  return ListenOn<Socket>(ctx, *eps, reuse, finish);
}

Error FinishTcp(tcp::acceptor& a) {
  boost::system::error_code ec;
  a.listen(asio::socket_base::max_listen_connections, ec);
  return ec ? FromBoost(ec, "listen") : Error();
}

}  // namespace

bool MeansNoIPv6(const boost::system::error_code& open_error) {
  // An error number has a meaning only within its category, so the errno constants are compared
  // just for the two categories that carry errno values.
  if (open_error.category() != boost::system::system_category() &&
      open_error.category() != boost::system::generic_category()) {
    return false;
  }
  return open_error.value() == EAFNOSUPPORT || open_error.value() == EPROTONOSUPPORT;
}

// `text` is taken by value because the coroutine still needs it after the lookup suspends, when a
// caller's string_view might no longer be valid.
awaitable<std::expected<std::vector<tcp::endpoint>, Error>> ResolveTCP(std::string text) {
  auto target = ParseTarget<tcp>(text);
  if (!target) co_return std::unexpected(target.error());
  if (!target->lookup) co_return std::move(target->endpoints);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple delivers a failed lookup as the value `rec` instead of throwing, so it reaches
  // LookupResult like the blocking route's error.
  auto [rec, r] = co_await resolver.async_resolve(target->host, target->service, asio::as_tuple(asio::use_awaitable));
  co_return LookupResult(text, *target, rec, r);
}

std::expected<tcp::acceptor, Error> ListenTCPOn(asio::io_context& ctx, const std::vector<tcp::endpoint>& endpoints) {
  return ListenOn<tcp::acceptor>(ctx, endpoints, true, FinishTcp);
}

std::expected<tcp::acceptor, Error> ListenTCP(asio::io_context& ctx, std::string_view text) {
  return Listen<tcp::acceptor>(ctx, text, true, FinishTcp);
}

std::expected<udp::socket, Error> ListenUDP(asio::io_context& ctx, std::string_view text) {
  // Address reuse stays off: on Linux SO_REUSEADDR would let a second UDP socket bind the same
  // port, whereas now that bind fails. A bound UDP socket can already receive, so the finishing
  // step does nothing.
  return Listen<udp::socket>(ctx, text, false, [](udp::socket&) { return Error(); });
}

// Both tests are needed, in this order: to_v6() throws for an IPv4 address, and make_address_v4
// throws for an IPv6 address that is not mapped.
asio::ip::address Unmap(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

std::string FormatEndpoint(const asio::ip::address& addr, unsigned short port) {
  // Unmapping comes first, so the bracket choice depends on the address as printed. The brackets
  // keep the port separable, and SplitHostPort can read the result back.
  asio::ip::address a = Unmap(addr);
  if (a.is_v6()) {
    return fmt::format("[{}]:{}", a.to_v6().to_string(), port);
  }
  return fmt::format("{}:{}", a.to_string(), port);
}

}  // namespace vorn
