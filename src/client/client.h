// The relay client: connects to a relay, registers a key pair (answering the
// proof-of-possession challenge when asked to), sends data to peers by key
// and receives what they send, pings and echoes.
//
// Everything here is asynchronous on Asio coroutines. A Client belongs to
// the executor it was connected on; it supports one receiving task and one
// sending task at a time (Receive is not reentrant, nor are the writers among
// themselves). For simple programs blocking.h wraps it with a private event
// loop.
//
// Errors are Error values. An ERROR frame from the relay becomes an Error
// whose code is one of RelayErrc (test with HasCode) and whose innermost
// message is the relay's reason text (RelayReason).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "asio/asio.h"
#include "client/stream.h"
#include "common/error.h"
#include "protocol/frame.h"
#include "protocol/pop.h"

namespace vorn::client {

using protocol::Bytes;
using protocol::Key32;
using protocol::PeerKey;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Relay refusals.

enum class RelayErrc {
  kFirstFrame = 1,    // "first frame must be REGISTER with 32-byte pubkey"
  kProofRequired,     // "registration proof required"
  kUnsupportedFrame,  // "unsupported frame type"
  kOther,             // any other reason text
  kNotAllowed,        // "client not allowed": the relay's allow list does not hold the key
  kAtCapacity,        // "relay at capacity": the relay has as many clients as it takes
  // Not from a relay: the fleet client's answer for a region whose last
  // connection attempt failed, until its back-off has passed (fleet.h).
  kUnavailable,
};
const std::error_category& RelayCategory();
std::error_code make_error_code(RelayErrc e);

// The Error for an ERROR frame: code from the reason, message
// "relay error: <reason>".
Error RelayError(std::string_view reason);
// The reason text of the relay ERROR inside `err`, if there is one.
std::optional<std::string> RelayReason(const Error& err);

// ---------------------------------------------------------------------------
// Bounding an operation in time.

namespace detail {
inline bool Succeeded(const Error& e) { return e.ok(); }
template <typename T>
bool Succeeded(const std::expected<T, Error>& r) {
  return r.has_value();
}
// `e` as the failed result of an operation returning R (Error or
// std::expected<T, Error>).
template <typename R>
R Failed(Error e) {
  if constexpr (std::is_same_v<R, Error>) return e;
  else return std::unexpected(std::move(e));
}
}  // namespace detail

// Runs `op` (returning Error or std::expected<T, Error>); when `timeout`
// passes first, cancels it and returns ErrTimeout(). A cancelled read leaves
// the connection usable; a cancelled write does not.
template <typename R>
awaitable<R> WithTimeout(awaitable<R> op, Clock::duration timeout);

// ---------------------------------------------------------------------------
// Frames over a stream.

struct FrameView {
  std::uint8_t type = 0;
  // Valid until the next call of Next().
  std::span<const std::uint8_t> payload;
};

// Reads frames from a Stream through a read-ahead buffer (several frames per
// read call) and writes whole frames with one gather write each.
class FrameConn {
 public:
  // `chunk` is the size of each read; the buffer grows to hold the largest
  // frame seen.
  explicit FrameConn(std::unique_ptr<Stream> stream, std::size_t chunk = 64 * 1024);

  // The next frame. Errors: ErrEOF() when the stream ends at a frame
  // boundary, ErrUnexpectedEOF() inside a frame, protocol::ErrBadMagic(),
  // or the stream's error. A cancelled call loses nothing.
  awaitable<std::expected<FrameView, Error>> Next();
  // The next frame when it is already buffered, without a read (and without
  // a coroutine): nothing when the buffer holds no whole frame; a bad
  // header's error otherwise. Fill() then reads more.
  std::optional<std::expected<FrameView, Error>> TryNext();
  // Reads once into the buffer (up to `chunk` bytes, and at least room for
  // the frame begun). Errors as for Next().
  awaitable<Error> Fill();

  // Writes one frame whose payload is `a` followed by `b`; "vorn: payload
  // too large (N > 65535)" without writing when it does not fit.
  awaitable<Error> WriteFrame(std::uint8_t type, Bytes a = {}, Bytes b = {});
  // Writes bytes that already hold whole frames.
  awaitable<Error> WriteRaw(Bytes encoded);

  // Gives the read buffer back when no unread bytes are in it (for
  // connections that will stay idle).
  void ShrinkIdle();
  void SetChunk(std::size_t chunk) { chunk_ = chunk; }
  std::size_t buffered() const { return end_ - begin_; }

  Stream& stream() { return *stream_; }

 private:
  void Reserve(std::size_t need);

  std::unique_ptr<Stream> stream_;
  std::size_t chunk_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Appends one SEND frame for `to` carrying `data` to `out`. The data must
// fit (at most 65503 bytes).
void AppendSendFrame(std::vector<std::uint8_t>& out, const PeerKey& to, Bytes data);

// ---------------------------------------------------------------------------
// The client.

struct Options {
  // The relay, "host:port".
  std::string relay;
  // The key pair to register under: the private key; the public key (the
  // PeerKey) is derived from it.
  Key32 private_key{};
  // Announce the proof-of-possession capability (REGISTER carries the
  // capability byte) and answer the relay's challenge.
  bool pop = false;
  // When set, the region id that REGISTER_ACK must report; a different one
  // fails the connection with "region mismatch: ...".
  std::optional<std::string> region;
  // When set, the relay public key that a challenge must carry; another one
  // fails the connection before any proof is sent.
  std::optional<Key32> relay_key;
  TlsOptions tls;
  // Bounds connecting, the TLS handshake and registration together.
  Clock::duration timeout = std::chrono::seconds(10);
};

// One frame received from the relay after registration.
struct Message {
  std::uint8_t type = 0;  // protocol::kRecv, kPong, kEchoReply or kEchoBusy
  PeerKey from{};         // the sender, for kRecv
  // RECV data or ECHO_REPLY payload. Valid until the next Receive.
  std::span<const std::uint8_t> data;
};

class Client {
 public:
  // Connects and registers. Errors: the dial error, a relay ERROR (see
  // RelayErrc), "region mismatch: relay reports "<got>", want "<want>""
  // (each region quoted and escaped), "relay key mismatch", "relay closed
  // the connection during registration", "unexpected frame type N during
  // registration", ErrTimeout().
  static awaitable<std::expected<std::unique_ptr<Client>, Error>> Connect(Options opts);

  // Registers over a stream that is already connected (and TLS-ready).
  static awaitable<std::expected<std::unique_ptr<Client>, Error>> Register(std::unique_ptr<Stream> stream,
                                                                          const Options& opts);

  const PeerKey& key() const { return key_; }
  // The region id that REGISTER_ACK carried ("" when the relay has none).
  const std::string& region() const { return region_; }
  // Whether the relay sent a REGISTER_CHALLENGE, and its public key.
  bool challenged() const { return challenged_; }
  const Key32& challenge_key() const { return challenge_key_; }

  // Writers (one at a time).
  awaitable<Error> Send(const PeerKey& to, Bytes data);
  awaitable<Error> Ping(Bytes payload = {});
  awaitable<Error> Echo(Bytes payload);
  // Writes pre-encoded frames (AppendSendFrame) in one write.
  awaitable<Error> WriteFrames(Bytes encoded) { return conn_.WriteRaw(encoded); }

  // The next RECV, PONG, ECHO_REPLY or ECHO_BUSY. An ERROR frame is
  // returned as a relay error; the relay closing the connection as ErrEOF();
  // any other frame type as "unexpected frame type N".
  awaitable<std::expected<Message, Error>> Receive();

  // Ends the sending direction and waits, at most `timeout`, until the relay
  // closes the connection: by then it has read and routed everything sent.
  // Frames that arrive meanwhile are discarded.
  awaitable<Error> Finish(Clock::duration timeout);

  void Close() { conn_.stream().Close(); }

  FrameConn& conn() { return conn_; }
  asio::any_io_executor executor() { return conn_.stream().executor(); }

 private:
  // Registration reads small chunks; traffic afterwards large ones.
  static constexpr std::size_t kRegisterChunk = 512;
  static constexpr std::size_t kTrafficChunk = 64 * 1024;

  explicit Client(std::unique_ptr<Stream> stream) : conn_(std::move(stream), kRegisterChunk) {}
  awaitable<Error> DoRegister(const Options& opts);

  FrameConn conn_;
  PeerKey key_{};
  std::string region_;
  bool challenged_ = false;
  Key32 challenge_key_{};
};

// ---------------------------------------------------------------------------

template <typename R>
awaitable<R> WithTimeout(awaitable<R> op, Clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  auto [order, ex0, r0, ec1] = co_await asio::experimental::make_parallel_group(
                                   asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
                                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // An operation that completed despite losing the race keeps its result:
  // a frame it read must not be lost.
  if (!ex0 && (order[0] == 0 || detail::Succeeded(r0))) co_return std::move(r0);
  if (order[0] == 0) co_return detail::Failed<R>(Error::New("operation failed with an exception"));
  co_return detail::Failed<R>(ErrTimeout());
}

}  // namespace vorn::client

template <>
struct std::is_error_code_enum<vorn::client::RelayErrc> : std::true_type {};
