// The registration proof exchange: challenge a client that announced the
// proof-of-possession capability and, in enforce mode, verify its answer.
#include <fmt/format.h>

#include "protocol/pop.h"
#include "relay/registration.h"
#include "relay/relay_metrics.h"
#include "relay/server.h"

namespace vorn::relay {

std::expected<std::unique_ptr<Server>, Error> Server::NewServerWithPoP(bool enforce,
                                                                       const std::array<std::uint8_t, 32>& priv) {
  auto pub = protocol::X25519PublicKey(priv);
  if (!pub) return std::unexpected(Error::New(fmt::format("vorn: pop relay pubkey: {}", pub.error().message())));
  std::unique_ptr<Server> s = NewServer();
  s->RelayPriv = priv;
  s->RelayPub = *pub;
  s->pop_enabled_ = true;
  s->pop_enforce_ = enforce;
  return s;
}

awaitable<bool> Server::DoPoP(Conn& conn, const PeerKey& key) {
  const RelayMetrics& m = Metrics();
  const std::string& addr = conn.RemoteAddr();

  // The challenge: our public key, then a fresh nonce.
  std::array<std::uint8_t, protocol::kChallengeLen> challenge;
  std::copy(RelayPub.begin(), RelayPub.end(), challenge.begin());
  std::span<std::uint8_t, 32> nonce(challenge.data() + 32, 32);
  if (Error err = protocol::FillRandom(nonce)) {
    if (!pop_enforce_) co_return true;
    m.pop_reject.Inc();
    LogPoPReject("rand-failed", addr, err, key);
    co_return false;
  }

  conn.SetWriteDeadline(Conn::Clock::now() + kFrameWriteTimeout);
  if (Error err = co_await WriteFrameDirect(conn, protocol::kRegisterChallenge, challenge)) {
    if (!pop_enforce_) co_return true;
    m.pop_reject.Inc();
    LogPoPReject("challenge-write-failed", addr, err, key);
    co_return false;
  }
  // Grace mode admits without reading the proof; the frame loop reads and
  // ignores it later.
  if (!pop_enforce_) co_return true;

  // The proof is read like the REGISTER before it: its header alone first,
  // so that a connection that is not registered yet never holds more than a
  // proof's bytes, whatever it announces.
  conn.SetReadDeadline(Conn::Clock::now() + ProofDeadline);
  std::uint8_t head[protocol::kHeaderLen];
  Error err = co_await ReadExact(conn, head);
  std::expected<protocol::Header, Error> header = std::unexpected(err);
  if (!err) header = protocol::ParseHeader(std::span<const std::uint8_t, protocol::kHeaderLen>(head));
  if (!header || header->type != protocol::kRegisterProof) {
    conn.SetReadDeadline({});
    err = header ? Error() : header.error();
    if (!header && IsReadTimeout(err)) m.pop_proof_timeout.Inc();
    m.pop_reject.Inc();
    LogPoPReject("no-proof", addr, err, key);
    co_return false;
  }
  if (Error bad = protocol::CheckRegisterProofLen(header->length)) {
    conn.SetReadDeadline({});
    m.pop_verify_fail.Inc();
    m.pop_reject.Inc();
    LogPoPReject("verify-failed", addr, bad, key);
    co_return false;
  }
  std::array<std::uint8_t, protocol::kProofLen> proof;
  err = co_await ReadExact(conn, proof);
  conn.SetReadDeadline({});
  if (err) {
    if (IsReadTimeout(err)) m.pop_proof_timeout.Inc();
    m.pop_reject.Inc();
    LogPoPReject("no-proof", addr, err, key);
    co_return false;
  }
  if (!protocol::VerifyPoP(RelayPriv, key, challenge, proof)) {
    m.pop_verify_fail.Inc();
    m.pop_reject.Inc();
    LogPoPReject("verify-failed", addr, Error(), key);
    co_return false;
  }
  co_return true;
}

}  // namespace vorn::relay
