// The relay: its router (the key table and routing, router.h) and the
// session of each connection, from registration to close: the handler
// that registers a client, reads and dispatches its frames, and tears the
// registration down.
//
// One Server per process. It is fully configured (TLS flag, PoP keys and
// mode, region id, the router's remote side) before the accept loop starts
// and never changed afterwards, so those fields are read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "common/shutdown.h"
#include "protocol/frame.h"
#include "relay/client.h"
#include "relay/transport/conn.h"
#include "relay/frame_reader.h"
#include "relay/router.h"

namespace vorn::relay {

using protocol::PeerKey;

class Admission;

class Server {
 public:
  // An empty registry, TLS off, PoP off, no region id.
  static std::unique_ptr<Server> NewServer();
  // The same with the relay key pair set and PoP on in the given mode.
  // Returns the error "vorn: pop relay pubkey: <reason>" if the public key
  // cannot be derived (start-up then ends with it).
  static std::expected<std::unique_ptr<Server>, Error> NewServerWithPoP(bool enforce,
                                                                         const std::array<std::uint8_t, 32>& priv);

  // Serves one accepted connection for its whole life, on the connection's
  // event loop: registers the client, then reads and dispatches its frames.
  // On every way out, an exception included (which then propagates), the
  // connection is closed and a registered client is removed from the
  // registry, closed and no longer counted as active.
  awaitable<void> Handle(ShutdownContext& shutdown, std::shared_ptr<Conn> conn);

  // The key table and routing (router.h).
  Router& router() { return router_; }
  const Router& router() const { return router_; }
  // Shorthands of the router's, for tests and tools.
  std::size_t RegisteredCount() const { return router_.RegisteredCount(); }
  void RouteSend(std::span<const std::uint8_t> payload, const PeerKey& from) { router_.RouteSend(payload, from); }
  std::size_t DisconnectIf(const std::function<bool(const PeerKey&)>& pred) { return router_.DisconnectIf(pred); }
  std::vector<std::shared_ptr<Client>> RegisteredClients() const { return router_.RegisteredClients(); }

  bool TLSEnabled = false;
  // Who may register and how much each client may send (admission.h);
  // null, the default, admits everyone and limits no one.
  std::shared_ptr<Admission> admission;
  // Time limits of one connection: its TLS handshake, its REGISTER and its
  // proof. The relay keeps them at 10 s; tests set them shorter before the
  // accept loop starts rather than wait them out.
  std::chrono::nanoseconds TlsHandshakeDeadline = std::chrono::seconds(10);
  std::chrono::nanoseconds RegisterDeadline = std::chrono::seconds(10);
  std::chrono::nanoseconds ProofDeadline = std::chrono::seconds(10);
  std::array<std::uint8_t, 32> RelayPriv{};
  std::array<std::uint8_t, 32> RelayPub{};
  std::string RegionID;

  bool pop_enabled() const { return pop_enabled_; }
  bool pop_enforce() const { return pop_enforce_; }

 private:
  // One client's registry entry, held by its handler from the insert on;
  // destroying it tears the registration down: the entry is removed while
  // it still refers to this client, the client is closed and the active
  // gauge drops. Move-only.
  class Registration;

  Server() = default;

  // REGISTER (checked at its header, before any payload is read), the
  // proof-of-possession gate, the registry insert and REGISTER_ACK. Nothing
  // when the connection ends or is refused on the way; the connection is
  // then left for the caller to close.
  awaitable<std::optional<Registration>> Register(Conn& conn);
  // Answers an ECHO with its payload in an ECHO_REPLY, offered by the same
  // rule as a routed frame; when it does not fit, ECHO_BUSY and a
  // slow_client drop. False, with nothing done, when the queue is full and
  // no wait for room was made yet (`waited`): the caller waits
  // (EchoAfterWait) and calls again.
  static bool Echo(Client& client, std::span<const std::uint8_t> payload, RouteBatch& batch, bool waited);
  static awaitable<void> EchoAfterWait(Client& client, std::span<const std::uint8_t> payload, RouteBatch& batch);
  // Reads and dispatches the frames of a registered client until the peer
  // or the relay ends the connection.
  awaitable<void> ServeFrames(ShutdownContext& shutdown, FrameReader& reader, Client& client, const PeerKey& key);

  // The proof-of-possession exchange for a client whose REGISTER announced
  // the capability; true admits it. Counts and logs its refusals.
  awaitable<bool> DoPoP(Conn& conn, const PeerKey& key);

  Router router_;
  bool pop_enabled_ = false;
  bool pop_enforce_ = false;
};

}  // namespace vorn::relay
