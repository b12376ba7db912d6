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

#include "client/args.h"
#include "client/blocking.h"
#include "client/keys.h"
#include "client/stats.h"
#include "common/format.h"
#include "protocol/popkey.h"

// GCC 12 inlines coroutine frames' operator new and delete into their callers
// here and then reports the pair as mismatched; a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::client {
namespace {

// The defaults and limits quoted here appear again as literals in Ping and ConnectionOptions, so a
// change in one place needs the same change in the other.
constexpr std::string_view kUsage = R"(usage: vorn-cli <command> [options]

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

Durations are written like 1s, 250ms, 1m30s; a bare number means seconds.
Exit status: 0 on success, 1 on failure, 2 on a malformed command line.
)";

// Marks a fault in the command line itself. Callers of ConnectionOptions turn it into BadUsage and
// exit status 2, and an Error into Fail and status 1.
struct UsageError {
  std::string message;
};

int Fail(const Error& e) {
  std::fprintf(stderr, "vorn-cli: %s\n", e.message().c_str());
  return 1;
}

int BadUsage(std::string_view msg) {
  std::fprintf(stderr, "vorn-cli: %.*s\n\n%.*s", static_cast<int>(msg.size()), msg.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Entries given `true` are flags, read with Has; the others carry a value, read with Get or
// Duration.
std::vector<OptionSpec> ConnectionSpecs() {
  return {{"key"},        {"pop", 0, true},      {"relay-key"}, {"region"},           {"tls", 0, true},
          {"ca-file"},    {"server-name"},       {"insecure", 0, true}, {"connect-timeout"}};
}

// Builds the connection options from the command line; a usage problem
// comes back as UsageError, a failure (unreadable key file) as Error.
std::expected<Options, std::variant<UsageError, Error>> ConnectionOptions(const Args& args, bool key_required) {
  using R = std::expected<Options, std::variant<UsageError, Error>>;
  Options o;
  if (args.positional().size() != 1) return R(std::unexpect, UsageError{"expected exactly one RELAY address"});
  o.relay = args.positional()[0];
  // Without --key, a command that needs a stable identity stops with a usage error, while ping
  // registers under a key generated for this run alone.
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
  if (auto rk = args.Get("relay-key")) {
    auto key = ParseKey(*rk);
    if (!key) return R(std::unexpect, UsageError{Error::Wrap("--relay-key", key.error()).message()});
    o.relay_key = *key;
  }
  // Stays empty without --region, and DoRegister then accepts whatever region the relay reports.
  o.region = args.Get("region");
  o.tls.ca_file = args.Get("ca-file").value_or("");
  o.tls.server_name = args.Get("server-name").value_or("");
  o.tls.insecure = args.Has("insecure");
  // Any one of these options turns TLS on: `--ca-file ca.pem` alone gives enabled = true without
  // --tls.
  o.tls.enabled = args.Has("tls") || !o.tls.ca_file.empty() || !o.tls.server_name.empty() || o.tls.insecure;
  auto t = args.Duration("connect-timeout", std::chrono::seconds(10));
  if (!t) return R(std::unexpect, UsageError{t.error().message()});
  if (t->count() <= 0) return R(std::unexpect, UsageError{"--connect-timeout must be positive"});
  o.timeout = *t;
  return o;
}

std::vector<OptionSpec> With(std::vector<OptionSpec> a, const std::vector<OptionSpec>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes all of `data` to a file descriptor.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t n) {
  // write may take only part: with n = 1000 and 600 accepted, data moves on by 600 and the next
  // round asks for the other 400. EINTR means nothing was written, so the same bytes are tried
  // again. Main ignores SIGPIPE, so a reader that went away shows up here as a failed write
  // instead of ending the process.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// ---------------------------------------------------------------------------

int GenKey(int argc, char** argv) {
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
  // Reads to the end of input. Empty input sets the failbit of ss, but str() still works, so
  // ParseKey gets an empty string and decides.
  ss << std::cin.rdbuf();
  auto priv = ParseKey(ss.str());
  if (!priv) return Fail(Error::Wrap("private key", priv.error()));
  auto pub = protocol::X25519PublicKey(*priv);
  if (!pub) return Fail(Error::Wrap("public key", pub.error()));
  std::printf("%s\n%s\n", KeyBase64(*pub).c_str(), HexBytes(*pub).c_str());
  return 0;
}

// ---------------------------------------------------------------------------
// ping

struct PingState {
  // Echoes still waiting for an answer, by sequence number: when each was
  // sent. Answered, refused and timed-out echoes leave the map.
  std::map<std::uint64_t, Clock::time_point> outstanding;
  // One entry per matched reply, in order of arrival; its size is the number of echoes received.
  std::vector<double> rtts_ms;
  // Raised before the frame is written, so an echo whose send fails is included.
  std::uint64_t transmitted = 0;
  std::uint64_t busy = 0;
  // Set by the signal handler, by PingReader when reading ends and by PingMain before it closes
  // the client. No lock guards this struct, since all three run on the one thread inside io.run().
  bool stop = false;
  // Empty while all is well. PingReader stores nothing here once stop is set, so closing our own
  // client does not count as a failure.
  Error failure;
};

// Big-endian: v = 258 (0x0102) puts 2 in p[7], shifts v down to 1, puts 1 in p[6] and zeros in the
// rest.
void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
// Reverses PutU64: the last two bytes 1 and 2 give 1 << 8 | 2 = 258. p needs 8 readable bytes.
std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Matches each answer to its entry in st.outstanding until receiving fails. It runs detached, so
// its findings reach PingMain only through st, which must outlive it.
awaitable<void> PingReader(std::shared_ptr<Client> c, PingState& st, std::string relay) {
  for (;;) {
    auto m = co_await c->Receive();
    if (!m) {
      // Once stop is set, an error here is the expected end. Otherwise it is kept, unless a failed
      // send has already left one.
      if (!st.stop && !st.failure) st.failure = m.error();
      st.stop = true;
      co_return;
    }
    auto now = Clock::now();
    if (m->type == protocol::kEchoBusy) {
      // ECHO_BUSY names no echo: it answers the oldest one still waiting.
      if (!st.outstanding.empty()) {
        // Sequence numbers only grow and the map is ordered by them, so the first entry is the
        // oldest: with 3, 4 and 5 waiting, 3 is dropped.
        auto oldest = st.outstanding.begin();
        ++st.busy;
        std::printf("relay busy: seq=%llu not echoed\n", static_cast<unsigned long long>(oldest->first));
        st.outstanding.erase(oldest);
      }
      continue;
    }
    // PingMain sends at least 16 bytes, so anything shorter is no answer to it; the check also
    // keeps GetU64 within the data.
    if (m->type != protocol::kEchoReply || m->data.size() < 16) continue;
    std::uint64_t seq = GetU64(m->data.data());
    auto it = st.outstanding.find(seq);
    // A reply that comes after ReapTimeouts gave up on its echo, or a repeated reply, has no entry
    // left and is not counted.
    if (it == st.outstanding.end()) continue;
    double ms = std::chrono::duration<double, std::milli>(now - it->second).count();
    st.outstanding.erase(it);
    st.rtts_ms.push_back(ms);
    std::printf("%zu bytes from %s: seq=%llu time=%.3f ms\n", m->data.size(), relay.c_str(),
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
    // With a timeout of 2 s, an echo sent exactly 2 s ago is dropped and one sent 1.9 s ago stays.
    // erase returns the next entry, which is why the loop header does not advance `it`.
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
  boost::system::error_code ec;
  // The result goes to ec, because use_awaitable alone would throw if the wait were cancelled. A
  // time already past completes without delay.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct PingConfig {
  std::uint64_t count;
  Clock::duration interval;
  Clock::duration timeout;
  std::size_t size;
};

// Sends echoes at a set pace while PingReader takes the answers, then waits for those still due,
// closes the client and prints the statistics. The result is the exit status.
awaitable<int> PingMain(Options opts, PingConfig cfg, PingState& st) {
  const std::string relay = opts.relay;
  auto connected = co_await Client::Connect(std::move(opts));
  if (!connected) co_return Fail(connected.error());
  std::shared_ptr<Client> c = std::move(*connected);
  std::printf("PING %s: %zu bytes, key %s, region %s%s\n", relay.c_str(), cfg.size, KeyBase64(c->key()).c_str(),
              Quote(c->region()).c_str(), c->challenged() ? ", proof of possession sent" : "");
  std::fflush(stdout);
  auto ex = co_await asio::this_coro::executor;
  // The reader shares the client, which lives until both are done.
  asio::co_spawn(ex, PingReader(c, st, relay), asio::detached);

  // Bytes 0 to 7 carry the sequence number and 8 to 15 the send time, hence the minimum of 16.
  // PingReader reads back only the number and takes the send time from the map.
  std::vector<std::uint8_t> payload(cfg.size, 0);
  const auto started = Clock::now();
  const Clock::duration slice = std::chrono::milliseconds(10);
  for (std::uint64_t seq = 0; !st.stop && (cfg.count == 0 || seq < cfg.count); ++seq) {
    auto now = Clock::now();
    PutU64(payload.data(), seq);
    PutU64(payload.data() + 8, static_cast<std::uint64_t>(now.time_since_epoch().count()));
    // Must be entered before the send: the reader can run while Echo is suspended, and a reply
    // without an entry is ignored.
    st.outstanding[seq] = now;
    ++st.transmitted;
    if (Error e = co_await c->Echo(payload)) {
      st.failure = e;
      break;
    }
    if (cfg.count != 0 && seq + 1 == cfg.count) break;
    // Counted from before the send, so time spent in Echo shortens the pause instead of adding to
    // it.
    auto next = now + cfg.interval;
    while (!st.stop && Clock::now() < next) {
      ReapTimeouts(st, cfg.timeout);
      // Sleeps at most 10 ms at a time, so that a stop or an overdue echo is noticed soon even
      // with a long interval. With 4 ms left it sleeps only those 4.
      co_await SleepFor(std::min<Clock::duration>(slice, next - Clock::now()));
    }
  }
  while (!st.failure && ReapTimeouts(st, cfg.timeout) && !st.stop) co_await SleepFor(slice);
  auto elapsed = Clock::now() - started;
  // Must come before Close, so that the reader does not take the error from its ended Receive for
  // a failure.
  st.stop = true;
  c->Close();

  if (st.failure && !st.failure.Is(ErrEOF())) std::fprintf(stderr, "vorn-cli: %s\n", st.failure.message().c_str());
  else if (st.failure) std::fprintf(stderr, "vorn-cli: relay closed the connection\n");
  std::uint64_t received = st.rtts_ms.size();
  // Refused and timed-out echoes both count as lost: 5 sent, 1 refused and 4 answered give 100 * 1
  // / 5 = 20.0%. Each echo is answered at most once, so the unsigned subtraction cannot wrap.
  double loss = st.transmitted ? 100.0 * static_cast<double>(st.transmitted - received) / static_cast<double>(st.transmitted) : 0;
  std::printf("\n--- %s ping statistics ---\n", relay.c_str());
  std::printf("%llu echoes transmitted, %llu received, %llu busy, %.1f%% loss, time %s\n",
              static_cast<unsigned long long>(st.transmitted), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(st.busy), loss,
              FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)).c_str());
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
  // Success takes at least one reply and no failure other than the relay closing: 3 replies and
  // then end of stream give 0, 3 replies and then another read error give 1.
  co_return received > 0 && !(st.failure && !st.failure.Is(ErrEOF())) ? 0 : 1;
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
  if (!count) return BadUsage(count.error().message());
  if (!interval) return BadUsage(interval.error().message());
  if (!timeout) return BadUsage(timeout.error().message());
  if (!size) return BadUsage(size.error().message());
  if (*size < 16 || *size > protocol::kMaxPayload) return BadUsage("--size must be between 16 and 65535");
  // Zero would make ReapTimeouts give up on each echo at its first check. A zero interval is
  // accepted and means no pause between sends.
  if (timeout->count() <= 0) return BadUsage("--timeout must be positive");
  cfg = {*count, *interval, *timeout, static_cast<std::size_t>(*size)};
  auto opts = ConnectionOptions(*args, false);
  if (!opts) {
    if (auto* u = std::get_if<UsageError>(&opts.error())) return BadUsage(u->message);
    return Fail(std::get<Error>(opts.error()));
  }

  asio::io_context io{1};
  // Lives here rather than in PingMain because the detached PingReader may still be running when
  // PingMain returns; io.run() comes back only after both.
  PingState st;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) st.stop = true;
  });
  int rc = 1;
  // An exception from PingMain arrives as e and gives status 1. Without the cancel, the pending
  // signal wait would keep io.run() from returning; the cancelled handler gets an error code and
  // leaves stop alone.
  asio::co_spawn(io, PingMain(std::move(*opts), cfg, st), [&](std::exception_ptr e, int r) {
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
  // Gives the signal handler in Listen a plain pointer to the client. Each way out below calls
  // on_client(nullptr) first, because the client dies with this coroutine and the handler must not
  // reach it afterwards.
  on_client(c->get());
  std::fprintf(stderr, "vorn-cli: listening on %s as %s (region %s)\n", relay.c_str(), KeyBase64((*c)->key()).c_str(),
               Quote((*c)->region()).c_str());
  std::uint64_t got = 0;
  while (count == 0 || got < count) {
    auto m = co_await (*c)->Receive();
    if (!m) {
      on_client(nullptr);
      // The signal handler closes the client, which also ends Receive with an error, so stop is
      // checked first: an interrupted listen succeeds, while a relay that closes gives status 1
      // even after packets have come.
      if (stop) co_return 0;
      if (m.error().Is(ErrEOF())) co_return Fail(Error::New("relay closed the connection"));
      co_return Fail(m.error());
    }
    if (m->type != protocol::kRecv) continue;
    if (from && m->from != *from) continue;
    if (verbose) std::fprintf(stderr, "from %s: %zu bytes\n", KeyBase64(m->from).c_str(), m->data.size());
    // m->data points into the connection's buffer, so it is written out in full before the next
    // Receive. Packets go out back to back, with nothing to mark where one ends.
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

int Listen(int argc, char** argv) {
  auto args = Args::Parse(argc, argv, 2, With(ConnectionSpecs(), {{"count"}, {"from"}, {"verbose", 'v', true}}));
  if (!args) return BadUsage(args.error().message());
  auto count = args->Uint("count", 0);
  if (!count) return BadUsage(count.error().message());
  std::optional<PeerKey> from;
  if (auto f = args->Get("from")) {
    auto k = ParseKey(*f);
    if (!k) return BadUsage(Error::Wrap("--from", k.error()).message());
    from = *k;
  }
  auto opts = ConnectionOptions(*args, true);
  if (!opts) {
    if (auto* u = std::get_if<UsageError>(&opts.error())) return BadUsage(u->message);
    return Fail(std::get<Error>(opts.error()));
  }
  asio::io_context io{1};
  bool stop = false;
  // Not an owner: null except while ListenMain holds a connected client.
  Client* active = nullptr;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    stop = true;
    if (active) active->Close();
  });
  int rc = 1;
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

int Send(int argc, char** argv) {
  auto args = Args::Parse(argc, argv, 2, With(ConnectionSpecs(), {{"to"}}));
  if (!args) return BadUsage(args.error().message());
  auto to_text = args->Get("to");
  if (!to_text) return BadUsage("--to PEER is required");
  auto to = ParseKey(*to_text);
  if (!to) return BadUsage(Error::Wrap("--to", to.error()).message());
  auto opts = ConnectionOptions(*args, true);
  if (!opts) {
    if (auto* u = std::get_if<UsageError>(&opts.error())) return BadUsage(u->message);
    return Fail(std::get<Error>(opts.error()));
  }
  auto c = BlockingClient::Connect(std::move(*opts));
  if (!c) return Fail(c.error());
  // As large as the most data one packet may hold, so Client::Send does not refuse a read for its
  // size. Each read becomes one packet: 100000 bytes read in full chunks go as 65503 and 34497,
  // while a pipe may give smaller pieces.
  std::vector<std::uint8_t> buf(protocol::kMaxRecvData);
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "read standard input"));
    if (n == 0) break;
    if (Error e = (*c)->Send(*to, Bytes(buf.data(), static_cast<std::size_t>(n)))) return Fail(e);
  }
  // Wait until the relay has taken everything before exiting.
  if (Error e = (*c)->Finish(std::chrono::seconds(10))) return Fail(Error::Wrap("finish", e));
  return 0;
}

// Requested help goes to standard output with status 0, a missing or unknown command to standard
// error with status 2. SIGPIPE is ignored before a command starts, so that writing to a closed
// pipe returns an error the command can report.
int Main(int argc, char** argv) {
  if (argc < 2) return BadUsage("missing command");
  std::string_view cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (cmd == "genkey") return GenKey(argc, argv);
  if (cmd == "pubkey") return PubKey(argc, argv);
  if (cmd == "ping") return Ping(argc, argv);
  if (cmd == "listen") return Listen(argc, argv);
  if (cmd == "send") return Send(argc, argv);
  return BadUsage(fmt::format("unknown command {}", Quote(cmd)));
}

}  // namespace
}  // namespace vorn::client

int main(int argc, char** argv) { return vorn::client::Main(argc, argv); }
