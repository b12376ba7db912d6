/*
 * Times the way to relays with STUN over UDP, falls back to timing a TCP connect, and picks the
 * fastest. For one relay the address is resolved, a connected socket sends its requests in turn,
 * and the connect is tried only when no request was answered. For a whole map, a pool of
 * coroutines shares one state object, takes indexes from it and stores each result under its
 * relay's index. That state has no lock, so the executor must not run two of the workers at the
 * same moment.
 */
#include "client/probe.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "asio/net.h"
#include "client/client.h"
#include "common/format.h"
#include "stun/codec.h"

namespace vorn::client {

namespace stun_probe {

std::array<std::uint8_t, 20> BindingRequest(const std::array<std::uint8_t, 12>& tid) {
  std::array<std::uint8_t, 20> m{};
  std::uint16_t type = stun::MessageType(stun::kMethodBinding, stun::MessageClass::kRequest);
  m[0] = static_cast<std::uint8_t>(type >> 8);
  m[1] = static_cast<std::uint8_t>(type);
  // Length 0: no attributes.
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<std::uint8_t>(stun::kMagicCookie >> (24 - 8 * i));
  // The id fills bytes 8 to 19, behind the type, the length and the cookie, the numbers being
  // written high byte first.
  std::memcpy(m.data() + 8, tid.data(), tid.size());
  return m;
}

std::expected<std::string, Error> ParseBindingResponse(std::span<const std::uint8_t> datagram,
                                                       const std::array<std::uint8_t, 12>& tid) {
  auto msg = stun::Decode(datagram);
  if (!msg) return std::unexpected(msg.error());
  auto mc = stun::SplitType(msg->type);
  if (mc.method != stun::kMethodBinding || mc.cls != stun::MessageClass::kSuccessResponse) {
    return std::unexpected(Error::New("not a binding success response"));
  }
  // A late answer to an earlier request on the same socket ends here, so it is not timed against
  // the current one.
  if (msg->transaction_id != tid) return std::unexpected(Error::New("transaction id mismatch"));
  auto a = msg->attributes;
  // Decode has checked that the attributes fill the length exactly.
  for (std::size_t off = 0; off + 4 <= a.size();) {
    std::uint16_t type = static_cast<std::uint16_t>(a[off] << 8 | a[off + 1]);
    std::size_t len = static_cast<std::size_t>(a[off + 2] << 8 | a[off + 3]);
    auto v = a.subspan(off + 4, std::min(len, a.size() - off - 4));
    if (type == stun::kAttrXorMappedAddress && v.size() >= 8) {
      // The port is masked with the upper half of the cookie, 0x2112: the bytes a1 47 give 0xa147
      // ^ 0x2112 = 0x8055, port 32853.
      std::uint16_t port = static_cast<std::uint16_t>((v[2] << 8 | v[3]) ^ (stun::kMagicCookie >> 16));
      // The mask for the address is the cookie followed by the transaction id; IPv4 uses the first
      // 4 bytes of it, IPv6 all 16.
      std::uint8_t key[16];
      for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(stun::kMagicCookie >> (24 - 8 * i));
      std::memcpy(key + 4, tid.data(), tid.size());
      // The second byte is the address family. The sizes are 4 bytes of header and port plus the
      // address: 4 + 4 = 8 for IPv4, 4 + 16 = 20 for IPv6.
      if (v[1] == 0x01 && v.size() == 8) {
        asio::ip::address_v4::bytes_type b;
        for (int i = 0; i < 4; ++i) b[i] = v[4 + i] ^ key[i];
        return FormatEndpoint(asio::ip::address(asio::ip::address_v4(b)), port);
      }
      if (v[1] == 0x02 && v.size() == 20) {
        asio::ip::address_v6::bytes_type b;
        for (int i = 0; i < 16; ++i) b[i] = v[4 + i] ^ key[i];
        return FormatEndpoint(asio::ip::address(asio::ip::address_v6(b)), port);
      }
      return std::unexpected(Error::New("malformed XOR-MAPPED-ADDRESS"));
    }
    // Values are padded to a multiple of 4 and the length does not count the padding: a length of
    // 5 moves on by 4 + 8 = 12 bytes, and so does a length of 8.
    off += 4 + (len + 3) / 4 * 4;
  }
  return std::unexpected(Error::New("no XOR-MAPPED-ADDRESS"));
}

}  // namespace stun_probe

namespace {

using Duration = std::chrono::steady_clock::duration;

awaitable<std::expected<udp::endpoint, Error>> ResolveUdp(const std::string& text, Duration timeout) {
  auto hp = SplitHostPort(text);
  if (!hp) co_return std::unexpected(hp.error());
  if (auto lit = LiteralHostPort(hp->host, hp->port)) co_return udp::endpoint(lit->first, lit->second);
  // Pairing the port with an address that parses leaves the port as the one possible reason for a
  // null, and this check comes before time is spent on a lookup.
  auto port = LiteralHostPort("0.0.0.0", hp->port);
  if (!port) co_return std::unexpected(Error::New(fmt::format("port {} is not a number", Quote(hp->port))));
  auto addrs = co_await LookupHost(hp->host, timeout);
  if (!addrs) co_return std::unexpected(addrs.error());
  co_return udp::endpoint(addrs->front(), port->second);
}

// The round trips are in the order of sending. The error is that of the last failed try and may be
// set although others were answered, so look at the round trips first.
struct StunMeasure {
  std::vector<Duration> rtts;
  std::string public_addr;
  Error error;
};

// Up to `opts.stun_probes` binding requests, one after another.
awaitable<StunMeasure> MeasureStun(std::string addr, ProbeOptions opts) {
  StunMeasure out;
  auto ep = co_await ResolveUdp(addr, opts.connect_timeout);
  if (!ep) {
    out.error = Error::Wrap("stun " + addr, ep.error());
    co_return out;
  }
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(ep->protocol(), ec);
  // Each step runs only while ec is clear, so the first failure is the one reported. Port 0 lets
  // the system choose a free port.
  if (!ec && !opts.local_address.empty()) {
    auto local = asio::ip::make_address(opts.local_address, ec);
    if (!ec) sock.bind(udp::endpoint(local, 0), ec);
  }
  // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel drops datagrams from
  // other addresses and can report an ICMP refusal as a socket error.
  if (!ec) sock.connect(*ep, ec);
  if (ec) {
    out.error = Error::Wrap("stun " + addr, StreamError(ec, "socket"));
    co_return out;
  }
  std::array<std::uint8_t, 576> buf;
  for (int i = 0; i < opts.stun_probes; ++i) {
    std::array<std::uint8_t, 12> tid;
    if (RAND_bytes(tid.data(), static_cast<int>(tid.size())) != 1) {
      out.error = Error::New("stun: no random bytes");
      break;
    }
    auto req = stun_probe::BindingRequest(tid);
    auto sent = std::chrono::steady_clock::now();
    co_await sock.async_send(asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out.error = Error::Wrap("stun " + addr, StreamError(ec, "send"));
      // A failed try costs only itself; the next one uses the same socket with a new id.
      continue;
    }
    // Reads until the answer to this request, another datagram being
    // skipped, or the time-out; a refusal (ICMP) ends the wait at once.
    auto wait = [&]() -> awaitable<std::expected<std::string, Error>> {
      for (;;) {
        boost::system::error_code rec;
        std::size_t n = co_await sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, rec));
        if (rec) co_return std::unexpected(StreamError(rec, "receive"));
        auto a = stun_probe::ParseBindingResponse(std::span<const std::uint8_t>(buf.data(), n), tid);
        if (a) co_return a;
      }
    };
    // The wait borrows the socket, the buffer and the id by reference, so it has to be over before
    // the loop goes round.
    auto got = co_await WithTimeout(wait(), opts.stun_timeout);
    if (!got) {
      out.error = Error::Wrap("stun " + addr,
                              got.error().Is(ErrTimeout())
                                  ? Error::New(fmt::format("no answer within {}", FormatDuration(opts.stun_timeout)))
                                  : got.error());
      continue;
    }
    out.rtts.push_back(std::chrono::steady_clock::now() - sent);
    out.public_addr = *got;
  }
  co_return out;
}

// When the address holds a name, the time includes its lookup, as Dial does both.
awaitable<std::expected<Duration, Error>> TimeConnect(std::string addr) {
  // (A named TlsOptions: GCC 12 mishandles temporaries in co_await
  // expressions.)
  const TlsOptions plain;
  auto started = std::chrono::steady_clock::now();
  auto s = co_await Dial(addr, plain);
  if (!s) co_return std::unexpected(s.error());
  Duration took = std::chrono::steady_clock::now() - started;
  (*s)->Close();
  co_return took;
}

// A time-out is reworded to name the address and the limit; other failures pass through unchanged.
awaitable<std::expected<Duration, Error>> MeasureConnect(std::string addr, Duration timeout) {
  auto r = co_await WithTimeout(TimeConnect(addr), timeout);
  if (!r && r.error().Is(ErrTimeout())) {
    co_return std::unexpected(Error::New(fmt::format("dial {}: no connection within {}", addr, FormatDuration(timeout))));
  }
  co_return r;
}

}  // namespace

awaitable<ProbeResult> ProbeRelay(const RelayInfo& relay, ProbeOptions opts) {
  ProbeResult r;
  r.region = relay.region;
  StunMeasure s = co_await MeasureStun(relay.stun, opts);
  if (!s.rtts.empty()) {
    std::sort(s.rtts.begin(), s.rtts.end());
    r.method = ProbeResult::Method::kStun;
    // The middle of the sorted values, the upper one for an even count: 10, 12 and 40 ms give 12,
    // while 10 and 40 ms give 40.
    r.rtt = s.rtts[s.rtts.size() / 2];
    r.public_addr = s.public_addr;
    co_return r;
  }
  auto c = co_await MeasureConnect(relay.addr, opts.connect_timeout);
  if (c) {
    r.method = ProbeResult::Method::kConnect;
    r.rtt = *c;
    co_return r;
  }
  r.error = Error::New(fmt::format("{}; {}", s.error.message(), c.error().message()));
  co_return r;
}

awaitable<std::vector<ProbeResult>> ProbeRelays(const RelayMap& map, ProbeOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = map.relays.size();
  // At most kMaxConcurrentProbes relays are measured at a time, each by a
  // worker that takes the next relay when done. Every probe is bounded, so
  // waiting for all of them is too. The state outlives this frame: the
  // workers own it with it.
  struct Round {
    // The timer is set to the end of time, so in practice only a cancel ends a wait on it.
    explicit Round(asio::any_io_executor ex, std::size_t n) : results(n), done(ex, std::chrono::steady_clock::time_point::max()) {}
    std::vector<ProbeResult> results;
    std::size_t next = 0;
    std::size_t left = 0;
    asio::steady_timer done;
  };
  auto round = std::make_shared<Round>(ex, n);
  round->left = n;
  auto relays = std::make_shared<const std::vector<RelayInfo>>(map.relays);
  auto worker = [](std::shared_ptr<Round> rd, std::shared_ptr<const std::vector<RelayInfo>> rs,
                   ProbeOptions o) -> awaitable<void> {
    while (rd->next < rs->size()) {
      // There is no suspension between the test and this increment, so workers that run one at a
      // time never take the same index.
      std::size_t i = rd->next++;
      ProbeResult r;
      // An exception has to become a result: if it ended the worker, the count of open relays
      // would not reach 0 and the caller would wait on.
      try {
        r = co_await ProbeRelay((*rs)[i], o);
      } catch (...) {
        r = ProbeResult{};
        r.region = (*rs)[i].region;
        r.error = FromException(std::current_exception());
      }
      rd->results[i] = std::move(r);
      if (--rd->left == 0) rd->done.cancel();
    }
  };
  for (std::size_t w = 0; w < std::min(n, kMaxConcurrentProbes); ++w) {
    asio::co_spawn(ex, worker(round, relays, opts), asio::detached);
  }
  // The count decides, not the wake-up: an empty map does not wait at all, nor does a round whose
  // last worker finished before this point, when the cancel would have found nobody waiting.
  while (round->left > 0) {
    boost::system::error_code ec;
    co_await round->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(round->results);
}

std::optional<std::size_t> Fastest(const std::vector<ProbeResult>& results) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i].reachable()) continue;
    if (!best || *results[i].rtt < *results[*best].rtt) best = i;
  }
  return best;
}

}  // namespace vorn::client
