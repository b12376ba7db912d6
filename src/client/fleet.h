// The fleet client: one key pair, a fleet of relays (a relay map), and the
// application's view of it as one network.
//
//   - Regions of several relays. A region may list several relays (the
//     relay map); they share their clients' keys, so a peer reaches this
//     client through any relay of its home's region, and one registration
//     per region is all a client may hold (a second one, on another relay
//     of the region, would replace the first). Connections are kept per
//     relay; at most one per region is registered (see Reaching a peer).
//   - Home. At start every relay is probed (probe.h) and the client
//     registers with the one of lowest latency (of all relays, whatever
//     their region); REGISTER_ACK must report
//     that relay's region, and a relay reporting another one is skipped as
//     misrouted (an event says so). The home is what peers need to reach
//     this client: home() gives it and an event reports each change.
//   - Re-probing. Every `reprobe_interval` all relays are probed again (the
//     first round after a random 10-100% of the interval, so that clients
//     started together do not probe, or move back to a relay that returns,
//     all in the same round). The
//     client moves home only when one other relay has been clearly better
//     than the home in `switch_rounds` consecutive rounds: its round trip
//     below `switch_ratio` of the home's AND at least `switch_margin` less.
//     Two relays of similar latency never meet that, so the client does not
//     flap between them. The old home stays open as an ordinary connection
//     (peers that still send there are heard) until it is idle, unless it
//     is of the new home's region: then it is closed (the new registration
//     replaces it there anyway).
//   - Failover. When the home connection fails, the client reconnects to
//     the same relay after a back-off with full jitter: before attempt k it
//     waits a uniformly random time in [0, min(backoff_cap, backoff_first ×
//     2^k)]. Each client also draws, at the loss, its own time to give the
//     relay up, uniformly in [failover_within / 4, failover_within]; the
//     last attempt at the lost relay is made then, and when it fails too
//     the client moves home at once to the nearest remaining relay of the
//     lost home's region (its peers address it by that region) by the last
//     probe, and goes on through the region's other relays, nearest first
//     (the unreachable ones of the last probe after the others); only when
//     none of them takes it, to the relays of other regions by latency
//     (taking over an open connection when there is one), and the lost
//     relay last, round and round with the same back-off. A relay back
//     within failover_within / 4 keeps all its
//     clients; the clients of a dead one reach the survivors spread evenly
//     over the rest of failover_within.
//   - Liveness. Every connection is watched: one that has had no byte from
//     its relay for `keepalive_interval` (default 5 s) sends a PING (the
//     first one after a random 10-100% of the interval, so that clients
//     that connected together ping, and notice a silent relay, spread over
//     the interval rather than all at once), and one
//     that has had no byte for `liveness_timeout` (default 10 s, at least
//     twice the interval), or whose write has not finished within it, is
//     given up as lost, exactly like one the relay closed (the home: the
//     same kHomeLost event and failover). TCP keepalive (idle time
//     `keepalive_interval`) and TCP_USER_TIMEOUT (`liveness_timeout`) are
//     set on each connection, so the kernel gives up on a silent peer too.
//     A home that does not answer a re-probe round counts as unreachable in
//     that round, like any other relay.
//   - Reaching a peer. Send(peer, region, data) goes through any relay of
//     `region`: the home when it is of that region (or `region` is empty),
//     otherwise a connection already open to one of the region's relays,
//     otherwise the nearest relay of the region by the last probe, opened
//     on first use, registered under the same key (so answers can come
//     back that way) and closed after `idle_close` without traffic. At most
//     one connection per relay is open, so the registrations never replace
//     each other: a relay whose address leads to a relay already connected
//     (compared by the resolved endpoint) is not registered with; it is
//     skipped as misrouted.
//   - Unavailable relays and regions. A relay whose last connection attempt
//     failed is tried again only after the failover's full-jitter back-off.
//     A Send whose attempt at a relay of the region fails goes on to the
//     region's next relay (nearest first, each once), so one relay's loss
//     is not the region's; only when every relay of the region failed or
//     waits out its back-off does a Send fail: with the last attempt's
//     error, or at once with RelayErrc::kUnavailable ("region "R"
//     unavailable, next attempt in 1.2s: <last error>", the relay due
//     first). A Send to the home (or to the lost home's region) while
//     failing over waits for the failover's outcome, at most
//     `failover_within`.
//   - Receiving. Receive() yields the frames of every open connection, each
//     with the region it came through, from one bounded queue; a reader
//     whose frames are not taken waits (TCP then pushes back on its relay).
//
// Threading: a FleetClient lives on one executor that runs one thread at a
// time (an io_context run by one thread, or a strand). Every member is
// called on it. Any number of tasks may send (Send, Echo, Flush): the
// writes to one connection take turns, and a Send that is opening a
// connection to one region never holds a Send to another. One task may
// receive at a time. Its own tasks (the home manager, one reader per connection)
// run there too and hold the shared state, so destroying the FleetClient
// (or Close) ends them promptly; the executor must keep running until they
// have ended.
//
// Where the state lives: fleet.cc, class FleetClient::Impl. Start() makes
// the first home; Impl::Manage() is the one task that changes the home
// afterwards (failover, re-probing, idle sweeps); Impl::Open() is the one
// place a connection to a relay is made.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "client/client.h"
#include "client/probe.h"
#include "client/relay_map.h"

namespace vorn::client {

struct FleetOptions {
  RelayMap map;
  Key32 private_key{};
  // Announce proof of possession and answer challenges; a relay with a
  // `relay_key` in the map must then present that key.
  bool pop = false;
  // TLS for the relays the map marks `tls`: a CA bundle (empty: the
  // system's trust store) and, for tests only, no verification.
  std::string ca_file;
  bool insecure = false;
  // Bounds connecting and registering with one relay.
  Clock::duration connect_timeout = std::chrono::seconds(5);
  // Liveness (see above); zero turns each off. A non-zero liveness_timeout
  // must be at least twice keepalive_interval, which must then be non-zero
  // too (without PINGs an idle relay is silent): keepalive off needs
  // liveness off.
  Clock::duration keepalive_interval = std::chrono::seconds(5);
  Clock::duration liveness_timeout = std::chrono::seconds(10);
  ProbeOptions probe;
  // Re-probing and the hysteresis of moving home; an interval of zero
  // turns re-probing off.
  Clock::duration reprobe_interval = std::chrono::seconds(60);
  int switch_rounds = 3;
  double switch_ratio = 0.7;
  Clock::duration switch_margin = std::chrono::milliseconds(5);
  // Failover back-off.
  Clock::duration backoff_first = std::chrono::milliseconds(250);
  Clock::duration backoff_cap = std::chrono::seconds(4);
  Clock::duration failover_within = std::chrono::seconds(2);
  // Connections other than the home close after this long without a frame
  // sent or received.
  Clock::duration idle_close = std::chrono::seconds(60);
  // Frames held for Receive.
  std::size_t receive_queue = 1024;
  // When set, this region is the home whenever one of its relays is
  // reachable (the nearest of them), whatever the latencies of other
  // regions (for tests and benchmarks that place clients).
  std::optional<std::string> pinned_home;
};

// Something an application may want to know or log.
struct FleetEvent {
  enum class Kind {
    kHome,        // the home is set or changed: region, addr
    kHomeLost,    // the home connection failed: region, addr, error
    kMisrouted,   // a relay reported another region: region (expected), addr, error
    kConnecting,  // a connection to a relay is being made: region, addr
    kConnectFailed,  // region, addr, error
  };
  Kind kind;
  std::string region;
  std::string addr;
  Error error;
};

// One frame received, with the region of the connection it came through.
struct FleetMessage {
  std::string region;
  std::uint8_t type = 0;  // protocol::kRecv, kPong, kEchoReply or kEchoBusy
  PeerKey from{};         // the sender, for kRecv
  std::vector<std::uint8_t> data;
};

class FleetClient {
 public:
  // Called on the client's executor for every event; set before Start. An
  // exception it throws is caught and logged (the first one only) and
  // changes nothing in the client.
  using EventHandler = std::function<void(const FleetEvent&)>;

  // Probes the fleet and registers with the home. Errors: "relay map has no
  // relay", "liveness_timeout (X) must be at least twice keepalive_interval
  // (Y)", "liveness_timeout (X) needs a keepalive_interval: without keepalive
  // PINGs an idle relay sends nothing", "no relay reachable: <each relay's reason>", "no relay took the
  // registration: <last error>".
  static awaitable<std::expected<std::unique_ptr<FleetClient>, Error>> Start(FleetOptions opts,
                                                                             EventHandler on_event = {});
  ~FleetClient();
  FleetClient(const FleetClient&) = delete;
  FleetClient& operator=(const FleetClient&) = delete;

  const PeerKey& key() const;
  // The home relay, or null while failing over.
  const RelayInfo* home() const;
  // The public address the home's STUN responder reported at the last
  // probe ("" when it did not answer).
  std::string public_addr() const;
  // The results of the last probe round, in the map's order.
  const std::vector<ProbeResult>& last_probe() const;
  // Regions with an open connection, each once (the home's first).
  std::vector<std::string> open_regions() const;
  // The addresses of the relays with an open connection (the home first).
  std::vector<std::string> open_relays() const;

  // Sends `data` to `peer` whose home is `region` (empty: this client's
  // home), through any relay of that region (above). Errors: "unknown
  // region %q", "no home relay (failing over)" (after waiting
  // failover_within for the failover), RelayErrc::kUnavailable for a region
  // whose every relay is in back-off (above), the last connection error
  // ("region %q: ...").
  awaitable<Error> Send(const PeerKey& peer, std::string_view region, Bytes data);
  // An ECHO through the home; the ECHO_REPLY arrives through Receive.
  awaitable<Error> Echo(Bytes payload);
  // Waits, at most `timeout` (the PING writes included: one that does not
  // finish holds the Flush only until then), until every open connection's
  // relay has answered a PING written for this Flush: by then everything
  // sent before has been routed. PONGs are counted exactly per connection;
  // a Flush that finds PINGs still unanswered (an earlier Flush timed out,
  // or the relay dropped a PONG) writes as many more PINGs after its own
  // (at most 8; older ones are taken as dropped), so that neither a late
  // PONG nor a dropped one answers it before its own PONG could have, and a
  // dropped one spoils one Flush only. Any number of Flushes may run at once.
  awaitable<Error> Flush(Clock::duration timeout);

  // The next frame from any connection. A relay ERROR or a failed
  // connection does not end receiving (the fleet reconnects); only Close
  // does: then ErrClosed().
  awaitable<std::expected<FleetMessage, Error>> Receive();

  // Closes every connection and ends the client's tasks.
  void Close();

  class Impl;

 private:
  explicit FleetClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The back-off before attempt `attempt` (0 for the first): a uniformly
// random time in [0, min(cap, first × 2^attempt)], `u` in [0, 1) being the
// random draw. Pure.
Clock::duration FullJitterBackoff(int attempt, Clock::duration first, Clock::duration cap, double u);

// Whether `candidate` is clearly better than `home` under the hysteresis
// rule above; false when the candidate was not measured, true when only the
// home was not (a home that does not answer its probe counts against it).
bool ClearlyBetter(std::optional<Clock::duration> candidate, std::optional<Clock::duration> home, double ratio,
                   Clock::duration margin);

}  // namespace vorn::client
