// Listen addresses and address text, shared by the relay listener, the STUN
// socket and the metrics endpoint.
//
// A listen address is "host:port"; the host may be empty (every address:
// IPv6 and IPv4 through one dual-stack socket where the platform allows),
// an IP literal (an IPv6 one in square brackets) or a name. Endpoints print
// as "host:port" with an IPv6 host in brackets, and IPv4 peers seen through
// a dual-stack socket print as plain IPv4.
#pragma once

#include <expected>
#include <string>
#include <vector>
#include <string_view>

#include "asio/asio.h"
#include "common/error.h"

namespace vorn {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Errors name the address,
// e.g. "address nonsense: missing port in address".
std::expected<HostPort, Error> SplitHostPort(std::string_view text);

// Opens a TCP listener on `text` with SO_REUSEADDR, listening. Errors are
// the platform's cause ("bind: address already in use", ...), without the
// address, for the caller to wrap.
std::expected<tcp::acceptor, Error> ListenTCP(asio::io_context& ctx, std::string_view text);

// The same in two steps, so that a caller on an event loop never blocks it:
// ResolveTCP gives the endpoints of `text` at once for an IP literal or an
// empty host and otherwise looks the name up asynchronously (on Asio's
// resolver thread); ListenTCPOn opens a listener on the first endpoint that
// takes it. ResolveTCP runs on the caller's executor.
awaitable<std::expected<std::vector<tcp::endpoint>, Error>> ResolveTCP(std::string text);
std::expected<tcp::acceptor, Error> ListenTCPOn(asio::io_context& ctx, const std::vector<tcp::endpoint>& endpoints);

// Whether a failure to open a socket means the platform has no IPv6
// (EAFNOSUPPORT, EPROTONOSUPPORT), so that the IPv6 wildcard may fall back to
// IPv4. Any other failure (EMFILE, ENOBUFS, ...) is reported as it is.
bool MeansNoIPv6(const boost::system::error_code& open_error);

// Opens a UDP socket bound to `text`.
std::expected<udp::socket, Error> ListenUDP(asio::io_context& ctx, std::string_view text);

// "1.2.3.4:5", "[::1]:5"; an IPv4-mapped IPv6 address prints as IPv4.
std::string FormatEndpoint(const asio::ip::address& addr, unsigned short port);
template <typename Endpoint>
std::string FormatEndpoint(const Endpoint& ep) {
  return FormatEndpoint(ep.address(), ep.port());
}
// The IPv4 address inside an IPv4-mapped IPv6 address; others unchanged.
asio::ip::address Unmap(const asio::ip::address& addr);

// An Error from an Asio/system error code, with an optional operation
// prefix ("bind: address already in use").
Error FromBoost(const boost::system::error_code& ec, std::string_view op = {});

// The one mapping of a stream operation's Asio error into the project's
// causes: the end of the stream (also a TLS peer that ends the TCP stream
// without close_notify) is ErrEOF(); an operation on a closed or cancelled
// socket is ErrClosed() (code that cancels an operation for a deadline
// reports ErrTimeout() itself); anything else is FromBoost(ec, op), whose
// system code callers test with Error::HasCode or TransientResourceReason.
// The relay's transport and the client's streams both use it.
Error StreamError(const boost::system::error_code& ec, std::string_view op);

}  // namespace vorn
