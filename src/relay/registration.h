// What the connection handler and the proof exchange share inside the relay
// library: the fixed time limits of registration, the direct frame write
// used before a client's writer task exists, and the throttled log lines
// about events that clients can cause in bulk. Not part of the server's
// contract; included by server.cc and pop_exchange.cc only. Defined in
// registration.cc.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "asio/asio.h"
#include "common/error.h"
#include "protocol/frame.h"
#include "relay/transport/conn.h"

namespace vorn::relay {

inline constexpr auto kRegisterLogInterval = std::chrono::seconds(60);
inline constexpr auto kPopRejectLogInterval = std::chrono::seconds(60);
// "vorn: decode from ..." lines: the first kDecodeLogBurst of every
// kDecodeLogInterval are written, the rest counted and reported by the next
// line written.
inline constexpr auto kDecodeLogInterval = std::chrono::seconds(60);
inline constexpr std::int64_t kDecodeLogBurst = 10;

// "vorn: register deadline reaped ... after <deadline> ..." at most once
// per 60 s.
void LogRegisterTimeout(const std::string& remote_addr, std::chrono::nanoseconds deadline);
// Whether a read failed because its deadline ran out.
bool IsReadTimeout(const Error& err);
// One throttled "vorn: PoP reject (...)" line.
void LogPoPReject(const std::string& reason, const std::string& remote_addr, const Error& err,
                  const protocol::PeerKey& key);
// One throttled "vorn: decode from <key prefix in hex>: <error>" line
// (" (+<n> more since the last line)" after suppressed ones) for a
// registered client
// whose stream failed. All clients share one throttle: a client chooses its
// keys, and can open connections without end.
void LogDecodeFailure(const protocol::PeerKey& key, const Error& err);

// Writes one frame straight to the connection (before the writer task
// exists). "vorn: payload too large (N > 65535)" and nothing written for an
// oversized payload.
[[nodiscard]] awaitable<Error> WriteFrameDirect(Conn& conn, std::uint8_t type, std::span<const std::uint8_t> payload);

// Reads exactly buf.size() bytes straight from the connection, without
// read-ahead: ErrEOF() when the stream ends before the first byte,
// ErrUnexpectedEOF() when it ends after some, the stream's error otherwise.
[[nodiscard]] awaitable<Error> ReadExact(Conn& conn, std::span<std::uint8_t> buf);

}  // namespace vorn::relay
