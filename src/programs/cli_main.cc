// vorn-cli: keys, ping, and moving data between two peers through a relay.
//
// Exit status: 0 on success, 1 on failure, 2 on a malformed command line.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include <functional>
#include <future>
#include <thread>
#include <variant>

#include "client/blocking.h"
#include "client/fleet.h"
#include "client/keys.h"
#include "client/relay_map.h"
#include "common/format.h"
#include "common/version.h"
#include "programs/args.h"
#include "programs/stats.h"
#include "protocol/popkey.h"

// GCC 12 inlines coroutine frames' operator new and delete into their callers
// here and then reports the pair as mismatched; a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::programs {
namespace {

using namespace vorn::client;

// One text serves both help and errors: Main writes it to standard output for the help commands
// and BadUsage writes it to standard error after the message. The defaults and limits quoted here
// are plain text, so a change to a value in the option code has to be repeated by hand.
constexpr std::string_view kUsage = R"(usage: vorn-cli <command> [options]
       vorn-cli --version

commands:
  genkey                         print a new X25519 private key in standard Base64
                                 (the form "--pop-key" and VORN_POP_KEY take)
  pubkey                         read a private key (Base64) on standard input and
                                 print its public key in Base64 and in hex
  ping RELAY                     register under a fresh key and time ECHO round trips
  listen RELAY --key FILE        write the data of every packet received to
                                 standard output
  send RELAY --key FILE --to PEER
                                 send standard input to PEER, one packet per read
                                 (at most 65503 bytes each)
  probe --relay-map FILE         measure every relay of the map (CHOSEN marks the
                                 relay each region is reached through), print the
                                 public address STUN reports and the home a client
                                 would choose (registering under a fresh key to
                                 check its region)

RELAY is host:port. PEER is a public key in Base64 or 64 hex digits. FILE
holds a private key as genkey prints it.

connection options (ping, listen, send):
  --key FILE             register under this private key (ping: a fresh one)
  --pop                  announce proof of possession and answer the challenge
  --relay-key KEY        with --pop: the relay public key the challenge must carry
  --region ID            fail unless the relay reports this region id
  --tls                  use TLS, verified against the system trust store
  --ca-file FILE         verify the relay certificate against FILE (implies --tls)
  --server-name NAME     name to verify and send as SNI (implies --tls;
                         default: the host of RELAY)
  --insecure             do not verify the relay certificate (implies --tls;
                         for testing only)
  --connect-timeout D    bound on connecting and registering (default 10s)

a fleet of relays (ping, listen, send with --relay-map; probe takes only
--relay-map of these, --keepalive and --liveness-timeout need a map):
  --relay-map FILE       in place of RELAY: the relay map (JSON); the client
                         homes on the relay of lowest latency, checks its
                         region, and fails over when it goes away. Address,
                         TLS, server name and relay key come from the map;
                         --ca-file and --insecure apply to its TLS relays.
                         listen writes "vorn-cli: home REGION ADDR" on standard
                         error each time its home is set or changes.
  --region R             send: the region of the peer's home (default: this
                         client's own home)
  --keepalive D          ping a relay that has sent nothing for D (default 5s;
                         0: never, and no liveness timeout either)
  --liveness-timeout D   give a relay connection up after D without a byte
                         from the relay or with a write unfinished (default
                         10s, at least twice --keepalive; 0: never)

ping options:
  -c, --count N          number of echoes; 0 sends until interrupted (default 5)
  -i, --interval D       time between echoes (default 1s)
  -W, --timeout D        time to wait for each reply (default 2s)
  -s, --size N           echo payload size in bytes, 16 to 65535 (default 56)

listen options:
  --count N              exit after N packets (default: until interrupted)
  --from PEER            keep only packets from PEER
  -v, --verbose          report each packet's sender and size on standard error

send options:
  --to PEER              the destination (required)

probe options:
  -c, --count N          STUN requests per relay, 1 to 100 (default 3)
  -W, --timeout D        time to wait for each STUN answer (default 500ms)
  --pop, --ca-file FILE, --insecure, --connect-timeout D
                         as above, for the registration that checks the home
                         (--pop: a relay run with --pop-enforce takes none
                         without it)

options:
  -h, --help             print this help and exit
  --version              print the program's name and version and exit

Durations are written like 1s, 250ms, 1m30s; a bare number means seconds.
Exit status: 0 on success, 1 on failure, 2 on a malformed command line.
)";

// Marks a problem with the command line itself. The option builders return either this or an Error
// in one variant, and the callers turn this one into BadUsage (exit 2) and the Error into Fail
// (exit 1).
struct UsageError {
  std::string message;
};

// Returns the exit status as well as printing, so callers can write "return Fail(...)" or
// "co_return Fail(...)" and report exactly once.
int Fail(const Error& e) {
  std::fprintf(stderr, "vorn-cli: %s\n", e.message().c_str());
  return 1;
}

// Prints the message first and the full usage text after a blank line, then yields status 2.
// Lengths are passed with %.*s because a string_view need not end in a NUL.
int BadUsage(std::string_view msg) {
  std::fprintf(stderr, "vorn-cli: %.*s\n\n%.*s", static_cast<int>(msg.size()), msg.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Shared by ping, listen and send, for both a single relay and a fleet. Options that fit just one
// of the two modes are therefore accepted by the parser and refused afterwards, in
// ConnectionOptions or FleetConnectionOptions. Entries with true as third field are switches that
// take no value.
std::vector<OptionSpec> ConnectionSpecs() {
  return {{"key"},         {"pop", 0, true}, {"relay-key"},          {"region"},          {"tls", 0, true},
          {"ca-file"},     {"server-name"},  {"insecure", 0, true}, {"connect-timeout"}, {"relay-map"},
          {"keepalive"},   {"liveness-timeout"}};
}

// Builds the connection options from the command line; a usage problem
// comes back as UsageError, a failure (unreadable key file) as Error.
std::expected<Options, std::variant<UsageError, Error>> ConnectionOptions(const Args& args, bool key_required) {
  using R = std::expected<Options, std::variant<UsageError, Error>>;
  Options o;
  if (args.positional().size() != 1) return R(std::unexpect, UsageError{"expected exactly one RELAY address"});
  // The parser knows these two names because the spec list is shared, so without this check they
  // would be accepted and silently have no effect on a single relay.
  for (const char* fleet_only : {"keepalive", "liveness-timeout"}) {
    if (args.Has(fleet_only)) {
      return R(std::unexpect, UsageError{fmt::format("--{} is for a fleet (--relay-map) only", fleet_only)});
    }
  }
  o.relay = args.positional()[0];
  if (auto k = args.Get("key")) {
    auto key = ReadKeyFile(*k);
    // An unreadable key file is an Error and exits with 1, while a missing --key just below is a
    // UsageError and exits with 2.
    if (!key) return R(std::unexpect, key.error());
    o.private_key = *key;
  } else if (key_required) {
    return R(std::unexpect, UsageError{"--key FILE is required"});
  } else {
    // Without --key, and where none is required (ping), the client registers under a key made for
    // this run, so a separate run gets a different identity.
    auto key = protocol::GeneratePrivateKey();
    if (!key) return R(std::unexpect, Error::Wrap("generate key", key.error()));
    o.private_key = *key;
  }
  o.pop = args.Has("pop");
  if (auto rk = args.Get("relay-key")) {
    auto key = ParseKey(*rk);
    // The key text is part of the command line itself, so a parse failure becomes a UsageError,
    // unlike a failure to read the file named by --key.
    if (!key) return R(std::unexpect, UsageError{Error::Wrap("--relay-key", key.error()).message()});
    o.relay_key = *key;
  }
  o.region = args.Get("region");
  o.tls.ca_file = args.Get("ca-file").value_or("");
  o.tls.server_name = args.Get("server-name").value_or("");
  o.tls.insecure = args.Has("insecure");
  // Each TLS detail switches TLS on by itself. With just "--ca-file ca.pem", ca_file is not empty
  // and enabled becomes true even though --tls was not given. It has to be computed after the
  // three fields above are filled.
  o.tls.enabled = args.Has("tls") || !o.tls.ca_file.empty() || !o.tls.server_name.empty() || o.tls.insecure;
  auto t = args.Duration("connect-timeout", std::chrono::seconds(10));
  if (!t) return R(std::unexpect, UsageError{t.error().message()});
  // Zero is refused here too: unlike --keepalive and --liveness-timeout, this option has no "off"
  // value.
  if (t->count() <= 0) return R(std::unexpect, UsageError{"--connect-timeout must be positive"});
  o.timeout = *t;
  return o;
}

// The fleet client's options from the command line (--relay-map); `send`
// allows --region, which then names the peer's region.
std::expected<FleetOptions, std::variant<UsageError, Error>> FleetConnectionOptions(const Args& args, bool key_required,
                                                                                   bool send) {
  using R = std::expected<FleetOptions, std::variant<UsageError, Error>>;
  // Precondition: --relay-map was given. Its value is dereferenced below without a test, so
  // callers check Has("relay-map") before they come here.
  if (!args.positional().empty()) return R(std::unexpect, UsageError{"give RELAY or --relay-map, not both"});
  // The map holds these settings per relay, and one value from the command line could not fit
  // several relays, so they are refused rather than ignored.
  for (const char* from_map : {"tls", "server-name", "relay-key"}) {
    if (args.Has(from_map)) {
      return R(std::unexpect, UsageError{fmt::format("--{} comes from the relay map with --relay-map", from_map)});
    }
  }
  // The same option has two meanings. With a single relay it is the region the relay must report;
  // with a map it names where the peer is homed, which matters just to send. SendFleet reads it
  // from the arguments itself, so it is not stored in FleetOptions.
  if (!send && args.Has("region")) {
    return R(std::unexpect, UsageError{"with --relay-map, --region names the peer's region and is for send only"});
  }
  FleetOptions o;
  auto map = ReadRelayMap(*args.Get("relay-map"));
  if (!map) return R(std::unexpect, map.error());
  o.map = std::move(*map);
  if (auto k = args.Get("key")) {
    auto key = ReadKeyFile(*k);
    if (!key) return R(std::unexpect, key.error());
    o.private_key = *key;
  } else if (key_required) {
    return R(std::unexpect, UsageError{"--key FILE is required"});
  } else {
    auto key = protocol::GeneratePrivateKey();
    if (!key) return R(std::unexpect, Error::Wrap("generate key", key.error()));
    o.private_key = *key;
  }
  o.pop = args.Has("pop");
  o.ca_file = args.Get("ca-file").value_or("");
  o.insecure = args.Has("insecure");
  auto t = args.Duration("connect-timeout", std::chrono::seconds(10));
  if (!t) return R(std::unexpect, UsageError{t.error().message()});
  if (t->count() <= 0) return R(std::unexpect, UsageError{"--connect-timeout must be positive"});
  o.connect_timeout = *t;
  // The defaults are the values FleetOptions starts with, so they are defined in one place and an
  // absent option leaves them as they are.
  auto ka = args.Duration("keepalive", o.keepalive_interval);
  if (!ka) return R(std::unexpect, UsageError{ka.error().message()});
  auto lt = args.Duration("liveness-timeout", o.liveness_timeout);
  if (!lt) return R(std::unexpect, UsageError{lt.error().message()});
  if (ka->count() < 0 || lt->count() < 0) return R(std::unexpect, UsageError{"--keepalive and --liveness-timeout must not be negative"});
  // The comparison also runs when just one of the two was given. With the 5s and 10s defaults from
  // the help text, "--keepalive 4s" passes since 10 >= 8, but "--keepalive 6s" alone is refused
  // since 10 < 12 and needs a longer --liveness-timeout beside it. A zero on either side skips the
  // test.
  if (ka->count() > 0 && lt->count() > 0 && *lt < 2 * *ka) {
    return R(std::unexpect, UsageError{"--liveness-timeout must be at least twice --keepalive"});
  }
  // Reached with a positive liveness value either because the user gave one or because the default
  // is still in place. Has() tells the two apart: the first is an error, the second is quietly set
  // to zero.
  if (ka->count() == 0 && lt->count() > 0) {
    // Without PINGs an idle relay sends nothing: liveness goes off with the
    // keepalive, and asking for both is refused.
    if (args.Has("liveness-timeout")) {
      return R(std::unexpect, UsageError{"--liveness-timeout needs --keepalive: without PINGs an idle relay sends nothing"});
    }
    *lt = Clock::duration(0);
  }
  o.keepalive_interval = *ka;
  o.liveness_timeout = *lt;
  return o;
}

// Reports the fleet client's events on standard error: the home line
// always, the others as they explain a delay or a failure.
FleetClient::EventHandler PrintFleetEvent(bool home_lines) {
  return [home_lines](const FleetEvent& ev) {
    switch (ev.kind) {
      case FleetEvent::Kind::kHome:
        if (home_lines) std::fprintf(stderr, "vorn-cli: home %s %s\n", ev.region.c_str(), ev.addr.c_str());
        break;
      case FleetEvent::Kind::kHomeLost:
        std::fprintf(stderr, "vorn-cli: lost home %s %s: %s\n", ev.region.c_str(), ev.addr.c_str(),
                     ev.error.Is(ErrEOF()) ? "relay closed the connection" : ev.error.message().c_str());
        break;
      case FleetEvent::Kind::kMisrouted:
        std::fprintf(stderr, "vorn-cli: %s\n", ev.error.message().c_str());
        break;
      // Event kinds not named above are deliberately silent, so a new kind prints nothing until it
      // gets a case here.
      default:
        break;
    }
  };
}

// Takes the first list by value and extends that copy, so a command can add its own options to
// ConnectionSpecs() without affecting the others.
std::vector<OptionSpec> With(std::vector<OptionSpec> a, const std::vector<OptionSpec>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes all of `data` to a file descriptor.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t n) {
  // One write may take less than was asked, above all on a pipe. If 600 of 1000 bytes are taken,
  // data moves on by 600 and the next round writes the remaining 400. With n == 0 the loop is
  // skipped and the result is true.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    // A signal that interrupts the call before anything is written is no failure, so the same
    // bytes are tried again.
    if (w < 0 && errno == EINTR) continue;
    // On a false return from a failed write, errno still holds the reason, and callers build their
    // message from it. Part of the data may already have been written.
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// ---------------------------------------------------------------------------

int GenKey(int argc, char** argv) {
  // Parsing starts at index 2, past the program name and the command. The empty option list means
  // no option is known to this command.
  auto args = Args::Parse(argc, argv, 2, {});
  if (!args) return BadUsage(args.error().message());
  if (!args->positional().empty()) return BadUsage("genkey takes no arguments");
  auto key = protocol::GeneratePrivateKey();
  if (!key) return Fail(Error::Wrap("generate key", key.error()));
  std::printf("%s\n", KeyBase64(*key).c_str());
  return 0;
}

int PubKey(int argc, char** argv) {
  auto args = Args::Parse(argc, argv, 2, {});
  if (!args) return BadUsage(args.error().message());
  if (!args->positional().empty()) return BadUsage("pubkey takes no arguments; the private key is read on standard input");
  std::stringstream ss;
  // Reads to end of input, so at a terminal the command waits until the input is closed. The text
  // goes to ParseKey whole, including the newline that genkey prints after the key.
  ss << std::cin.rdbuf();
  auto priv = ParseKey(ss.str());
  // A bad key is bad input and not a bad command line, hence Fail and status 1 without the usage
  // text.
  if (!priv) return Fail(Error::Wrap("private key", priv.error()));
  auto pub = protocol::X25519PublicKey(*priv);
  if (!pub) return Fail(Error::Wrap("public key", pub.error()));
  // Two lines in a fixed order, Base64 and then hex; either form is accepted where the help text
  // asks for a PEER.
  std::printf("%s\n%s\n", KeyBase64(*pub).c_str(), HexBytes(*pub).c_str());
  return 0;
}

// ---------------------------------------------------------------------------
// ping

struct PingState {
  // Echoes still waiting for an answer, by sequence number: when each was
  // sent. Answered, refused and timed-out echoes leave the map.
  std::map<std::uint64_t, Clock::time_point> outstanding;
  // One entry per matched reply, in order of arrival. Its size is the count of replies received,
  // so nothing else may be added to it.
  std::vector<double> rtts_ms;
  // Raised before the echo is handed to the link, so an echo whose sending fails is counted here
  // and as lost.
  std::uint64_t transmitted = 0;
  std::uint64_t busy = 0;
  // Set by a signal, by the reader when receiving fails, and by the loop when it finishes. The
  // loops poll it, so it takes effect within about one 10 ms slice unless a send is in progress.
  bool stop = false;
  // The first error that ended the run; it tests false while there is none. The reader does not
  // overwrite one that is already set.
  Error failure;
};

void PutU64(std::uint8_t* p, std::uint64_t v) {
  // Stores the value with its highest byte first: p[7] gets the low byte, then v is shifted down.
  // For 0x0102 the result is six zero bytes, then 1, then 2.
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // The inverse of PutU64. The shift binds tighter than the "or", so this reads as (v << 8) |
  // p[i]. The caller must make sure that 8 bytes are there.
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// What ping needs of a connection, a single relay's or a fleet's home.
struct PingLink {
  std::function<awaitable<Error>(Bytes)> echo;
  // The next frame's type and data.
  std::function<awaitable<std::expected<std::pair<std::uint8_t, std::vector<std::uint8_t>>, Error>>()> receive;
  std::function<void()> close;
};

// Runs beside PingLoop and is the one place where replies are matched to echoes. link and relay
// are taken by value because this coroutine is detached and may outlast the loop that started it.
awaitable<void> PingReader(std::shared_ptr<PingLink> link, PingState& st, std::string relay) {
  for (;;) {
    auto m = co_await link->receive();
    if (!m) {
      // Closing the link also makes receive() fail. PingLoop sets stop before it closes, so that
      // expected error is not recorded, and neither is one that follows a signal.
      if (!st.stop && !st.failure) st.failure = m.error();
      st.stop = true;
      co_return;
    }
    // Taken as soon as the frame is there, before any lookup or printing, so that this work does
    // not add to the measured time.
    auto now = Clock::now();
    if (m->first == protocol::kEchoBusy) {
      // ECHO_BUSY names no echo: it answers the oldest one still waiting.
      if (!st.outstanding.empty()) {
        // The map is ordered by sequence number and numbers are given out in sending order, so the
        // first entry is the oldest. With 3, 4 and 5 waiting, a busy answer removes 3.
        auto oldest = st.outstanding.begin();
        ++st.busy;
        std::printf("relay busy: seq=%llu not echoed\n", static_cast<unsigned long long>(oldest->first));
        st.outstanding.erase(oldest);
      }
      continue;
    }
    // Other frames are skipped. The size test guards GetU64 below, and 16 is also the smallest
    // payload ping sends.
    if (m->first != protocol::kEchoReply || m->second.size() < 16) continue;
    std::uint64_t seq = GetU64(m->second.data());
    auto it = st.outstanding.find(seq);
    // The echo has already timed out, was counted as busy or was answered before. Such a late or
    // repeated reply is dropped, so an echo cannot count twice.
    if (it == st.outstanding.end()) continue;
    // The round trip is worked out from the send time kept in the map, not from the time carried
    // in the payload.
    double ms = std::chrono::duration<double, std::milli>(now - it->second).count();
    st.outstanding.erase(it);
    st.rtts_ms.push_back(ms);
    std::printf("%zu bytes from %s: seq=%llu time=%.3f ms\n", m->second.size(), relay.c_str(),
                static_cast<unsigned long long>(seq), ms);
    std::fflush(stdout);
  }
}

// Reports and forgets echoes that waited longer than `timeout`; true while
// any is still waiting.
bool ReapTimeouts(PingState& st, Clock::duration timeout) {
  bool waiting = false;
  auto now = Clock::now();
  for (auto it = st.outstanding.begin(); it != st.outstanding.end();) {
    // An echo that has waited exactly the timeout is given up as well. erase() returns the next
    // iterator, which keeps the walk valid; there is no suspension in this function, so the reader
    // cannot change the map meanwhile.
    if (now - it->second >= timeout) {
      std::printf("request timeout for seq=%llu\n", static_cast<unsigned long long>(it->first));
      std::fflush(stdout);
      it = st.outstanding.erase(it);
    } else {
      waiting = true;
      ++it;
    }
  }
  return waiting;
}

awaitable<void> SleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // The error code is taken and ignored, so a cancelled wait just returns early instead of
  // throwing into the caller. A duration of zero or less completes at once.
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Filled by position in Ping, so the order of the fields matters there. A count of 0 means no
// limit.
struct PingConfig {
  std::uint64_t count;
  Clock::duration interval;
  // Applies to each echo separately, counted from its own sending.
  Clock::duration timeout;
  // At least 16, which Ping checks: PingLoop writes two 8-byte numbers into the payload without
  // testing again.
  std::size_t size;
};

// Declared ahead because both PingMain and PingFleetMain finish by awaiting it.
awaitable<int> PingLoop(std::shared_ptr<PingLink> link, std::string relay, PingConfig cfg, PingState& st);

awaitable<int> PingMain(Options opts, PingConfig cfg, PingState& st) {
  // Copied first, since opts is moved into Connect on the next line and the name is still needed
  // for output.
  const std::string relay = opts.relay;
  auto connected = co_await Client::Connect(std::move(opts));
  if (!connected) co_return Fail(connected.error());
  // Shared rather than unique, because the three callbacks below each keep a copy and the detached
  // reader holds the link through them.
  std::shared_ptr<Client> c = std::move(*connected);
  std::printf("PING %s: %zu bytes, key %s, region %s%s\n", relay.c_str(), cfg.size, KeyBase64(c->key()).c_str(),
              Quote(c->region()).c_str(), c->challenged() ? ", proof of possession sent" : "");
  std::fflush(stdout);
  auto link = std::make_shared<PingLink>();
  link->echo = [c](Bytes b) { return c->Echo(b); };
  link->receive = [c]() -> awaitable<std::expected<std::pair<std::uint8_t, std::vector<std::uint8_t>>, Error>> {
    auto m = co_await c->Receive();
    if (!m) co_return std::unexpected(m.error());
    // The frame's bytes are copied into a vector, so the result owns its data and does not depend
    // on the client's next receive.
    co_return std::pair{m->type, std::vector<std::uint8_t>(m->data.begin(), m->data.end())};
  };
  link->close = [c] { c->Close(); };
  co_return co_await PingLoop(link, relay, cfg, st);
}

awaitable<int> PingFleetMain(FleetOptions opts, PingConfig cfg, PingState& st, std::function<void(FleetClient*)> on_fleet) {
  auto started = co_await FleetClient::Start(std::move(opts), PrintFleetEvent(false));
  if (!started) co_return Fail(started.error());
  std::shared_ptr<FleetClient> f = std::move(*started);
  // Hands out a bare pointer, which is taken back with nullptr before this coroutine returns. The
  // callback must not keep using it after that.
  on_fleet(f.get());
  // Built once from the home chosen at the start and then used as the label on the reply lines and
  // in the summary.
  const std::string relay = fmt::format("{} ({})", f->home()->region, f->home()->addr);
  std::printf("PING %s: %zu bytes, key %s, home by latency%s\n", relay.c_str(), cfg.size, KeyBase64(f->key()).c_str(),
              f->public_addr().empty() ? "" : (", public address " + f->public_addr()).c_str());
  std::fflush(stdout);
  auto link = std::make_shared<PingLink>();
  link->echo = [f](Bytes b) { return f->Echo(b); };
  link->receive = [f]() -> awaitable<std::expected<std::pair<std::uint8_t, std::vector<std::uint8_t>>, Error>> {
    auto m = co_await f->Receive();
    if (!m) co_return std::unexpected(m.error());
    co_return std::pair{m->type, std::move(m->data)};
  };
  link->close = [f] { f->Close(); };
  // The result is kept so that on_fleet(nullptr) can run before returning.
  int rc = co_await PingLoop(link, relay, cfg, st);
  on_fleet(nullptr);
  co_return rc;
}

awaitable<int> PingLoop(std::shared_ptr<PingLink> link, std::string relay, PingConfig cfg, PingState& st) {
  auto ex = co_await asio::this_coro::executor;
  // The reader shares the link, which lives until both are done.
  asio::co_spawn(ex, PingReader(link, st, relay), asio::detached);

  std::vector<std::uint8_t> payload(cfg.size, 0);
  const auto started = Clock::now();
  const Clock::duration slice = std::chrono::milliseconds(10);
  // Numbers start at 0, so with the default count of 5 the echoes are 0 to 4.
  for (std::uint64_t seq = 0; !st.stop && (cfg.count == 0 || seq < cfg.count); ++seq) {
    auto now = Clock::now();
    // The sequence number takes bytes 0 to 7 and the send time bytes 8 to 15; the rest stays zero.
    // The reader uses the first of these to find the echo again.
    PutU64(payload.data(), seq);
    PutU64(payload.data() + 8, static_cast<std::uint64_t>(now.time_since_epoch().count()));
    // Entered before sending: the reader may run while echo() is suspended, and a reply without an
    // entry in the map would be dropped.
    st.outstanding[seq] = now;
    ++st.transmitted;
    if (Error e = co_await link->echo(payload)) {
      st.failure = e;
      break;
    }
    // No interval is waited out after the last echo; the drain loop below waits for its reply
    // instead. With 5 echoes one second apart, the last leaves after about 4 seconds.
    if (cfg.count != 0 && seq + 1 == cfg.count) break;
    // Measured from the moment before sending, so time spent in echo() is part of the interval
    // rather than added to it.
    auto next = now + cfg.interval;
    while (!st.stop && Clock::now() < next) {
      ReapTimeouts(st, cfg.timeout);
      // Sleeping in short slices is what lets a signal or a reader failure end the wait soon, and
      // lets timeouts be reported close to when they are due. The last slice is cut down to the
      // time left.
      co_await SleepFor(std::min<Clock::duration>(slice, next - Clock::now()));
    }
  }
  while (!st.failure && ReapTimeouts(st, cfg.timeout) && !st.stop) co_await SleepFor(slice);
  auto elapsed = Clock::now() - started;
  // Must come before close(): the reader takes a failed receive as an error unless stop is already
  // set.
  st.stop = true;
  link->close();

  if (st.failure && !st.failure.Is(ErrEOF())) std::fprintf(stderr, "vorn-cli: %s\n", st.failure.message().c_str());
  else if (st.failure) std::fprintf(stderr, "vorn-cli: relay closed the connection\n");
  std::uint64_t received = st.rtts_ms.size();
  // Whatever got no reply is loss, busy answers included: 5 sent, 3 answered and 1 busy gives
  // 40.0% loss. With nothing sent the division is avoided and the loss is 0.
  double loss = st.transmitted ? 100.0 * static_cast<double>(st.transmitted - received) / static_cast<double>(st.transmitted) : 0;
  std::printf("\n--- %s ping statistics ---\n", relay.c_str());
  std::printf("%llu echoes transmitted, %llu received, %llu busy, %.1f%% loss, time %s\n",
              static_cast<unsigned long long>(st.transmitted), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(st.busy), loss,
              FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)).c_str());
  // With no replies front() would have no element to return, so the line of round-trip times is
  // left out.
  if (received > 0) {
    double sum = 0, mn = st.rtts_ms.front(), mx = st.rtts_ms.front();
    for (double v : st.rtts_ms) {
      sum += v;
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
    double p99 = Percentile(st.rtts_ms, 0.99);
    std::printf("rtt min/avg/max/p99 = %.3f/%.3f/%.3f/%.3f ms\n", mn, sum / static_cast<double>(received), mx, p99);
  }
  std::fflush(stdout);
  // Success needs at least one reply and no failure other than the relay closing the connection.
  // Partial loss still gives 0, and so does an interrupt after some replies.
  co_return received > 0 && !(st.failure && !st.failure.Is(ErrEOF())) ? 0 : 1;
}

int PingFleet(const Args& args, PingConfig cfg) {
  auto opts = FleetConnectionOptions(args, false, false);
  if (!opts) {
    // A usage problem and a run-time failure share one result type; this is where they part into
    // exit status 2 and 1.
    if (auto* u = std::get_if<UsageError>(&opts.error())) return BadUsage(u->message);
    return Fail(std::get<Error>(opts.error()));
  }
  asio::io_context io{1};
  PingState st;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The handler just raises the flag, and PingLoop then ends by itself and still prints its
  // statistics. ec is set when the wait was cancelled at the normal end, which is not a request to
  // stop.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) st.stop = true;
  });
  int rc = 1;
  asio::co_spawn(io, PingFleetMain(std::move(*opts), cfg, st, [](FleetClient*) {}), [&](std::exception_ptr e, int r) {
    rc = e ? 1 : r;
    // The pending signal wait counts as work for the context. Without this cancel io.run() would
    // not return after the ping is done.
    signals.cancel();
  });
  io.run();
  return rc;
}

int Ping(int argc, char** argv) {
  auto args = Args::Parse(argc, argv, 2,
                          With(ConnectionSpecs(), {{"count", 'c'}, {"interval", 'i'}, {"timeout", 'W'}, {"size", 's'}}));
  if (!args) return BadUsage(args.error().message());
  PingConfig cfg{};
  auto count = args->Uint("count", 5);
  auto interval = args->Duration("interval", std::chrono::seconds(1));
  auto timeout = args->Duration("timeout", std::chrono::seconds(2));
  auto size = args->Uint("size", 56);
  // Every value is parsed before the first one is checked, and problems are reported one at a time
  // in this order.
  if (!count) return BadUsage(count.error().message());
  if (!interval) return BadUsage(interval.error().message());
  if (!timeout) return BadUsage(timeout.error().message());
  if (!size) return BadUsage(size.error().message());
  // The lower bound makes room for the sequence number and the send time that PingLoop writes at
  // the front of the payload.
  if (*size < 16 || *size > protocol::kMaxPayload) return BadUsage("--size must be between 16 and 65535");
  if (timeout->count() <= 0) return BadUsage("--timeout must be positive");
  cfg = {*count, *interval, *timeout, static_cast<std::size_t>(*size)};
  // Decided after the ping options are checked, so both modes apply the same limits to them.
  if (args->Has("relay-map")) return PingFleet(*args, cfg);
  auto opts = ConnectionOptions(*args, false);
  if (!opts) {
    if (auto* u = std::get_if<UsageError>(&opts.error())) return BadUsage(u->message);
    return Fail(std::get<Error>(opts.error()));
  }

  asio::io_context io{1};
  PingState st;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) st.stop = true;
  });
  int rc = 1;
  asio::co_spawn(io, PingMain(std::move(*opts), cfg, st), [&](std::exception_ptr e, int r) {
    // An exception that escapes the coroutine becomes status 1 here; otherwise r is what PingMain
    // returned.
    rc = e ? 1 : r;
    signals.cancel();
  });
  io.run();
  return rc;
}

// ---------------------------------------------------------------------------
// listen

awaitable<int> ListenMain(Options opts, std::uint64_t count, std::optional<PeerKey> from, bool verbose, bool& stop,
                          std::function<void(Client*)> on_client) {
  const std::string relay = opts.relay;
  auto c = co_await Client::Connect(std::move(opts));
  if (!c) co_return Fail(c.error());
  // Lets the signal handler in Listen reach the client. The client dies with this frame, so each
  // way out from here on calls on_client(nullptr) first; a new exit has to do the same.
  on_client(c->get());
  std::fprintf(stderr, "vorn-cli: listening on %s as %s (region %s)\n", relay.c_str(), KeyBase64((*c)->key()).c_str(),
               Quote((*c)->region()).c_str());
  std::uint64_t got = 0;
  while (count == 0 || got < count) {
    auto m = co_await (*c)->Receive();
    // The handler stops the loop by closing the client, so an interrupt also shows up as a failed
    // receive. stop tells it from a real failure and makes it a success.
    if (!m) {
      on_client(nullptr);
      if (stop) co_return 0;
      if (m.error().Is(ErrEOF())) co_return Fail(Error::New("relay closed the connection"));
      co_return Fail(m.error());
    }
    // Frames of other types, and packets from other senders when --from is given, are skipped
    // before the count, so "--count 3" means three packets actually written.
    if (m->type != protocol::kRecv) continue;
    if (from && m->from != *from) continue;
    // Reports go to standard error so that standard output carries nothing but packet data,
    // written back to back with no separator.
    if (verbose) std::fprintf(stderr, "from %s: %zu bytes\n", KeyBase64(m->from).c_str(), m->data.size());
    // Because Main ignores SIGPIPE, a reader that goes away shows up here as a failed write and
    // gives a message and status 1. errno is read after on_client(nullptr), so that callback must
    // leave it unchanged.
    if (!WriteAll(1, m->data.data(), m->data.size())) {
      on_client(nullptr);
      co_return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "write standard output"));
    }
    ++got;
  }
  on_client(nullptr);
  (*c)->Close();
  co_return 0;
}

awaitable<int> ListenFleetMain(FleetOptions opts, std::uint64_t count, std::optional<PeerKey> from, bool verbose,
                               bool& stop, std::function<void(FleetClient*)> on_fleet) {
  // The handler is created with true, so the home is reported on standard error when it is set and
  // again when it changes.
  auto started = co_await FleetClient::Start(std::move(opts), PrintFleetEvent(true));
  if (!started) co_return Fail(started.error());
  std::unique_ptr<FleetClient> f = std::move(*started);
  on_fleet(f.get());
  std::fprintf(stderr, "vorn-cli: listening as %s%s\n", KeyBase64(f->key()).c_str(),
               f->public_addr().empty() ? "" : (", public address " + f->public_addr()).c_str());
  std::uint64_t got = 0;
  // The loop leaves by break with the status in rc, so the cleanup after it is written once for
  // all outcomes.
  int rc = 0;
  while (count == 0 || got < count) {
    auto m = co_await f->Receive();
    if (!m) {
      // A receive that fails after a signal is the expected end and leaves rc at 0.
      if (!stop) rc = Fail(m.error());
      break;
    }
    if (m->type != protocol::kRecv) continue;
    if (from && m->from != *from) continue;
    if (verbose) {
      std::fprintf(stderr, "from %s via %s: %zu bytes\n", KeyBase64(m->from).c_str(), m->region.c_str(),
                   m->data.size());
    }
    if (!WriteAll(1, m->data.data(), m->data.size())) {
      rc = Fail(Error::FromCode(std::error_code(errno, std::system_category()), "write standard output"));
      break;
    }
    ++got;
  }
  // The pointer is withdrawn before Close() and before f is destroyed, so the signal handler
  // cannot reach a client that is going away.
  on_fleet(nullptr);
  f->Close();
  co_return rc;
}

int Listen(int argc, char** argv) {
  auto args = Args::Parse(argc, argv, 2, With(ConnectionSpecs(), {{"count"}, {"from"}, {"verbose", 'v', true}}));
  if (!args) return BadUsage(args.error().message());
  // 0 is the default and means no limit, as the receive loops test for it first.
  auto count = args->Uint("count", 0);
  if (!count) return BadUsage(count.error().message());
  std::optional<PeerKey> from;
  if (auto f = args->Get("from")) {
    auto k = ParseKey(*f);
    if (!k) return BadUsage(Error::Wrap("--from", k.error()).message());
    from = *k;
  }
  if (args->Has("relay-map")) {
    auto fopts = FleetConnectionOptions(*args, true, false);
    if (!fopts) {
      if (auto* u = std::get_if<UsageError>(&fopts.error())) return BadUsage(u->message);
      return Fail(std::get<Error>(fopts.error()));
    }
    asio::io_context io{1};
    bool stop = false;
    // Set and cleared through the callback passed to ListenFleetMain. It is null before the client
    // has started and after it has finished, and the handler tests for that.
    FleetClient* active = nullptr;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      stop = true;
      // Setting the flag would not be enough, since the coroutine is suspended in Receive().
      // Closing the client makes that call return, and stop has to be set by then.
      if (active) active->Close();
    });
    int rc = 1;
    asio::co_spawn(io,
                   ListenFleetMain(std::move(*fopts), *count, from, args->Has("verbose"), stop,
                                   [&](FleetClient* f) { active = f; }),
                   [&](std::exception_ptr e, int r) {
                     rc = e ? 1 : r;
                     signals.cancel();
                   });
    io.run();
    return rc;
  }
  auto opts = ConnectionOptions(*args, true);
  if (!opts) {
    if (auto* u = std::get_if<UsageError>(&opts.error())) return BadUsage(u->message);
    return Fail(std::get<Error>(opts.error()));
  }
  asio::io_context io{1};
  bool stop = false;
  Client* active = nullptr;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    stop = true;
    if (active) active->Close();
  });
  int rc = 1;
  // stop and active are captured or passed by reference. They stay valid because io.run() below
  // does not return before the coroutine has finished.
  asio::co_spawn(io, ListenMain(std::move(*opts), *count, from, args->Has("verbose"), stop, [&](Client* c) { active = c; }),
                 [&](std::exception_ptr e, int r) {
                   rc = e ? 1 : r;
                   signals.cancel();
                 });
  io.run();
  return rc;
}

// ---------------------------------------------------------------------------
// send

// send --relay-map: the fleet client runs on its own thread; this one reads
// standard input and hands each packet over, so a slow read never holds up
// the client's event loop.
int SendFleet(const Args& args, const PeerKey& to) {
  auto opts = FleetConnectionOptions(args, true, true);
  if (!opts) {
    if (auto* u = std::get_if<UsageError>(&opts.error())) return BadUsage(u->message);
    return Fail(std::get<Error>(opts.error()));
  }
  // Left empty when not given; per the help text the peer is then looked for in this client's own
  // home region.
  std::string region = args.Get("region").value_or("");
  // Checked before the thread starts, so a mistyped region fails at once. Early returns have to
  // stay above that point: destroying a std::thread that was not joined ends the program.
  if (!region.empty() && !opts->map.Find(region)) {
    return BadUsage(fmt::format("--region {} is not in the relay map", Quote(region)));
  }
  asio::io_context io{1};
  // Between two packets there may be no work at all in the context. The guard keeps io.run() from
  // returning while this thread is blocked reading.
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  // Starts an operation on the loop thread and blocks this one until its result is there, so
  // packets go out one after another. It must not be called from the loop thread, which would wait
  // for itself.
  auto run = [&](auto op) { return asio::co_spawn(io, std::move(op), asio::use_future).get(); };
  // Declared after io so that it is destroyed before it, and outside the else branch so that it
  // outlives loop.join().
  std::unique_ptr<FleetClient> f;
  auto started = run(FleetClient::Start(std::move(*opts), PrintFleetEvent(false)));
  int rc = 0;
  if (!started) {
    rc = Fail(started.error());
  } else {
    f = std::move(*started);
    std::vector<std::uint8_t> buf(protocol::kMaxRecvData);
    for (;;) {
      // Each read becomes one packet, so the buffer size is the upper limit of a packet. Input
      // from a pipe may arrive in smaller pieces and then gives smaller packets.
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        rc = Fail(Error::FromCode(std::error_code(errno, std::system_category()), "read standard input"));
        break;
      }
      if (n == 0) break;
      // The coroutine uses the captures stored in this lambda object, so the lambda needs a name
      // and must live until the coroutine ends. run() blocks for that long, which also keeps buf
      // unchanged during the send.
      auto send = [&]() -> awaitable<Error> {
        co_return co_await f->Send(to, region, Bytes(buf.data(), static_cast<std::size_t>(n)));
      };
      if (Error e = run(send())) {
        rc = Fail(e);
        break;
      }
    }
    // Wait until the relays have taken everything before exiting.
    if (rc == 0) {
      auto flush = [&]() -> awaitable<Error> { co_return co_await f->Flush(std::chrono::seconds(10)); };
      if (Error e = run(flush())) rc = Fail(Error::Wrap("finish", e));
    }
    // Posted rather than called directly, so that the client is closed on the thread that runs it.
    asio::post(io, [&] { f->Close(); });
  }
  // The order matters: dropping the guard lets io.run() return once the remaining work, Close()
  // included, is done, and the join waits for that before f and io are destroyed.
  guard.reset();
  loop.join();
  return rc;
}

int Send(int argc, char** argv) {
  auto args = Args::Parse(argc, argv, 2, With(ConnectionSpecs(), {{"to"}}));
  if (!args) return BadUsage(args.error().message());
  auto to_text = args->Get("to");
  if (!to_text) return BadUsage("--to PEER is required");
  auto to = ParseKey(*to_text);
  if (!to) return BadUsage(Error::Wrap("--to", to.error()).message());
  // PEER has been checked by now, so both modes report a bad one in the same way.
  if (args->Has("relay-map")) return SendFleet(*args, *to);
  auto opts = ConnectionOptions(*args, true);
  if (!opts) {
    if (auto* u = std::get_if<UsageError>(&opts.error())) return BadUsage(u->message);
    return Fail(std::get<Error>(opts.error()));
  }
  auto c = BlockingClient::Connect(std::move(*opts));
  if (!c) return Fail(c.error());
  // At the 65503 bytes given in the help text, a 150000-byte file read in full chunks goes out as
  // packets of 65503, 65503 and 18994 bytes. Packet borders follow the reads and not the lines of
  // the input.
  std::vector<std::uint8_t> buf(protocol::kMaxRecvData);
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "read standard input"));
    // End of input. Empty input therefore sends no packet and still goes on to Finish.
    if (n == 0) break;
    if (Error e = (*c)->Send(*to, Bytes(buf.data(), static_cast<std::size_t>(n)))) return Fail(e);
  }
  // Wait until the relay has taken everything before exiting.
  if (Error e = (*c)->Finish(std::chrono::seconds(10))) return Fail(Error::Wrap("finish", e));
  return 0;
}

// ---------------------------------------------------------------------------
// probe

// The home a client would choose: the reachable relays by latency, the
// first that takes a registration (under `key`) and reports its own region;
// one that reports another is skipped as misrouted, as the fleet client does.
awaitable<std::expected<std::size_t, Error>> CheckHome(const RelayMap& map, const std::vector<ProbeResult>& results,
                                                       Key32 key, bool pop, TlsOptions tls, Clock::duration timeout) {
  // Holds indices, not results, because the same index must find both results[i] and
  // map.relays[i]. The two lists have to be in the same order.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < results.size(); ++i)
    if (results[i].reachable()) order.push_back(i);
  // Unreachable relays were left out above, so rtt can be dereferenced. Being stable, the sort
  // keeps relays of equal latency in map order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return *results[a].rtt < *results[b].rtt; });
  // Returned as it is when order is empty; otherwise each rejected relay replaces it, so the
  // caller gets the reason of the last one tried.
  Error last = Error::New("no relay reachable");
  for (std::size_t i : order) {
    const RelayInfo& r = map.relays[i];
    Options o;
    o.relay = r.addr;
    o.private_key = key;
    o.pop = pop;
    o.relay_key = r.relay_key;
    o.tls = tls;
    // The CA file and the insecure switch come from the command line and are the same for each
    // relay. Whether TLS is used and which name is verified come from the map, so they are set
    // after the copy.
    o.tls.enabled = r.tls;
    o.tls.server_name = r.server_name;
    o.timeout = timeout;
    auto c = co_await Client::Connect(o);
    if (!c) {
      last = Error::Wrap(fmt::format("region {}", Quote(r.region)), c.error());
      std::fprintf(stderr, "vorn-cli: %s\n", last.message().c_str());
      continue;
    }
    std::string got = (*c)->region();
    (*c)->Close();
    // An empty region is accepted, since the relay then claims nothing that contradicts the map.
    // For a relay listed under "eu", a report of "us" is skipped while "eu" or an empty one is
    // taken.
    if (!got.empty() && got != r.region) {
      last = Error::New(fmt::format("relay {} reports region {}, want {}: skipped as misrouted", r.addr, Quote(got),
                                    Quote(r.region)));
      std::fprintf(stderr, "vorn-cli: %s\n", last.message().c_str());
      continue;
    }
    // The connection was just a check and is closed by now; what is returned is the relay's
    // position in the map.
    co_return i;
  }
  co_return std::unexpected(last);
}

// Prints one line per relay: region, address, latency, and "*" in the
// CHOSEN column for the relay each region is reached through: the home for
// its region, the nearest reachable relay for the others.
void PrintProbeTable(const RelayMap& map, const std::vector<ProbeResult>& results, std::optional<std::size_t> home) {
  std::vector<std::string> latency(results.size());
  std::vector<bool> chosen(results.size(), false);
  for (const auto& region : map.Regions()) {
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (map.relays[i].region != region) continue;
      // The home wins for its region even if another relay there is faster. If a 10 ms relay was
      // skipped as misrouted and a 20 ms one took the registration, the mark goes to the 20 ms
      // one.
      if (home && *home == i) {
        pick = i;
        break;
      }
      // Other relays in the home's region are passed over until the loop reaches the home itself.
      if (home && map.relays[*home].region == region) continue;
      // The comparison is strict, so on a tie the relay listed first stays chosen. A region
      // without a reachable relay gets no mark.
      if (results[i].reachable() && (!pick || *results[i].rtt < *results[*pick].rtt)) pick = i;
    }
    if (pick) chosen[*pick] = true;
  }
  // Starting widths are the lengths of the headings REGION, ADDRESS and LATENCY, so a column is
  // never narrower than its title.
  std::size_t rw = 6, aw = 7, lw = 7;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    rw = std::max(rw, map.relays[i].region.size());
    aw = std::max(aw, map.relays[i].addr.size());
    if (r.reachable()) {
      latency[i] = fmt::format("{:.3f} ms ({})", std::chrono::duration<double, std::milli>(*r.rtt).count(),
                               r.method == ProbeResult::Method::kStun ? "stun" : "connect");
      lw = std::max(lw, latency[i].size());
    } else {
      // Not counted in the column width: the text may be long, and nothing follows it on its line.
      latency[i] = "unreachable: " + r.error.message();
    }
  }
  std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(rw), "REGION", static_cast<int>(aw), "ADDRESS",
              static_cast<int>(lw), "LATENCY", "CHOSEN");
  for (std::size_t i = 0; i < results.size(); ++i) {
    // (A chosen relay is reachable: its latency fits the column.)
    if (chosen[i]) {
      std::printf("%-*s  %-*s  %-*s  *\n", static_cast<int>(rw), map.relays[i].region.c_str(), static_cast<int>(aw),
                  map.relays[i].addr.c_str(), static_cast<int>(lw), latency[i].c_str());
    } else {
      std::printf("%-*s  %-*s  %s\n", static_cast<int>(rw), map.relays[i].region.c_str(), static_cast<int>(aw),
                  map.relays[i].addr.c_str(), latency[i].c_str());
    }
  }
}

awaitable<int> ProbeMain(RelayMap map, ProbeOptions popts, bool pop, TlsOptions tls, Clock::duration connect_timeout) {
  auto results = co_await ProbeRelays(map, popts);
  auto best = Fastest(results);
  // The home first, so that the table can mark it.
  std::expected<std::size_t, Error> home = std::unexpected(Error::New("no relay reachable"));
  // The registration is tried just when some relay answered the measurement; otherwise home keeps
  // its initial error.
  if (best) {
    auto key = protocol::GeneratePrivateKey();
    if (!key) co_return Fail(Error::Wrap("generate key", key.error()));
    home = co_await CheckHome(map, results, *key, pop, tls, connect_timeout);
  }
  // Printed before failures are returned, so the user sees why each relay was unreachable even
  // when the command ends with status 1.
  PrintProbeTable(map, results, home ? std::optional<std::size_t>(*home) : std::nullopt);
  std::string public_addr, public_from;
  // The fastest relay's view is preferred. It has none if, for example, its latency came from
  // connecting rather than from STUN, and then the first relay in the list that reported an
  // address is used.
  if (best && !results[*best].public_addr.empty()) {
    public_addr = results[*best].public_addr;
    public_from = results[*best].region;
  } else {
    for (const auto& r : results) {
      if (!r.public_addr.empty()) {
        public_addr = r.public_addr;
        public_from = r.region;
        break;
      }
    }
  }
  if (public_addr.empty()) std::printf("public address unknown (no STUN answer)\n");
  else std::printf("public address %s (STUN of %s)\n", public_addr.c_str(), public_from.c_str());
  std::fflush(stdout);
  // Two separate outcomes: no relay answered at all, or some did but none took the registration,
  // in which case the last reason is included.
  if (!best) co_return Fail(Error::New("no relay reachable"));
  if (!home) co_return Fail(Error::Wrap("no relay took the registration", home.error()));
  std::printf("home %s %s\n", map.relays[*home].region.c_str(), map.relays[*home].addr.c_str());
  std::fflush(stdout);
  co_return 0;
}

int Probe(int argc, char** argv) {
  // Has its own option list instead of ConnectionSpecs(), so options such as --key or --region are
  // unknown to this command.
  auto args = Args::Parse(argc, argv, 2,
                          {{"relay-map"}, {"timeout", 'W'}, {"count", 'c'}, {"pop", 0, true}, {"ca-file"},
                           {"insecure", 0, true}, {"connect-timeout"}});
  if (!args) return BadUsage(args.error().message());
  if (!args->positional().empty()) return BadUsage("probe takes no RELAY; give --relay-map FILE");
  auto path = args->Get("relay-map");
  if (!path) return BadUsage("--relay-map FILE is required");
  ProbeOptions popts;
  auto timeout = args->Duration("timeout", popts.stun_timeout);
  auto count = args->Uint("count", static_cast<std::uint64_t>(popts.stun_probes));
  if (!timeout) return BadUsage(timeout.error().message());
  if (!count) return BadUsage(count.error().message());
  if (timeout->count() <= 0) return BadUsage("--timeout must be positive");
  // Checked while still a 64-bit unsigned value, before the cast to int below could change a large
  // number.
  if (*count < 1 || *count > 100) return BadUsage("--count must be between 1 and 100");
  popts.stun_timeout = *timeout;
  popts.stun_probes = static_cast<int>(*count);
  auto ct = args->Duration("connect-timeout", std::chrono::seconds(10));
  if (!ct) return BadUsage(ct.error().message());
  if (ct->count() <= 0) return BadUsage("--connect-timeout must be positive");
  // enabled and server_name are left alone here because CheckHome sets them for each relay from
  // the map.
  TlsOptions tls;
  tls.ca_file = args->Get("ca-file").value_or("");
  tls.insecure = args->Has("insecure");
  auto map = ReadRelayMap(*path);
  if (!map) return Fail(map.error());
  asio::io_context io{1};
  int rc = 1;
  asio::co_spawn(io, ProbeMain(std::move(*map), popts, args->Has("pop"), tls, *ct), [&](std::exception_ptr e, int r) { rc = e ? 1 : r; });
  io.run();
  return rc;
}

int Main(int argc, char** argv) {
  // Guarantees that argv[1] exists for the line below.
  if (argc < 2) return BadUsage("missing command");
  std::string_view cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (cmd == "--version") {
    // kVersion is printed by length, as it is not treated as NUL-terminated.
    std::printf("vorn-cli %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (cmd == "genkey") return GenKey(argc, argv);
  if (cmd == "pubkey") return PubKey(argc, argv);
  if (cmd == "ping") return Ping(argc, argv);
  if (cmd == "listen") return Listen(argc, argv);
  if (cmd == "send") return Send(argc, argv);
  if (cmd == "probe") return Probe(argc, argv);
  // The command is quoted in the message, so an empty argument or stray blanks remain visible.
  return BadUsage(fmt::format("unknown command {}", Quote(cmd)));
}

}  // namespace
}  // namespace vorn::programs

int main(int argc, char** argv) { return vorn::programs::Main(argc, argv); }
