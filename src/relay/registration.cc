#include "relay/registration.h"

#include <fmt/format.h>

#include <vector>

#include "common/format.h"
#include "common/log.h"
#include "common/log_throttle.h"

namespace vorn::relay {

using protocol::PeerKey;

namespace {

LogThrottle& RegisterLogThrottle() {
  static LogThrottle* t = new LogThrottle();
  return *t;
}

LogThrottle& PopRejectThrottle() {
  static LogThrottle* t = new LogThrottle();
  return *t;
}

LogThrottle& DecodeLogThrottle() {
  static LogThrottle* t = new LogThrottle();
  return *t;
}

}  // namespace

bool IsReadTimeout(const Error& err) { return IsTimeout(err); }

void LogRegisterTimeout(const std::string& remote_addr, std::chrono::nanoseconds deadline) {
  auto d = RegisterLogThrottle().Allow("", kRegisterLogInterval);
  if (!d.allowed) return;
  log::Printf(
      "vorn: register deadline reaped {} after {} with no REGISTER frame (+{} more since the last line; see "
      "qel_vorn_register_timeout_total)",
      PeerAddr(remote_addr), FormatDuration(deadline), d.suppressed);
}

void LogDecodeFailure(const PeerKey& key, const Error& err) {
  auto d = DecodeLogThrottle().Allow("", kDecodeLogInterval, kDecodeLogBurst);
  if (!d.allowed) return;
  std::string hex = HexBytes(std::span<const std::uint8_t>(key.data(), 6));
  if (d.suppressed == 0) {
    log::Printf("vorn: decode from {}: {}", hex, err.message());
  } else {
    log::Printf("vorn: decode from {}: {} (+{} more since the last line)", hex, err.message(), d.suppressed);
  }
}

void LogPoPReject(const std::string& reason, const std::string& remote_addr, const Error& err, const PeerKey& key) {
  auto d = PopRejectThrottle().Allow(reason, kPopRejectLogInterval);
  if (!d.allowed) return;
  std::string suffix = err ? ": " + err.message() : std::string();
  log::Printf(
      "vorn: PoP reject ({}) for peer {} at {} (+{} more of this kind since the last line; see "
      "qel_vorn_pop_reject_total){}",
      reason, HexBytes(std::span<const std::uint8_t>(key.data(), 4)), PeerAddr(remote_addr), d.suppressed, suffix);
}

awaitable<Error> WriteFrameDirect(Conn& conn, std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (payload.size() > protocol::kMaxPayload)
    co_return Error::New(fmt::format("vorn: payload too large ({} > {})", payload.size(), protocol::kMaxPayload));
  std::uint8_t header[protocol::kHeaderLen];
  protocol::PutHeader(header, type, payload.size());
  std::vector<asio::const_buffer> bufs{asio::buffer(header)};
  if (!payload.empty()) bufs.emplace_back(payload.data(), payload.size());
  co_return co_await conn.Write(bufs);
}

awaitable<Error> ReadExact(Conn& conn, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn.ReadSome(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(ErrEOF())) co_return ErrUnexpectedEOF();
      co_return n.error();
    }
    got += *n;
  }
  co_return Error();
}

}  // namespace vorn::relay
