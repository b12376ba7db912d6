/*
 * Registers a key with a relay over a byte stream and then exchanges frames with it. Connect and
 * Register run DoRegister under a timeout and hand out a Client only after the relay has
 * acknowledged it. Reading goes through FrameConn, where Next takes a frame from the buffer with
 * TryNext and calls Fill when none is complete. Payloads are views into that one buffer, so each
 * must be used or copied before the next read. Refusals sent by the relay become Errors in a
 * category of their own, which RelayReason recognizes later.
 */
#include "client/client.h"

#include <fmt/format.h>

#include <cstring>

#include "common/format.h"
#include "protocol/popkey.h"

namespace vorn::client {

// ---------------------------------------------------------------------------
// Relay refusals.

namespace {

// Reuses the reason constants that RelayError compares against, so code and text stay matched. A
// number outside the enum reaches the return after the switch.
class RelayCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vorn relay"; }
  std::string message(int c) const override {
    switch (static_cast<RelayErrc>(c)) {
      case RelayErrc::kFirstFrame:
        return std::string(protocol::kReasonFirstFrame);
      case RelayErrc::kProofRequired:
        return std::string(protocol::kReasonProofRequired);
      case RelayErrc::kUnsupportedFrame:
        return std::string(protocol::kReasonUnsupported);
      case RelayErrc::kOther:
        return "relay error";
      case RelayErrc::kNotAllowed:
        return std::string(protocol::kReasonNotAllowed);
      case RelayErrc::kAtCapacity:
        return std::string(protocol::kReasonAtCapacity);
      case RelayErrc::kUnavailable:
        return "region unavailable";
    }
    return "unknown relay error";
  }
};

}  // namespace

// Error categories compare by address, so there must be just one instance; the function-local
// static provides it.
const std::error_category& RelayCategory() {
  static const RelayCategoryImpl c;
  return c;
}

std::error_code make_error_code(RelayErrc e) { return {static_cast<int>(e), RelayCategory()}; }

// Matches the whole text exactly. An unfamiliar reason gets kOther but its text is still carried.
// The coded error is the inner one, where RelayReason looks for it.
Error RelayError(std::string_view reason) {
  RelayErrc code = RelayErrc::kOther;
  if (reason == protocol::kReasonFirstFrame) code = RelayErrc::kFirstFrame;
  else if (reason == protocol::kReasonProofRequired) code = RelayErrc::kProofRequired;
  else if (reason == protocol::kReasonUnsupported) code = RelayErrc::kUnsupportedFrame;
  else if (reason == protocol::kReasonNotAllowed) code = RelayErrc::kNotAllowed;
  else if (reason == protocol::kReasonAtCapacity) code = RelayErrc::kAtCapacity;
  return Error::Wrap("relay error", Error::FromCode(code, std::string(reason)));
}

// Walks to the innermost cause, so context wrapped around a refusal does not hide it. An empty
// Error, or a root cause from another category, gives nullopt.
std::optional<std::string> RelayReason(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (!e.cause() && e.code().category() == RelayCategory()) return e.message();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Frames over a stream.

FrameConn::FrameConn(std::unique_ptr<Stream> stream, std::size_t chunk) : stream_(std::move(stream)), chunk_(chunk) {}

// Makes room for `need` bytes counted from begin_, keeping the unread ones. It leaves the buffer
// alone if they fit, slides the data to the front if that is enough, and otherwise allocates. With
// cap_ and chunk_ 4096, begin_ 4000 and end_ 4096, the 96 unread bytes move to offset 0. Moving or
// replacing the buffer invalidates views handed out earlier.
void FrameConn::Reserve(std::size_t need) {
  std::size_t have = end_ - begin_;
  std::size_t want = std::max(need, std::min(chunk_, protocol::kHeaderLen + protocol::kMaxPayload));
  if (buf_ && begin_ + want <= cap_) return;
  if (buf_ && want <= cap_) {
    std::memmove(buf_.get(), buf_.get() + begin_, have);
  } else {
    std::size_t cap = std::max(want, chunk_);
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (have) std::memcpy(fresh.get(), buf_.get() + begin_, have);
    buf_ = std::move(fresh);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = have;
}

// Frees the buffer only when no unread bytes remain; the next Fill allocates again. Earlier views
// dangle afterwards.
void FrameConn::ShrinkIdle() {
  if (begin_ != end_) return;
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

// Gives nullopt while the frame is incomplete: a header announcing 10 bytes with 4 of them here
// consumes nothing. A rejected header is not consumed either, so the error repeats. A complete
// frame moves begin_ past itself, but its bytes stay in place for the view.
std::optional<std::expected<FrameView, Error>> FrameConn::TryNext() {
  std::size_t have = end_ - begin_;
  if (have < protocol::kHeaderLen) return std::nullopt;
  auto h = protocol::ParseHeader(std::span<const std::uint8_t, protocol::kHeaderLen>(buf_.get() + begin_,
                                                                                      protocol::kHeaderLen));
  if (!h) return std::unexpected(h.error());
  std::size_t need = protocol::kHeaderLen + h->length;
  if (have < need) return std::nullopt;
  FrameView f{h->type, {buf_.get() + begin_ + protocol::kHeaderLen, h->length}};
  begin_ += need;
  return f;
}

// Does a single read, which may bring part of a frame or several. Call it only after TryNext found
// no complete frame: then fewer than `need` bytes are held, and Reserve leaves space to read into.
awaitable<Error> FrameConn::Fill() {
  std::size_t have = end_ - begin_;
  std::size_t need = protocol::kHeaderLen;
  if (have >= protocol::kHeaderLen) {
    auto h = protocol::ParseHeader(std::span<const std::uint8_t, protocol::kHeaderLen>(buf_.get() + begin_,
                                                                                        protocol::kHeaderLen));
    if (!h) co_return h.error();
    need = protocol::kHeaderLen + h->length;
  }
  // With nothing unread, starting over at the front costs no copy.
  if (have == 0) begin_ = end_ = 0;
  Reserve(need);
  auto n = co_await stream_->ReadSome({buf_.get() + end_, cap_ - end_});
  if (!n) {
    Error e = n.error();
    // The end of the stream is clean only between frames.
    if (e.Is(ErrEOF()) && have != 0) e = ErrUnexpectedEOF();
    co_return e;
  }
  end_ += *n;
  co_return Error();
}

awaitable<std::expected<FrameView, Error>> FrameConn::Next() {
  for (;;) {
    if (auto f = TryNext()) co_return std::move(*f);
    if (Error e = co_await Fill()) co_return std::unexpected(e);
  }
}

// Sends a and b as one payload without joining them in memory; both must stay valid until the
// write completes. An oversized payload is refused before anything is sent, so the stream stays in
// step.
awaitable<Error> FrameConn::WriteFrame(std::uint8_t type, Bytes a, Bytes b) {
  std::size_t len = a.size() + b.size();
  if (len > protocol::kMaxPayload) {
    co_return Error::New(fmt::format("vorn: payload too large ({} > {})", len, protocol::kMaxPayload));
  }
  std::uint8_t header[protocol::kHeaderLen];
  protocol::PutHeader(header, type, len);
  asio::const_buffer bufs[3] = {asio::buffer(header), asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
  // Leaves out empty trailing parts: 1 is the header alone, 2 adds a, 3 adds b.
  std::size_t n = b.empty() ? (a.empty() ? 1 : 2) : 3;
  co_return co_await stream_->Write(std::span<const asio::const_buffer>(bufs, n));
}

// Nothing is checked here: `encoded` must hold whole frames, such as AppendSendFrame builds.
awaitable<Error> FrameConn::WriteRaw(Bytes encoded) {
  asio::const_buffer buf(encoded.data(), encoded.size());
  co_return co_await stream_->Write(std::span<const asio::const_buffer>(&buf, 1));
}

// Appends, so several frames can be gathered for one write. `data` must not point into `out`,
// because resize may move its storage, and must keep to the limit Client::Send checks.
void AppendSendFrame(std::vector<std::uint8_t>& out, const PeerKey& to, Bytes data) {
  std::size_t off = out.size();
  out.resize(off + protocol::kHeaderLen + protocol::kKeyLen + data.size());
  std::uint8_t* p = out.data() + off;
  protocol::PutHeader(p, protocol::kSend, protocol::kKeyLen + data.size());
  std::memcpy(p + protocol::kHeaderLen, to.data(), protocol::kKeyLen);
  if (!data.empty()) std::memcpy(p + protocol::kHeaderLen + protocol::kKeyLen, data.data(), data.size());
}

// ---------------------------------------------------------------------------
// The client.

awaitable<std::expected<std::unique_ptr<Client>, Error>> Client::Connect(Options opts) {
  // Takes its options by value, so they live in the coroutine's own frame while WithTimeout runs
  // it.
  auto run = [](Options o) -> awaitable<std::expected<std::unique_ptr<Client>, Error>> {
    auto stream = co_await Dial(o.relay, o.tls);
    if (!stream) co_return std::unexpected(stream.error());
    std::unique_ptr<Client> c(new Client(std::move(*stream)));
    if (Error e = co_await c->DoRegister(o)) {
      c->Close();
      co_return std::unexpected(e);
    }
    co_return std::move(c);
  };
  // Read out before opts is moved away on the next line.
  Clock::duration timeout = opts.timeout;
  auto r = co_await WithTimeout(run(std::move(opts)), timeout);
  if (!r && r.error().Is(ErrTimeout())) {
    co_return std::unexpected(Error::Wrap(fmt::format("connect to relay: no registration within {}", FormatDuration(timeout)),
                                          r.error()));
  }
  co_return r;
}

awaitable<std::expected<std::unique_ptr<Client>, Error>> Client::Register(std::unique_ptr<Stream> stream,
                                                                         const Options& opts) {
  std::unique_ptr<Client> c(new Client(std::move(stream)));
  Error e = co_await WithTimeout(c->DoRegister(opts), opts.timeout);
  if (e) {
    c->Close();
    co_return std::unexpected(e);
  }
  co_return std::move(c);
}

// Sends REGISTER, then reads until the acknowledgement, an error or an unexpected frame. At most
// one challenge is answered on the way.
awaitable<Error> Client::DoRegister(const Options& opts) {
  auto pub = protocol::X25519PublicKey(opts.private_key);
  if (!pub) co_return Error::Wrap("derive public key", pub.error());
  key_ = *pub;
  const std::uint8_t cap = 1;
  if (Error e = co_await conn_.WriteFrame(protocol::kRegister, key_, opts.pop ? Bytes(&cap, 1) : Bytes())) {
    co_return Error::Wrap("register", e);
  }
  for (;;) {
    auto f = co_await conn_.Next();
    if (!f) {
      if (f.error().Is(ErrEOF()) || f.error().Is(ErrUnexpectedEOF())) {
        co_return Error::New("relay closed the connection during registration");
      }
      co_return Error::Wrap("register", f.error());
    }
    switch (f->type) {
      case protocol::kRegisterAck:
        // Copied before ShrinkIdle below can free the buffer that f->payload points into.
        region_.assign(f->payload.begin(), f->payload.end());
        if (opts.region && *opts.region != region_) {
          co_return Error::New(fmt::format("region mismatch: relay reports {}, want {}", Quote(region_), Quote(*opts.region)));
        }
        // Registration reads used a small buffer; reads from now on use
        // large ones, taken when traffic comes.
        conn_.SetChunk(kTrafficChunk);
        conn_.ShrinkIdle();
        co_return Error();
      case protocol::kError:
        co_return RelayError(std::string_view(reinterpret_cast<const char*>(f->payload.data()), f->payload.size()));
      case protocol::kRegisterChallenge: {
        // A challenge that was not announced, or a second one, leaves the switch and ends as an
        // unexpected frame.
        if (!opts.pop || challenged_) break;
        // The fixed-size span built below requires exactly this length.
        if (f->payload.size() != protocol::kChallengeLen) {
          co_return Error::New(fmt::format("malformed REGISTER_CHALLENGE ({} bytes, want {})", f->payload.size(),
                                           protocol::kChallengeLen));
        }
        challenged_ = true;
        std::memcpy(challenge_key_.data(), f->payload.data(), challenge_key_.size());
        // Compared before the proof is computed, so a relay with another key receives none.
        if (opts.relay_key && *opts.relay_key != challenge_key_) {
          co_return Error::New(fmt::format("relay key mismatch: challenge carries {}, want {}",
                                           protocol::EncodeBase64(challenge_key_),
                                           protocol::EncodeBase64(*opts.relay_key)));
        }
        auto proof = protocol::ComputeProof(opts.private_key,
                                            std::span<const std::uint8_t, protocol::kChallengeLen>(f->payload.data(),
                                                                                                   protocol::kChallengeLen));
        if (!proof) co_return Error::Wrap("compute proof", proof.error());
        if (Error e = co_await conn_.WriteFrame(protocol::kRegisterProof, *proof)) co_return Error::Wrap("register", e);
        continue;
      }
      default:
        break;
    }
    co_return Error::New(fmt::format("unexpected frame type {} during registration", f->type));
  }
}

awaitable<Error> Client::Send(const PeerKey& to, Bytes data) {
  if (data.size() > protocol::kMaxRecvData) {
    co_return Error::New(fmt::format("send: data too large ({} > {} bytes)", data.size(), protocol::kMaxRecvData));
  }
  co_return co_await conn_.WriteFrame(protocol::kSend, to, data);
}

awaitable<Error> Client::Ping(Bytes payload) { co_return co_await conn_.WriteFrame(protocol::kPing, payload); }

awaitable<Error> Client::Echo(Bytes payload) { co_return co_await conn_.WriteFrame(protocol::kEcho, payload); }

// For RECV and ECHO_REPLY, m.data is a view that lasts until the next read; PONG and ECHO_BUSY
// leave it empty. An ERROR frame comes back as an Error from RelayError.
awaitable<std::expected<Message, Error>> Client::Receive() {
  auto f = co_await conn_.Next();
  if (!f) co_return std::unexpected(f.error());
  Message m;
  m.type = f->type;
  switch (f->type) {
    case protocol::kRecv:
      // Guards the key copy below; a payload of exactly kKeyLen is valid and means empty data.
      if (f->payload.size() < protocol::kKeyLen) {
        co_return std::unexpected(Error::New(fmt::format("malformed RECV ({} bytes)", f->payload.size())));
      }
      std::memcpy(m.from.data(), f->payload.data(), protocol::kKeyLen);
      m.data = f->payload.subspan(protocol::kKeyLen);
      co_return m;
    case protocol::kEchoReply:
      m.data = f->payload;
      co_return m;
    case protocol::kPong:
    case protocol::kEchoBusy:
      co_return m;
    case protocol::kError:
      co_return std::unexpected(
          RelayError(std::string_view(reinterpret_cast<const char*>(f->payload.data()), f->payload.size())));
    default:
      co_return std::unexpected(Error::New(fmt::format("unexpected frame type {}", f->type)));
  }
}

awaitable<Error> Client::Finish(Clock::duration timeout) {
  // The coroutine reaches `this` through the lambda object, so `drain` has to stay alive until the
  // co_await below is done.
  auto drain = [this]() -> awaitable<Error> {
    if (Error e = co_await conn_.stream().CloseWrite()) co_return e;
    if (conn_.stream().IsTls()) co_return Error();
    for (;;) {
      auto f = co_await conn_.Next();
      // Frames that still arrive are read and dropped. Only an end of stream between frames is a
      // success; one inside a frame is returned as an error.
      if (!f) co_return f.error().Is(ErrEOF()) ? Error() : f.error();
    }
  };
  Error e = co_await WithTimeout(drain(), timeout);
  // Runs whatever the result, so the client cannot be used after Finish, even when it timed out.
  Close();
  co_return e;
}

}  // namespace vorn::client
