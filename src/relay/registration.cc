/*
 * Limits how often client-triggered events reach the log, and moves single frames over a
 * connection with no queue in between. Each log function asks its own process-wide throttle first
 * and returns before any formatting when refused; the next line let through carries the suppressed
 * count. WriteFrameDirect and ReadExact are the two halves of the proof exchange: DoPoP sends the
 * challenge with one and reads the proof's header, then its body, with the other.
 */
#include "relay/registration.h"

#include <fmt/format.h>

#include <vector>

#include "common/format.h"
#include "common/log.h"
#include "common/log_throttle.h"

namespace vorn::relay {

using protocol::PeerKey;

namespace {

// Allocated once and never deleted, like the throttles below, so a log call during process exit
// cannot reach a destroyed object.
log::Throttle& RegisterLogThrottle() {
  static log::Throttle* t = new log::Throttle(kRegisterLogInterval);
  return *t;
}

// Per reason.
log::Throttle& PopRejectThrottle() {
  static log::Throttle* t = new log::Throttle(kPopRejectLogInterval);
  return *t;
}

log::Throttle& DecodeLogThrottle() {
  static log::Throttle* t = new log::Throttle(kDecodeLogInterval, kDecodeLogBurst);
  return *t;
}

// The "replaced by a new registration" lines: one for every client, like
// the decode lines.
log::Throttle& ReplaceLogThrottle() {
  static log::Throttle* t = new log::Throttle(kReplaceLogInterval, kReplaceLogBurst);
  return *t;
}

}  // namespace

bool IsReadTimeout(const Error& err) { return IsTimeout(err); }

void LogRegisterTimeout(const std::string& remote_addr, std::chrono::nanoseconds deadline) {
  auto d = RegisterLogThrottle().Allow();
  if (!d.allowed) return;
  log::Printf("vorn: register deadline reaped {} after {} with no REGISTER frame{}", PeerAddr(remote_addr),
              FormatDuration(deadline), log::MoreSuffix(d.suppressed, {.see = "qel_vorn_register_timeout_total"}));
}

void LogDecodeFailure(const PeerKey& key, const Error& err) {
  auto d = DecodeLogThrottle().Allow();
  if (!d.allowed) return;
  // Logs the first 6 bytes of the key, not all of it.
  std::string hex = HexBytes(std::span<const std::uint8_t>(key.data(), 6));
  log::Printf("vorn: decode from {}: {}{}", hex, err.message(), log::MoreSuffix(d.suppressed));
}

void LogClientReplaced(const PeerKey& key, const std::string& old_addr, const std::string& new_addr) {
  auto d = ReplaceLogThrottle().Allow();
  if (!d.allowed) return;
  log::Printf("vorn: client {} at {} replaced by a new registration of its key from {}{}",
              HexBytes(std::span<const std::uint8_t>(key.data(), 6)), PeerAddr(old_addr), PeerAddr(new_addr),
              log::MoreSuffix(d.suppressed, {.see = "qel_vorn_clients_replaced_total"}));
}

void LogPoPReject(const std::string& reason, const std::string& remote_addr, const Error& err, const PeerKey& key) {
  // The reason is the throttle's key, so a flood of "no-proof" does not silence the first
  // "verify-failed".
  auto d = PopRejectThrottle().Allow(reason);
  if (!d.allowed) return;
  // Callers pass an empty Error when there is no underlying failure, such as a frame of the wrong
  // type; the line then ends without a colon.
  std::string suffix = err ? ": " + err.message() : std::string();
  log::Printf("vorn: PoP reject ({}) for peer {} at {}{}{}", reason,
              HexBytes(std::span<const std::uint8_t>(key.data(), 4)), PeerAddr(remote_addr),
              log::MoreSuffix(d.suppressed, {.of_this_kind = true, .see = "qel_vorn_pop_reject_total"}), suffix);
}

awaitable<Error> WriteFrameDirect(Conn& conn, std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (payload.size() > protocol::kMaxPayload)
    co_return Error::New(fmt::format("vorn: payload too large ({} > {})", payload.size(), protocol::kMaxPayload));
  std::uint8_t header[protocol::kHeaderLen];
  protocol::PutHeader(header, type, payload.size());
  // Header and payload go out in one Write. The header array lives in the coroutine frame, so it
  // remains valid while the write is suspended.
  std::vector<asio::const_buffer> bufs{asio::buffer(header)};
  if (!payload.empty()) bufs.emplace_back(payload.data(), payload.size());
  co_return co_await conn.Write(bufs);
}

awaitable<Error> ReadExact(Conn& conn, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop continues at the first unfilled
  // byte. An empty buf succeeds without touching the connection.
  while (got < buf.size()) {
    auto n = co_await conn.ReadSome(buf.subspan(got));
    if (!n) {
      // If 3 of 7 bytes arrived before the end, the frame was cut short; with got at 0 the plain
      // EOF passes through as a close between reads.
      if (got > 0 && n.error().Is(ErrEOF())) co_return ErrUnexpectedEOF();
      co_return n.error();
    }
    got += *n;
  }
  co_return Error();
}

}  // namespace vorn::relay
