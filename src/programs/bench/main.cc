// vorn-bench: the load generator.
//
// Relay mode: P pairs of registered clients; each sender sends S-byte
// messages to its receiver through the relay, as fast as TCP lets it or at a
// paced rate, for a warm-up and then a measured duration. Every message
// carries its send time and a per-pair sequence number, so the receivers
// measure delivery rate, latency, losses and reordering.
//
// Direct mode (--direct): the same senders write the same SEND frames into a
// plain loopback TCP connection to their receiver, with no relay: the ceiling
// of this machine for the workload.
//
// Idle mode (--idle N): registers N clients and holds them open without
// traffic until interrupted (or --hold passes), for memory measurements.
//
// Progress goes to standard error once a second; the report goes to
// standard output and ends with one JSON line for scripts.
//
// Each mode has a file of its own beside this one (bench.h lists them);
// this file reads the options and picks the mode.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "programs/args.h"
#include "programs/bench/bench.h"

namespace vorn::programs::bench {
namespace {

// Goes to standard output for --help and to standard error after a usage error. The limits and
// defaults it states are repeated in Main and must be changed together with it.
constexpr std::string_view kUsage = R"(usage: vorn-bench [RELAY] [options]

Runs P pairs of clients that send S-byte messages through the relay at RELAY
(host:port) and reports delivered messages/s, payload MB/s, losses,
reordering, latency percentiles and the generator's own CPU time.

workload:
  --pairs P              sender/receiver pairs (default 50)
  --size S               message size in bytes, 16 to 65503 (default 1024)
  --duration D           measured time (default 10s)
  --warmup D             traffic before measuring starts (default 2s)
  --rate R               messages per second per sender, sent at most once a
                         millisecond together with what fell due since; 0
                         sends as fast as TCP allows (default 0)
  --threads T            generator threads (default 1)
  --drain D              longest wait for messages in flight after the end
                         (default 3s)

modes:
  --direct               no relay: each sender writes the same frames into a
                         loopback TCP connection to its receiver
  --idle N               register N clients and hold them without traffic
  --hold D               idle mode: hold for D, then exit (default: until
                         SIGINT or SIGTERM)

relay connection:
  --pop                  announce proof of possession and answer the challenge
  --region ID            fail unless the relay reports this region id
  --tls, --ca-file FILE, --server-name NAME, --insecure
                         TLS, as for vorn-cli
  --connect-timeout D    bound on connecting all clients (default 60s)

a fleet of relays:
  --relay-map FILE       in place of RELAY: the relay map (JSON). Runs --idle N
                         clients of the fleet client homed by latency and
                         --pairs P pairs (default 0) whose receiver is homed on
                         relay i and sender on relay i+1 of the map, sending
                         --rate messages/s (default 100) through the
                         receiver's home for --duration. Reports the homes
                         chosen, each outage seen (a home relay going away:
                         the time until 99% of its clients are registered
                         again, the new-connection rate at each survivor,
                         peak against average), losses per path and between
                         peers whose homes stayed up, and home moves. On
                         loopback each client probes STUN from an address of
                         its own in 127.2.0.0/16.
  --reprobe D            fleet: time between latency probes (default 60s);
                         SIGUSR1 marks the moment an outage is caused (a
                         partition), and outages are measured from it too
  -v, --verbose          fleet: every client's events on standard error

a region of relays:
  --receivers-at ADDR    relay mode: the receivers register at the relay at
                         ADDR, the senders at RELAY (two relays of a region,
                         so every message crosses their backplane)
  --nats-direct PUB,SUB  no relay: each sender publishes its messages to the
                         NATS server at PUB (nats://[user:pass@]host:port),
                         each receiver subscribes at SUB (another server of
                         the cluster, so every message crosses a route);
                         unpaced senders keep at most 4096 messages per pair
                         in flight. The ceiling of a NATS cluster for the
                         workload

measurement:
  --relay-pid PID[,PID]  also report the CPU time (user + system, from
                         /proc/PID/stat) the processes PID used in the
                         measured window (summed: the relays and NATS
                         servers of a region), per delivered message

output:
  -q, --quiet            no progress line
)";

// Prints the message and the usage text, and returns 2, so a script can tell a wrong command line
// from a failed run, which gives 1. The lengths are passed explicitly because a string_view need
// not end in a null byte.
int BadUsage(std::string_view msg) {
  std::fprintf(stderr, "vorn-bench: %.*s\n\n%.*s", static_cast<int>(msg.size()), msg.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Reads and checks all options, then picks the mode. The order matters: --relay-map comes first,
// as it has defaults and limits of its own, then NATS, which takes no RELAY, then idle, and relay
// or direct traffic last.
int Main(int argc, char** argv) {
  // Looked for before parsing, so help is shown even if other arguments are wrong.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
  }
  // Entries that end in true are switches without a value; the code below asks only whether they
  // are present.
  auto args = Args::Parse(argc, argv, 1,
                          {{"pairs"}, {"size"}, {"duration"}, {"warmup"}, {"rate"}, {"threads"}, {"drain"},
                           {"direct", 0, true}, {"idle"}, {"hold"}, {"pop", 0, true}, {"region"}, {"tls", 0, true},
                           {"ca-file"}, {"server-name"}, {"insecure", 0, true}, {"connect-timeout"},
                           {"quiet", 'q', true}, {"relay-pid"}, {"relay-map"}, {"receivers-at"}, {"nats-direct"}, {"reprobe"}, {"verbose", 'v', true}});
  if (!args) return BadUsage(args.error().message());
  Config cfg;
  // The default of 50 is meant for relay mode; the fleet branch replaces it with 0 if the option
  // was not given.
  auto pairs = args->Uint("pairs", 50);
  auto size = args->Uint("size", 1024);
  auto duration = args->Duration("duration", 10s);
  auto warmup = args->Duration("warmup", 2s);
  auto rate = args->Double("rate", 0);
  auto threads = args->Uint("threads", 1);
  auto drain = args->Duration("drain", 3s);
  auto idle = args->Uint("idle", 0);
  auto hold = args->Duration("hold", 0s);
  auto timeout = args->Duration("connect-timeout", 60s);
  auto reprobe = args->Duration("reprobe", 60s);
  // Reports the first conversion that failed, in the order of this list. An option converted above
  // must be listed here, because the values are dereferenced right after the loop.
  for (const Error* e : {pairs ? nullptr : &pairs.error(), size ? nullptr : &size.error(),
                         duration ? nullptr : &duration.error(), warmup ? nullptr : &warmup.error(),
                         rate ? nullptr : &rate.error(), threads ? nullptr : &threads.error(),
                         drain ? nullptr : &drain.error(), idle ? nullptr : &idle.error(), hold ? nullptr : &hold.error(),
                         timeout ? nullptr : &timeout.error(),
                         reprobe ? nullptr : &reprobe.error()}) {
    if (e) return BadUsage(e->message());
  }
  cfg.pairs = *pairs;
  cfg.size = *size;
  cfg.duration = *duration;
  cfg.warmup = *warmup;
  cfg.rate = *rate;
  cfg.threads = static_cast<unsigned>(*threads);
  cfg.drain = *drain;
  cfg.direct = args->Has("direct");
  cfg.idle = *idle;
  cfg.hold = *hold;
  cfg.quiet = args->Has("quiet");
  if (auto pids = args->Get("relay-pid")) {
    std::string_view rest = *pids;
    // Takes one entry per round, up to the next comma. "12,34" gives 12 and then 34; the list ends
    // when nothing is left, so "12," is accepted as 12 alone.
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view one = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      long pid = 0;
      auto [end, ec] = std::from_chars(one.data(), one.data() + one.size(), pid);
      // The whole entry must be used up, which rejects "12x". An empty entry, as in "12,,34",
      // fails the conversion, and 0 or a negative number is no single process.
      if (ec != std::errc() || end != one.data() + one.size() || pid <= 0)
        return BadUsage("--relay-pid: not a process id: " + std::string(one));
      cfg.relay_pids.push_back(pid);
    }
  }
  cfg.receivers_relay = args->Get("receivers-at").value_or("");
  if (auto nd = args->Get("nats-direct")) {
    // Split at the first comma; anything after it, further commas included, belongs to the SUB
    // address.
    auto comma = nd->find(',');
    if (comma == std::string::npos) return BadUsage("--nats-direct needs PUB,SUB");
    cfg.nats_pub = nd->substr(0, comma);
    cfg.nats_sub = nd->substr(comma + 1);
  }
  cfg.base.pop = args->Has("pop");
  cfg.base.region = args->Get("region");
  cfg.base.tls.ca_file = args->Get("ca-file").value_or("");
  cfg.base.tls.server_name = args->Get("server-name").value_or("");
  cfg.base.tls.insecure = args->Has("insecure");
  // An option that only makes sense with TLS turns it on, so --ca-file alone does not lead to a
  // plain connection.
  cfg.base.tls.enabled =
      args->Has("tls") || !cfg.base.tls.ca_file.empty() || !cfg.base.tls.server_name.empty() || cfg.base.tls.insecure;
  cfg.base.timeout = *timeout;
  cfg.relay_map = args->Get("relay-map").value_or("");
  cfg.reprobe = *reprobe;
  cfg.verbose = args->Has("verbose");
  // The fleet branch returns in every case, so the checks behind it do not apply here and those
  // that matter are repeated inside.
  if (!cfg.relay_map.empty()) {
    // Without this, --relay-map with only --idle would also start the 50 default pairs.
    if (!args->Has("pairs")) cfg.pairs = 0;
    // Checked before the sum below, so doubling the number of pairs cannot overflow.
    if (cfg.pairs > 5000) return BadUsage("--pairs must be between 0 and 5000");
    if (cfg.idle + cfg.pairs == 0) return BadUsage("--relay-map needs --idle N or --pairs P");
    // A pair counts as two clients: 5000 pairs leave room for 5000 idle ones. The limit also keeps
    // the loopback probe addresses valid, as the highest index, 14999, gives 14999 / 250 = 59 for
    // the third octet.
    if (cfg.idle + 2 * cfg.pairs > 15000) return BadUsage("at most 15000 fleet clients");
    if (!args->positional().empty()) return BadUsage("give RELAY or --relay-map, not both");
    if (cfg.direct) return BadUsage("--direct and --relay-map exclude each other");
    if (args->Has("region")) return BadUsage("--region comes from the relay map with --relay-map");
    // The lower bound leaves room for the sequence number and the send time, 8 bytes each; the
    // upper one is the most data that one received message can carry.
    if (cfg.size < 16 || cfg.size > protocol::kMaxRecvData) return BadUsage("--size must be between 16 and 65503");
    if (cfg.duration.count() <= 0) return BadUsage("--duration must be positive");
    // Shorter than the usual 3 s, because the fleet always waits for the full drain.
    if (!args->Has("drain")) cfg.drain = 1s;
    ::signal(SIGPIPE, SIG_IGN);
    // Done before any client exists, since each holds at least one open socket.
    RaiseFileLimit();
    return RunFleet(cfg);
  }

  // Applies to idle mode too, where the default of 50 passes but an explicit --pairs 0 is refused.
  if (cfg.pairs == 0 || cfg.pairs > 5000) return BadUsage("--pairs must be between 1 and 5000");
  if (cfg.size < 16 || cfg.size > protocol::kMaxRecvData) return BadUsage("--size must be between 16 and 65503");
  if (cfg.duration.count() <= 0) return BadUsage("--duration must be positive");
  // At least one thread is needed, because idle mode makes exactly this many workers.
  if (cfg.threads == 0 || cfg.threads > 64) return BadUsage("--threads must be between 1 and 64");
  if (cfg.base.timeout.count() <= 0) return BadUsage("--connect-timeout must be positive");
  if (cfg.direct && cfg.idle) return BadUsage("--direct and --idle exclude each other");
  // Decided before the RELAY checks, as this mode gets its two servers from --nats-direct and must
  // not be asked for a relay.
  if (!cfg.nats_pub.empty()) {
    if (cfg.direct || cfg.idle || !args->positional().empty())
      return BadUsage("--nats-direct excludes RELAY, --direct and --idle");
    ::signal(SIGPIPE, SIG_IGN);
    return RunNats(cfg);
  }
  if (args->positional().size() > 1) return BadUsage("expected at most one RELAY address");
  if (!args->positional().empty()) cfg.relay = args->positional()[0];
  // Direct mode is the only one left at this point that can do without a relay.
  if (!cfg.direct && cfg.relay.empty()) return BadUsage("a RELAY address is required (or --direct)");

  ::signal(SIGPIPE, SIG_IGN);
  // Comes after all the checks, so a rejected command line changes no process limits.
  RaiseFileLimit();
  // A positive --idle wins over traffic: --pairs, --size and --rate are then checked or read but
  // start no senders.
  if (cfg.idle > 0) return RunIdle(cfg);
  return RunTraffic(cfg);
}

}  // namespace
}  // namespace vorn::programs::bench

int main(int argc, char** argv) { return vorn::programs::bench::Main(argc, argv); }
