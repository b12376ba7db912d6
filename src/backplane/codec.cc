/*
 * Turns backplane messages into bytes and back. Writer puts the header down first and appends
 * records behind it until Take() hands the buffer over; Decode checks the header, then walks the
 * records with a pointer that must land exactly on the end. The first bad record refuses the whole
 * message, including records already read. Decoded frames borrow the input bytes, while keys and
 * updates are copied.
 */
#include "backplane/codec.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vorn::backplane {

namespace {

// Most significant byte first: a field ending in 01 02 after six zero bytes gives 258. The caller
// has checked that 8 bytes are there.
std::uint64_t Get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutKey(std::vector<std::uint8_t>& out, const PeerKey& k) { out.insert(out.end(), k.begin(), k.end()); }

PeerKey GetKey(const std::uint8_t* p) {
  PeerKey k;
  std::copy_n(p, k.size(), k.begin());
  return k;
}

Error Malformed(const char* what) { return Error::New(std::string("backplane: malformed message: ") + what); }

}  // namespace

std::expected<Message, Error> Decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMessage) return std::unexpected(Malformed("too large"));
  if (bytes.size() < kHeaderSize) return std::unexpected(Malformed("short header"));
  if (bytes[0] != kVersion) return std::unexpected(Malformed("unknown version"));
  Message m;
  m.relay = Get64(bytes.data() + 2);
  if (m.relay == 0) return std::unexpected(Malformed("relay id 0"));
  const std::uint8_t* p = bytes.data() + kHeaderSize;
  const std::uint8_t* end = bytes.data() + bytes.size();
  switch (bytes[1]) {
    case static_cast<std::uint8_t>(Kind::kBatch):
      m.kind = Kind::kBatch;
      while (p != end) {
        // Guards the fixed part, two 32-byte keys and a 2-byte length, before any of it is read.
        if (static_cast<std::size_t>(end - p) < kFrameOverhead) return std::unexpected(Malformed("truncated frame"));
        Frame f;
        f.from = GetKey(p);
        f.to = GetKey(p + 32);
        std::size_t len = (std::size_t{p[64]} << 8) | p[65];
        p += kFrameOverhead;
        if (len > kMaxFrameData) return std::unexpected(Malformed("frame data too long"));
        // Compares the length with the bytes left instead of computing p + len, which could point
        // past the buffer. A length of 0 is accepted and gives an empty data span.
        if (static_cast<std::size_t>(end - p) < len) return std::unexpected(Malformed("truncated frame data"));
        f.data = std::span<const std::uint8_t>(p, len);
        p += len;
        m.frames.push_back(f);
      }
      if (m.frames.empty()) return std::unexpected(Malformed("empty batch"));
      return m;
    case static_cast<std::uint8_t>(Kind::kPresence): {
      m.kind = Kind::kPresence;
      std::size_t n = static_cast<std::size_t>(end - p);
      if (n == 0) return std::unexpected(Malformed("empty presence"));
      // A record is 1 + 32 + 8 = 41 bytes, so 82 bytes hold two updates and 50 are refused. The
      // loop below relies on this to meet end exactly.
      if (n % kPresenceRecord != 0) return std::unexpected(Malformed("truncated presence record"));
      m.updates.reserve(n / kPresenceRecord);
      for (; p != end; p += kPresenceRecord) {
        // Checked before the cast, so an Update never carries an Op without a name.
        if (p[0] < static_cast<std::uint8_t>(Op::kClaim) || p[0] > static_cast<std::uint8_t>(Op::kDisclaim))
          return std::unexpected(Malformed("unknown presence op"));
        m.updates.push_back(Update{static_cast<Op>(p[0]), GetKey(p + 1), Get64(p + 33)});
      }
      return m;
    }
    case static_cast<std::uint8_t>(Kind::kHeartbeat):
    case static_cast<std::uint8_t>(Kind::kSyncRequest):
      m.kind = static_cast<Kind>(bytes[1]);
      if (p != end) return std::unexpected(Malformed("trailing bytes"));
      return m;
    default:
      return std::unexpected(Malformed("unknown kind"));
  }
}

Writer::Writer(Kind kind, RelayId relay) {
  buf_.reserve(kind == Kind::kBatch ? 16 * 1024 : 1024);
  buf_.push_back(kVersion);
  buf_.push_back(static_cast<std::uint8_t>(kind));
  Put64(buf_, relay);
}

void Writer::AddFrame(const PeerKey& from, const PeerKey& to, std::span<const std::uint8_t> data) {
  // Checked before anything is appended, so a throw leaves the buffer as it was. The limit also
  // keeps the length within its two bytes: 65503 is written as FF DF. The total is not compared
  // with kMaxMessage here; the caller watches size() for that.
  if (data.size() > kMaxFrameData) throw std::length_error("backplane: frame data too long");
  PutKey(buf_, from);
  PutKey(buf_, to);
  buf_.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  buf_.push_back(static_cast<std::uint8_t>(data.size()));
  buf_.insert(buf_.end(), data.begin(), data.end());
  ++records_;
}

void Writer::AddUpdate(Op op, const PeerKey& key, std::uint64_t time_ns) {
  buf_.push_back(static_cast<std::uint8_t>(op));
  PutKey(buf_, key);
  Put64(buf_, time_ns);
  ++records_;
}

std::vector<std::uint8_t> Writer::Take() {
  std::vector<std::uint8_t> out = std::move(buf_);
  // The move gave the buffer away, so the header is copied back from the message just taken. The
  // next records then start a new message of the same kind and relay.
  buf_.assign(out.begin(), out.begin() + kHeaderSize);
  records_ = 0;
  return out;
}

std::vector<std::uint8_t> Encode(Kind kind, RelayId relay) { return Writer(kind, relay).Take(); }

}  // namespace vorn::backplane
